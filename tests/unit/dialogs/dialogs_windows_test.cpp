// The Windows road of the dialogs: an application of kind Windows against the
// card-access simulator, through the test routes and the operations.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <memory>
#include <string>

#include "commons/utils/settings.hpp"
#include "dialogs/sim_dialog_fixture.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"

namespace vrk::test::dialogs {
namespace {

using gen_api::PlatformKind;
namespace api = modules::mod_dialogs::dialogs_api;


// Runs one application of kind Windows against a simulated card-access service and checks both
// ends of a dialog: the HTTP answer or returned value, and the request bytes the simulator
// recorded. A test first writes a scenario that fixes the reply per service method, then triggers
// the dialog through a test route or a direct call of the operation, and then decodes the recorded
// request by its field tags. The application, the simulator and url_ are shared by the suite, so
// SetUp marks the call record and clears the scenario before a test begins. Tests that change a
// process-wide setting must put it back, because others expect the default time-out of 60.
class WindowsDialogs : public SimDialogTest {
protected:
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
        start(json::object());
        // Read after start, because the simulator's port is known only once it runs. The direct
        // calls and the one-worker application need this address, as they don't go through the
        // shared application.
        url_ = "http://127.0.0.1:" + std::to_string(sim_->port());
    }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override {
        SimDialogTest::SetUp();
        // A fatal failure or a skip in the base SetUp leaves only that function, so it has to be
        // asked for here; otherwise the lines below would run on a fixture that isn't ready.
        if (HasFatalFailure() || IsSkipped()) return;
        mark();
        // An empty method table replaces the scenario of the test before, so none of its replies
        // can answer this one.
        set_scenario(json::object());
    }

    static void set_scenario(const json& methods) { write_scenario(json{{"methods", methods}}); }
    // Decodes the single request recorded for a method since the last mark. It uses EXPECT because
    // a gtest ASSERT can't be used in a function that returns a value, and the empty result keeps
    // back() from being called on an empty list.
    std::vector<WireField> only_request(const std::string& method) const {
        const auto c = calls(method);
        EXPECT_EQ(c.size(), 1u) << method;
        if (c.empty()) return {};
        return wire_fields(c.back()["request_hex"].get<std::string>());
    }

    static inline std::string url_;
};

TEST_F(WindowsDialogs, PinDialogAnswersTheServicesTextAsItCame) {
    // Presence of input_response decides whether "data" appears, not its content: an absent field
    // gives no data, while an empty one gives "data":"". Text isn't trimmed, so " 12 " keeps both
    // spaces, and an error sent beside the text doesn't turn the answer into a failure.
    const struct {
        const char* name;
        json reply;
        std::string body;
    } cases[] = {
        {"a PIN", {{"input_response", "1234"}}, R"({"success":true,"data":"1234"})"},
        {"no input_response", json::object(), R"({"success":true})"},
        {"an empty one", {{"input_response", ""}}, R"({"success":true,"data":""})"},
        {"spaces kept", {{"input_response", " 12 "}}, R"({"success":true,"data":" 12 "})"},
        {"a failing GoError beside it",
         {{"error", {{"success", false}, {"error_code", 5}}}, {"input_response", "99"}},
         R"({"success":true,"data":"99"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scenario is replaced for each case, but the record isn't marked again, so the
        // requests pile up for the count after the loop.
        set_scenario({{kPin, {{"reply", c.reply}}}});
        const auto answer = app_->get("/v3/test/pin");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.body);
    }
    // Five cases leave five requests. The first stands for them, since the same route is asked
    // each time and only the reply changes.
    const auto requests = calls(kPin);
    ASSERT_EQ(requests.size(), std::size(cases));
    const auto fields = wire_fields(requests[0]["request_hex"].get<std::string>());
    EXPECT_EQ(wire_tags(requests[0]["request_hex"].get<std::string>()), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(wrapped_text(fields, 1), "Pin");
    EXPECT_EQ(wrapped_text(fields, 2), "Please enter your pin:");
    EXPECT_EQ(wrapped_number(fields, 3), 60);
}

TEST_F(WindowsDialogs, TheConfiguredTimeOutTravelsWhenTheCallerGivesNone) {
    // The setting reaches the application because both live in this process. It must be set before
    // the request, as the dialog takes its time-out from it.
    commons::utils::set_dialog_timeout(120, 120);
    set_scenario({{kPin, {{"reply", {{"input_response", "1"}}}}}});
    const auto answer = app_->get("/v3/test/pin");
    // Put back before the checks, since other tests expect 60 on the wire.
    commons::utils::set_dialog_timeout(60, 60);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(wrapped_number(only_request(kPin), 3), 120);
}

TEST_F(WindowsDialogs, TimeOutTable) {
    set_scenario({{kDir, {{"reply", json::object()}}}});
    // No time-out takes the configured 60, and 300 passes unchanged. 2147483647 is the largest
    // signed 32-bit value and still passes; 3000000000 is above it and falls back to 60 instead of
    // being cut down to the maximum.
    const struct {
        api::Timeout given;
        std::int64_t sent;
    } cases[] = {{std::nullopt, 60}, {300, 300}, {2147483647ULL, 2147483647}, {3000000000ULL, 60}};
    for (const auto& c : cases) {
        auto run = api::launch_dir_dialog_win(c.given, std::nullopt, "t", "m", url_);
        const auto chosen = run_op(std::move(run));
        // Two layers are checked: the operation itself succeeded, and the optional path inside it
        // is empty because the reply named no folder.
        ASSERT_TRUE(chosen);
        EXPECT_FALSE(*chosen);
    }
    const auto requests = calls(kDir);
    ASSERT_EQ(requests.size(), std::size(cases));
    // The calls ran one after another, so request i belongs to case i.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto hex = requests[i]["request_hex"].get<std::string>();
        EXPECT_EQ(wire_tags(hex), (std::vector<std::uint32_t>{1, 3})) << "no start folder: no tag 2";
        EXPECT_EQ(wrapped_number(wire_fields(hex), 3), cases[i].sent) << i;
    }
}

TEST_F(WindowsDialogs, MessageBoxesSendTheirKindAndPassTheAnswerThrough) {
    // The information kind is 0, which protobuf leaves off the wire as a default value, so its tag
    // lists lack 3; warning (1) and error (2) carry it. The answer's data follows response_bool:
    // absent gives no data, and false is still passed on as false. A failing error in the reply
    // leaves the answer a success.
    const struct {
        const char* path;
        json reply;
        std::string body;
        std::vector<std::uint32_t> tags;
        const char* title;
        const char* message;
        std::uint64_t kind;
    } cases[] = {
        {"/v3/test/info", json::object(), R"({"success":true})", {1, 2, 8, 10}, "Info Title", "Some important info", 0},
        {"/v3/test/info", {{"response_bool", true}}, R"({"success":true,"data":true})", {1, 2, 8, 10}, "Info Title",
         "Some important info", 0},
        {"/v3/test/warn", {{"response_bool", false}}, R"({"success":true,"data":false})", {1, 2, 3, 8, 10},
         "Warn Title", "Some important warning", 1},
        {"/v3/test/error", {{"error", {{"success", false}}}}, R"({"success":true})", {1, 2, 3, 8, 10}, "Error Title",
         "Some important error", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.reply.dump());
        // Starts the record afresh for each case, so that exactly one call can be expected below.
        mark();
        set_scenario({{kBox, {{"reply", c.reply}}}});
        const auto answer = app_->get(c.path);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, c.body);
        const auto requests = calls(kBox);
        ASSERT_EQ(requests.size(), 1u);
        const auto hex = requests[0]["request_hex"].get<std::string>();
        EXPECT_EQ(wire_tags(hex), c.tags);
        const auto fields = wire_fields(hex);
        EXPECT_EQ(wrapped_text(fields, 1), c.title);
        EXPECT_EQ(wrapped_text(fields, 2), c.message);
        // Tag 3 is compared only where it was sent. The tag list checked above already proves
        // which fields are there, so a missing kind can't slip through this loop unnoticed.
        for (const auto& f : fields) {
            if (f.tag == 3) {
                EXPECT_EQ(f.varint, c.kind);
            }
            if (f.tag == 8) {
                EXPECT_EQ(f.varint, 1u);
            }
        }
        EXPECT_EQ(wrapped_number(fields, 10), 60);
    }
}

TEST_F(WindowsDialogs, ChoosersStartInTheHomeFolderAndIgnoreTheGoError) {
    // Sent beside a valid path in both replies, to show that the path wins over the reported
    // failure.
    const json failing = {{"success", false}, {"error_code", 3}, {"error_description", "no"}};
    set_scenario({{kDir, {{"reply", {{"error", failing}, {"directory_path", "/x"}}}}},
                  {kFile, {{"reply", {{"error", failing}, {"file_path", "/x/f.txt"}}}}}});
    EXPECT_EQ(app_->get("/v3/test/dirchooser").body, R"({"success":true,"data":"/x"})");
    EXPECT_EQ(app_->get("/v3/test/filechooser").body, R"({"success":true,"data":"/x/f.txt"})");

    const auto dir = only_request(kDir);
    // Title, start folder and time-out are the whole request; there is no field for a message.
    ASSERT_EQ(dir.size(), 3u);
    EXPECT_EQ(wrapped_text(dir, 1), "Error Title");
    EXPECT_EQ(wrapped_text(dir, 2), folders().home.string());
    EXPECT_EQ(wrapped_number(dir, 3), 60);

    const auto file_calls = calls(kFile);
    ASSERT_EQ(file_calls.size(), 1u);
    const auto hex = file_calls[0]["request_hex"].get<std::string>();
    // The file request has its time-out under tag 4, not 3 as in the folder request, because tag 3
    // holds the entries.
    EXPECT_EQ(wire_tags(hex), (std::vector<std::uint32_t>{1, 2, 4})) << "no entries: no tag 3";
    const auto file = wire_fields(hex);
    EXPECT_EQ(wrapped_text(file, 1), "Error Title");
    EXPECT_EQ(wrapped_text(file, 2), folders().home.string());
    EXPECT_EQ(wrapped_number(file, 4), 60);
}

TEST_F(WindowsDialogs, AChooserReplyWithoutAPathIsNoPath) {
    // The two replies differ on purpose: the folder reply has no path field, the file reply has an
    // empty one. The first gives no data and the second gives "data":"", so an empty path isn't
    // folded into a missing one.
    set_scenario({{kDir, {{"reply", json::object()}}}, {kFile, {{"reply", {{"file_path", ""}}}}}});
    EXPECT_EQ(app_->get("/v3/test/dirchooser").body, R"({"success":true})");
    EXPECT_EQ(app_->get("/v3/test/filechooser").body, R"({"success":true,"data":""})");
}

TEST_F(WindowsDialogs, FailuresOfTheCallAreDialogErrors) {
    const std::string dialog_error = R"({"success":false,"code":506007,"description":"Service not supported on system"})";
    const char* paths[] = {"/v3/test/pin", "/v3/test/info", "/v3/test/warn", "/v3/test/error", "/v3/test/dirchooser",
                           "/v3/test/filechooser"};
    // The three failures are an error status, a reply that doesn't decode and the status
    // UNAVAILABLE. The last one comes from a service that was reached, so it stays a dialog error
    // with 500, unlike the 503 given when no connection can be made.
    for (const json& failure : {json{{"status", {{"code", "INTERNAL"}}}}, json{{"reply_hex", "ff ff"}},
                                json{{"status", {{"code", "UNAVAILABLE"}}}}}) {
        // The three message routes share one service method, so four entries cover the six paths.
        set_scenario({{kPin, failure}, {kBox, failure}, {kDir, failure}, {kFile, failure}});
        for (const char* path : paths) {
            SCOPED_TRACE(std::string(path) + " " + failure.dump());
            const auto answer = app_->get(path);
            EXPECT_EQ(answer.status, 500);
            EXPECT_EQ(answer.body, dialog_error);
        }
    }
}

TEST_F(WindowsDialogs, NoServiceIsASandboxConnectionError) {
    // A second application is pointed at a port where no service is expected, which leaves the
    // shared one and its simulator untouched. The answer has a code but no description.
    DialogApp stopped(PlatformKind::Windows, "prod", "http://127.0.0.1:1");
    for (const char* path : {"/v3/test/pin", "/v3/test/info", "/v3/test/warn", "/v3/test/error",
                             "/v3/test/dirchooser", "/v3/test/filechooser"}) {
        SCOPED_TRACE(path);
        const auto answer = stopped.get(path);
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, R"({"success":false,"code":111})");
    }
}

TEST_F(WindowsDialogs, ErrorOutAnswersNotImplementedAndCallsNothing) {
    const auto answer = app_->get("/v3/test/error_out");
    EXPECT_EQ(answer.status, 501);
    EXPECT_EQ(answer.body, R"({"success":false,"code":112233,"description":"Dialog not implemented"})");
    EXPECT_EQ(app_->get("/test/info").status, 404);
    // The same path answers 200 in the message box test; here the second argument alone makes it a
    // 404.
    EXPECT_EQ(app_->get("/v3/test/info", false).status, 404) << "the /v3 guard holds";
    EXPECT_TRUE(calls(kBox).empty());
}

TEST_F(WindowsDialogs, AHeldDialogHoldsNoWorker) {
    // One worker; the PIN dialog waits in the service until released.
    DialogApp one_worker(PlatformKind::Windows, "prod", url_, 1);
    set_scenario({{kPin, {{"hold", "pin"}, {"reply", {{"input_response", "4321"}}}}}});
    // The request blocks until the dialog is answered, so it runs on its own thread while this one
    // goes on.
    auto pending = std::async(std::launch::async, [&] { return one_worker.get("/v3/test/pin"); });
    // Waits until the service has recorded the call. Without this, /alive could be answered before
    // the dialog is open, and the test would prove nothing.
    ASSERT_TRUE(eventually([&] { return !calls(kPin).empty(); }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(one_worker.get("/alive").status, 200);
    // If the open dialog kept the single worker busy, /alive couldn't be answered before the
    // release, which is sent only further down.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A wait of zero just asks for the state: the dialog is still open, so /alive was answered
    // during the hold and not after it.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    sim_->signal(SIGUSR2);  // releases every hold
    // Must follow the signal, as get() blocks until the held reply has come through.
    EXPECT_EQ(pending.get().body, R"({"success":true,"data":"4321"})");
}

TEST_F(WindowsDialogs, ShowNotificationIsAnInformationBox) {
    set_scenario({{kBox, {{"reply", {{"response_bool", true}}}}}});
    // The platform kind passed in leads to the service's message box. The tags expected below are
    // those of an information box, again without tag 3 for kind 0.
    auto run = api::show_notification(std::nullopt, PlatformKind::Windows, "T", "M", "prod", url_);
    const auto shown = run_op(std::move(run));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, std::optional<bool>(true));
    EXPECT_EQ(wire_tags(calls(kBox).at(0)["request_hex"].get<std::string>()), (std::vector<std::uint32_t>{1, 2, 8, 10}));
}

TEST_F(WindowsDialogs, ShowDirChooserSendsTheInitialFolderAsIsAndTheTitleOnly) {
    set_scenario({{kDir, {{"reply", {{"directory_path", "/chosen"}}}}}});
    // The folder doesn't exist and still arrives unchanged as the start folder, so no check or
    // fallback to the home folder takes place on this way. The time-out of 7 replaces the
    // configured 60.
    auto run = api::show_dir_chooser(7, fs::path("/does/not/exist"), PlatformKind::Windows, "prod", "Create Type",
                                     "Select a folder to create a new type alias", url_);
    const auto chosen = run_op(std::move(run));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::optional<std::string>("/chosen"));
    const auto fields = only_request(kDir);
    EXPECT_EQ(wrapped_text(fields, 1), "Create Type");
    EXPECT_EQ(wrapped_text(fields, 2), "/does/not/exist");
    EXPECT_EQ(wrapped_number(fields, 3), 7);
    EXPECT_EQ(calls(kDir).at(0)["request_hex"].get<std::string>().find(
                  "53656c65637420612066"),  // "Select a f": the message is never sent
              std::string::npos);
}

TEST_F(WindowsDialogs, TheFileChooserSendsTheEntriesItIsGiven) {
    set_scenario({{kFile, {{"reply", {{"file_path", "/f"}}}}}});
    auto run = api::launch_file_dialog_win(std::nullopt, std::nullopt, "T", "M",
                                           std::vector<std::string>{"a", "b"}, url_);
    ASSERT_TRUE(run_op(std::move(run)));
    const auto hex = calls(kFile).at(0)["request_hex"].get<std::string>();
    // A repeated field has one tag 3 per entry, so two entries give two of them. Tag 2 is absent
    // because no start folder was given.
    EXPECT_EQ(wire_tags(hex), (std::vector<std::uint32_t>{1, 3, 3, 4}));
}

TEST_F(WindowsDialogs, NoPinReachesTheLog) {
    // A nine-digit value can't be confused with a port, a count or a short code that the log may
    // hold for other reasons.
    set_scenario({{kPin, {{"reply", {{"input_response", "804179325"}}}}}});
    // Opened before the request and at the most detailed level, so a PIN written at any level
    // would be caught.
    LogCapture capture("trace");
    EXPECT_EQ(app_->get("/v3/test/pin").body, R"({"success":true,"data":"804179325"})");
    EXPECT_EQ(app_->get("/v3/test/error_out").status, 501);  // logs its error: the capture works
    const std::string text = capture.text();
    // This has to be found first: with an empty capture, the two searches below would pass without
    // proving anything.
    EXPECT_NE(text.find("ERROR error_response{self=DialogNotImplemented}"), std::string::npos) << text;
    EXPECT_EQ(text.find("804179325"), std::string::npos) << text;
    EXPECT_EQ(text.find("Please enter"), std::string::npos) << text;
}

}  // namespace
}  // namespace vrk::test::dialogs
