// File transfers in an application of kind Windows: a type that the page does
// not have yet is bound through the card-access service's folder chooser, and
// the completion message boxes (awaited for a received file, not for a
// returned one).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "dialogs/sim_dialog_fixture.hpp"
#include "support/usage_counters.hpp"
#include "support/users_folder.hpp"

namespace vrk::test::dialogs {
namespace {


// A multipart form of text parts and one file part named "file".
std::string form_body(const std::vector<std::pair<std::string, std::string>>& texts, const std::string& file_name,
                      const std::string& content) {
    // Builds the text parts in the given order and puts the file last, followed by the closing
    // boundary. The boundary XyZ must match the Content-Type header set in download(). Names and
    // content go in as they are, so they mustn't contain the boundary line themselves.
    std::string body;
    for (const auto& [name, value] : texts)
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZ--\r\n";
    return body;
}

// Sends files to and fetches files from the shared application, with the chooser and message boxes
// answered by the simulator. The suite also points XDG_DATA_HOME at an empty folder, so a test can
// see whether a transfer leaves anything there.
class FilexTransferWindows : public SimDialogTest {
protected:
    static void SetUpTestSuite() {
        // Created and put into the environment before start, so the application runs with it from
        // the beginning. It is a pointer so that its end can be placed after stop() in
        // TearDownTestSuite.
        data_home_ = new TempDir();
        ::setenv("XDG_DATA_HOME", data_home_->path().c_str(), 1);
        start(json::object());
    }
    static void TearDownTestSuite() {
        stop();
        ::unsetenv("XDG_DATA_HOME");
        delete data_home_;
    }
    void SetUp() override {
        SimDialogTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        mark();
        fs::remove(app_->user_folder() / "file-exchange.json");
    }
    // Reads the usage counter from the application's user folder. Counts carry over between tests
    // of the suite, so callers compare with a value taken before.
    static std::uint64_t counted(const std::string& use_case) {
        return vrk::test::usage_count(app_->user_folder(), {.module = "fileexchange",
                                                            .use_case = use_case,
                                                            .label = std::nullopt,
                                                            .tag = std::nullopt});
    }
    static HttpAnswer download(const std::string& body) {
        return http_request("POST", app_->url(kF + "download"),
                            {{"X-CSRF-Token", kMarker}, {"Content-Type", "multipart/form-data; boundary=XyZ"}}, body,
                            true);
    }
    static inline TempDir* data_home_ = nullptr;
    TempDir folders;
    const bool handed_ = (hand_to_user(folders.path()), true);  // a user's folder, written into
};

TEST_F(FilexTransferWindows, AnUnknownTypeIsBoundToTheFolderTheUserPicks) {
    // A store exists (no download succeeds before one does).
    fs::create_directories(folders / "other");
    ASSERT_EQ(app_->post(kF + "create-type",
                         json{{"entity", "e"}, {"type", "other"}, {"initPath", {fs::canonical(folders / "other")}}}
                             .dump())
                  .status,
              200);
    fs::create_directories(folders / "N");
    const auto picked = fs::canonical(folders / "N").string();
    // The scenario answers the folder chooser alone, which is the one dialog this test expects.
    write_scenario(json{{"methods", {{kDir, {{"reply", {{"directory_path", picked}}}}}}}});
    const auto before = counted("DOWNLOAD");
    const auto answer = download(form_body({{"entity", "e"}, {"type", "new"}}, "a.txt", "content"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The type "new" isn't in the store, so this download opens the chooser once and writes the
    // file into the picked folder.
    EXPECT_EQ(calls(kDir).size(), 1u);
    EXPECT_EQ(read_text(folders / "N" / "a.txt"), "content");
    EXPECT_NE(read_text(app_->user_folder() / "file-exchange.json")
                  .find(R"({"type":"new","path":")" + picked + "\"}"),
              std::string::npos);
    EXPECT_EQ(counted("DOWNLOAD"), before) << "a type made by this request is not counted";
    // The type exists now: no chooser, and counted.
    ASSERT_EQ(download(form_body({{"entity", "e"}, {"type", "new"}}, "b.txt", "b")).status, 200);
    // Still one call in total: the second download found the binding made by the first.
    EXPECT_EQ(calls(kDir).size(), 1u);
    EXPECT_EQ(counted("DOWNLOAD"), before + 1);
    // Both files went to the bound folder, and nothing was written below XDG_DATA_HOME.
    EXPECT_TRUE(fs::is_empty(data_home_->path()));
}

TEST_F(FilexTransferWindows, AReceivedFileWaitsForItsBoxAReturnedOneDoesNot) {
    fs::create_directories(folders / "T");
    const auto bound = fs::canonical(folders / "T").string();
    // The box stays open until the signal, which makes it visible whether an answer waits for it.
    write_scenario(json{{"methods", {{kBox, {{"hold", "box"}, {"reply", {{"response_bool", true}}}}}}}});
    ASSERT_EQ(app_->post(kF + "create-type",
                         json{{"entity", "e"}, {"type", "t"}, {"initPath", {bound}}}.dump())
                  .status,
              200);

    // Runs on its own thread because the download doesn't return while its box is held. The
    // time-out is sent as "+30", and a leading plus sign is accepted.
    auto pending = std::async(std::launch::async, [&] {
        return download(form_body({{"entity", "e"}, {"type", "t"}, {"notifyOnCompletion", "true"}, {"timeout", "+30"}},
                                  "r.txt", "received"));
    });
    ASSERT_TRUE(eventually([&] { return calls(kBox).size() == 1; }));
    // Gives a too early answer 300 milliseconds to appear. The box is known to be open by now, so
    // a time-out means that the answer is being held back.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the answer waits for the box";
    const auto box = wire_fields(calls(kBox).at(0)["request_hex"].get<std::string>());
    EXPECT_EQ(wrapped_text(box, 1), "File [r.txt] has been downloaded");
    EXPECT_EQ(wrapped_text(box, 2), "Download location: " + bound + "/r.txt");
    sim_->signal(SIGUSR2);  // releases every hold
    EXPECT_EQ(pending.get().status, 200);

    // A returned file: answered while its box is still open.
    const auto returned = app_->post(
        kF + "upload", json{{"entity", "e"}, {"type", "t"}, {"fileName", "r.txt"}, {"notifyOnCompletion", true}}.dump());
    EXPECT_EQ(returned.status, 200);
    // This is the content stored by the download above, read back from the bound folder. No signal
    // has been sent for the second box, so getting here shows that the answer didn't wait.
    EXPECT_EQ(returned.body, "received");
    // The answer doesn't wait for the box, so its request may reach the service a little later and
    // has to be polled for.
    ASSERT_TRUE(eventually([&] { return calls(kBox).size() == 2; }));
    const auto upload_box = wire_fields(calls(kBox).at(1)["request_hex"].get<std::string>());
    EXPECT_EQ(wrapped_text(upload_box, 1), "File [r.txt] has been uploaded");
    EXPECT_EQ(wrapped_text(upload_box, 2), "Uploaded from location: \"" + bound + "/r.txt\"");
    // Releases the second box, so that no held call is left open when the test ends.
    sim_->signal(SIGUSR2);
}

}  // namespace
}  // namespace vrk::test::dialogs
