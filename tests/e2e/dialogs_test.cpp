// The dialog test routes of the real vrk-api, which runs on Linux: every one
// answers DialogNotImplemented, calls nothing and starts nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every user-interface method would answer, were it called.
const json kScenario = {
    {"methods",
     {{"/userinterface.G_UserInterface_Service/openPinDialog", {{"reply", {{"input_response", "1234"}}}}},
      {"/userinterface.G_UserInterface_Service/openDialog", {{"reply", {{"response_bool", true}}}}},
      {"/userinterface.G_UserInterface_Service/openDirectoryChooser", {{"reply", {{"directory_path", "/x"}}}}},
      {"/userinterface.G_UserInterface_Service/openFileChooser", {{"reply", {{"file_path", "/x"}}}}}}}};

class LinuxDialogRoutes : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
        // Must come before start(), whose environment refers to files in this folder.
        scripts_ = new vrk::test::TempDir();
        // The stand-in for "open" first on vrk-api's PATH: any start is journaled.
        vrk::test::write_text(*scripts_ / "script.json",
                              json{{"journal", (*scripts_ / "open-journal.jsonl").string()}}.dump());
        const char* path = std::getenv("PATH");
        start({.scenario = kScenario,
               .env = {{"PATH", std::string(VRK_OPEN_STANDIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
                       {"VRK_OPEN_SCRIPT", (*scripts_ / "script.json").string()}}});
    }
    // Hides the base class's function of the same name, so it has to call that one itself; the
    // folder is deleted only afterwards.
    static void TearDownTestSuite() {
        ApiWithSimulator::TearDownTestSuite();
        delete scripts_;
    }
    static inline vrk::test::TempDir* scripts_ = nullptr;
};

TEST_F(LinuxDialogRoutes, EveryTestRouteAnswersDialogNotImplemented) {
    const char* paths[] = {"/v3/test/error_out", "/v3/test/pin",        "/v3/test/info",       "/v3/test/warn",
                           "/v3/test/error",     "/v3/test/dirchooser", "/v3/test/filechooser"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const auto answer = get(path);
        EXPECT_EQ(answer.status, 501);
        EXPECT_EQ(answer.body, R"({"success":false,"code":112233,"description":"Dialog not implemented"})");
    }
    // The scenario would answer such a call normally, so only the journal can reveal it.
    for (const auto& call : journal())
        EXPECT_EQ(call.value("method", "").find("/userinterface."), std::string::npos) << call.dump();
    EXPECT_FALSE(fs::exists(*scripts_ / "open-journal.jsonl")) << "a helper was started";
}

// Without the /v3 prefix the path is unknown even with the marker; with the prefix but no marker
// the answer is the same 404, not the 501 seen above.
TEST_F(LinuxDialogRoutes, TheRoutesLiveOnlyUnderV3AndBehindItsGuard) {
    for (const char* path : {"/test/info", "/test/pin", "/test/error_out"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status, 404);
    }
    EXPECT_EQ(get("/v3/test/info", {.marker = false}).status, 404);
}

}  // namespace
