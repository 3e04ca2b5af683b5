// The macOS road of the dialogs: an application of kind macOS with the
// stand-in for "open" first on PATH and a clipboard kept in a file.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "dialogs/dialog_app.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"

namespace vrk::test::dialogs {
namespace {

using gen_api::PlatformKind;
namespace api = modules::mod_dialogs::dialogs_api;

// The same body answers a cancelled PIN dialog and a cancelled chooser, so both groups of tests
// compare with it.
const std::string kCancelled = R"({"success":false,"code":201051,"description":"Pin Entry Cancelled"})";

// The journal entry keeps the arguments as a JSON array. A typed vector lets a test compare the
// whole command line, order included.
std::vector<std::string> argv_of(const json& run) { return run["argv"].get<std::vector<std::string>>(); }

// The script, journal and clipboard belong to the whole process. Without this reset a test would
// start with the answer, runs or clipboard text of the one before it.
class MacDialogs : public testing::Test {
protected:
    void SetUp() override {
        script_open({});
        std::error_code ignored;
        fs::remove(folders().clipboard, ignored);
    }
};

// The clipboard is the channel for the answer: it is emptied, the helper runs and writes to it,
// the text is read, and it is emptied again. The spaces around and inside " 12 34 " must survive,
// as trimming would change the PIN.
TEST_F(MacDialogs, PinDialogEmptiesTheClipboardFirstAndTakesTheAnswerAsTyped) {
    DialogApp app(PlatformKind::MacOS, "prod", "http://127.0.0.1:1");
    set_clipboard_text("old");
    script_open({" 12 34 "});
    const auto answer = app.get("/v3/test/pin");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"success":true,"data":" 12 34 "})");
    const auto runs = open_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(argv_of(runs[0]), (std::vector<std::string>{"-a", "PinDialog.app", "-W", "--args", "-title", "Pin",
                                                          "-msg", "Please enter your pin:", "-timeout", "60"}));
    EXPECT_EQ(runs[0]["clipboard_at_start"], "") << "the old text was gone before the helper started";
    EXPECT_EQ(clipboard_text(), "") << "the PIN does not stay on the clipboard";
}

// Three ways to give no PIN: spaces, a lone line break and no write at all. The last one works
// only because "old" is removed first; otherwise it would come back as the PIN.
TEST_F(MacDialogs, ABlankOrMissingAnswerIsACancel) {
    DialogApp app(PlatformKind::MacOS, "prod", "http://127.0.0.1:1");
    for (const std::optional<std::string>& written : {std::optional<std::string>("  "), std::optional<std::string>("\n"),
                                                      std::optional<std::string>()}) {
        SCOPED_TRACE(written ? "'" + *written + "'" : "nothing");
        set_clipboard_text("old");
        script_open({written});
        const auto answer = app.get("/v3/test/pin");
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, kCancelled);
        // The clipboard ends empty after a cancel too, not only after a PIN.
        EXPECT_EQ(clipboard_text(), "");
    }
}

TEST_F(MacDialogs, TheHelperNameFollowsTheExactEnvironment) {
    const struct {
        const char* environment;
        const char* pin_helper;
    } cases[] = {{"dev", "dev-PinDialog.app"}, {"acc", "acc-PinDialog.app"}, {"DEV", "PinDialog.app"},
                 {"prod", "PinDialog.app"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment);
        // The environment is fixed when the application is built, so each row needs an application
        // of its own.
        DialogApp app(PlatformKind::MacOS, c.environment, "http://127.0.0.1:1");
        script_open({"1"});
        EXPECT_EQ(app.get("/v3/test/pin").status, 200);
        const auto runs = open_runs();
        // script_open has cleared the journal for this row, so a count of one means this request
        // started exactly one helper.
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(argv_of(runs[0]).at(1), c.pin_helper);
    }
}

TEST_F(MacDialogs, MessageBoxesAnswerThatTheyWereShown) {
    DialogApp app(PlatformKind::MacOS, "dev", "http://127.0.0.1:1");
    const struct {
        const char* path;
        const char* title;
        const char* message;
        const char* type;
    } cases[] = {
        {"/v3/test/info", "Info Title", "Some important info", "info"},
        {"/v3/test/warn", "Warn Title", "Some important warning", "warn"},
        {"/v3/test/error", "Error Title", "Some important error", "error"},
    };
    set_clipboard_text("untouched");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        script_open({"ignored"});
        const auto answer = app.get(c.path);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"success":true,"data":"Dialog has been shown"})");
        const auto runs = open_runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(argv_of(runs[0]), (std::vector<std::string>{"-a", "dev-Dialog.app", "-W", "--args", "-title", c.title,
                                                              "-msg", c.message, "-type", c.type, "-timeout", "60"}));
        EXPECT_EQ(runs[0]["clipboard_at_start"], "untouched") << "a message box leaves the clipboard alone";
        // Restore what the stand-in wrote: "Dialog.app" answers nothing that is read.
        set_clipboard_text("untouched");
    }
}

// Kind 7 has no text of its own and is shown as "info". The functions are called directly here,
// with no server between, so the kind and the time-out can be chosen freely.
TEST_F(MacDialogs, AnyOtherKindIsAnInformationBoxAndTheExitStatusIsNotLookedAt) {
    script_open({});
    auto run = api::launch_msg_dialog_osx(300, "T", "M", "prod", 7);
    const auto shown = run_op(std::move(run));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "Dialog has been shown");
    const auto runs = open_runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto argv = argv_of(runs[0]);
    // Only the last four arguments matter here: the type that kind 7 falls back to, and the
    // caller's 300 in place of the default 60.
    EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
              (std::vector<std::string>{"-type", "info", "-timeout", "300"}));

    // The result has two layers: the outer one tells whether the call failed, the inner optional
    // holds the answer.
    auto notify = api::show_notification(std::nullopt, PlatformKind::MacOS, "T", "M", "prod", "");
    const auto notified = run_op(std::move(notify));
    ASSERT_TRUE(notified);
    EXPECT_EQ(*notified, std::optional<bool>(true));
}

TEST_F(MacDialogs, ChoosersStartInTheHomeFolderAndNeverAnswerAnOldClipboardText) {
    DialogApp app(PlatformKind::MacOS, "prod", "http://127.0.0.1:1");
    const std::string home = folders().home.string();
    const struct {
        const char* path;
        const char* helper;
    } cases[] = {{"/v3/test/dirchooser", "DirChooser.app"}, {"/v3/test/filechooser", "FileChooser.app"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The line break is a real one in the script. In the JSON body below it appears escaped,
        // as a backslash and an n.
        script_open({home + "/chosen\n"});
        auto answer = app.get(c.path);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"success":true,"data":")" + home + R"(/chosen\n"})") << "the line break is kept";
        auto runs = open_runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(argv_of(runs[0]), (std::vector<std::string>{"-a", c.helper, "-W", "--args", "-timeout", "60",
                                                              "-path", home}));
        // The home folder is passed as -path and is the helper's working folder as well.
        EXPECT_EQ(runs[0]["cwd"], home);

        // A cancelling helper while a secret sits on the clipboard.
        set_clipboard_text("secret");
        script_open({});
        answer = app.get(c.path);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, kCancelled);
        // Already implied by the comparison above, but stated on its own because handing out old
        // clipboard text is the failure that matters here.
        EXPECT_EQ(answer.body.find("secret"), std::string::npos);
        runs = open_runs();
        ASSERT_EQ(runs.size(), 1u);
        // The helper found an empty clipboard, so the old text was removed before it started and
        // not merely ignored afterwards.
        EXPECT_EQ(runs[0]["clipboard_at_start"], "");
    }
}

// A folder that does not exist is replaced by the home folder, just like an absent one, and the
// dialog still opens. An existing folder is used both as -path and as working folder.
TEST_F(MacDialogs, ShowDirChooserDropsAnInitialFolderThatCannotBeRead) {
    const std::string home = folders().home.string();
    const fs::path existing = folders().home / "types";
    fs::create_directories(existing);
    const struct {
        std::optional<fs::path> initial;
        std::string start;
    } cases[] = {{fs::path("/does/not/exist"), home}, {std::nullopt, home}, {existing, existing.string()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        script_open({"/picked"});
        auto run = api::show_dir_chooser(std::nullopt, c.initial, PlatformKind::MacOS, "acc", "Create Type",
                                         "Select a folder", "");
        const auto chosen = run_op(std::move(run));
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, std::optional<std::string>("/picked"));
        const auto runs = open_runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(argv_of(runs[0]),
                  (std::vector<std::string>{"-a", "acc-DirChooser.app", "-W", "--args", "-timeout", "60", "-path",
                                            c.start}));
        EXPECT_EQ(runs[0]["cwd"], c.start);
    }
}

// With a single worker, a handler that blocked on the helper would stop the whole server. "/alive"
// can be answered in the meantime only if the wait gives the worker back.
TEST_F(MacDialogs, AWaitingHelperHoldsNoWorker) {
    DialogApp app(PlatformKind::MacOS, "prod", "http://127.0.0.1:1", 1);
    script_open({"777", true});
    auto pending = std::async(std::launch::async, [&] { return app.get("/v3/test/pin"); });
    // Waits for the journal entry, which shows that the helper has really started. Asking "/alive"
    // earlier could succeed before the PIN request reached its wait.
    ASSERT_TRUE(eventually([] { return open_runs().size() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(app.get("/alive").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The PIN request must still be open at this point; otherwise the quick answer from "/alive"
    // would prove nothing.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    release_open();
    EXPECT_EQ(pending.get().body, R"({"success":true,"data":"777"})");
}

// Both dialogs answer through the one clipboard, so running them together could mix or erase
// answers. Two workers are given, so the turn-taking does not come from a lack of workers.
TEST_F(MacDialogs, TwoClipboardDialogsTakeTurns) {
    DialogApp app(PlatformKind::MacOS, "prod", "http://127.0.0.1:1", 2);
    script_open({"first", true});
    auto pin = std::async(std::launch::async, [&] { return app.get("/v3/test/pin"); });
    ASSERT_TRUE(eventually([] { return open_runs().size() == 1; }));
    auto chooser = std::async(std::launch::async, [&] { return app.get("/v3/test/dirchooser"); });
    // The chooser waits for the PIN dialog's answer before it empties the clipboard.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still one run after the pause: the chooser's request has not started its helper while the
    // PIN helper is held.
    EXPECT_EQ(open_runs().size(), 1u);
    EXPECT_EQ(app.get("/alive").status, 200);
    release_open();
    EXPECT_EQ(pin.get().body, R"({"success":true,"data":"first"})");
    // The release file stays in place, so the chooser's helper runs without a hold. It writes the
    // same scripted answer, which is why both bodies say "first".
    EXPECT_EQ(chooser.get().body, R"({"success":true,"data":"first"})");
    const auto runs = open_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(argv_of(runs[1]).at(1), "DirChooser.app");
    // The PIN dialog had cleared its answer before the chooser's helper began, so "first" here was
    // written anew.
    EXPECT_EQ(runs[1]["clipboard_at_start"], "");
}

TEST_F(MacDialogs, NoOpenOnPathIsADialogError) {
    const char* saved = std::getenv("PATH");
    // Copied because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    const std::string path = saved ? saved : "";
    // Only this test's thread runs now: the application starts after.
    ::setenv("PATH", (folders().home / "empty").c_str(), 1);
    auto run = api::launch_pin_dialog_osx(std::nullopt, "prod", "Pin", "m");
    const auto pin = run_op(std::move(run));
    ::setenv("PATH", path.c_str(), 1);
    // PATH is already restored here. A failed assertion leaves the test at once and would
    // otherwise pass the broken PATH on to later tests.
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error(), VRKError::DialogError);
    EXPECT_TRUE(open_runs().empty());
}

// Captures at trace level, the most detailed one, while a PIN makes the full trip from helper to
// response.
TEST_F(MacDialogs, NoPinReachesTheLog) {
    DialogApp app(PlatformKind::MacOS, "prod", "http://127.0.0.1:1");
    script_open({"804187316"});
    LogCapture capture("trace");
    EXPECT_EQ(app.get("/v3/test/pin").body, R"({"success":true,"data":"804187316"})");
    EXPECT_EQ(app.get("/v3/test/error_out").status, 501);  // logs its error: the capture works
    const std::string text = capture.text();
    // Shows that the capture receives log lines at all. Without it, an empty capture would satisfy
    // the search for the PIN below.
    EXPECT_NE(text.find("ERROR error_response{self=DialogNotImplemented}"), std::string::npos) << text;
    EXPECT_EQ(text.find("804187316"), std::string::npos) << text;
}

}  // namespace
}  // namespace vrk::test::dialogs
