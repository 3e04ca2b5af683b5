// A trusted library folder that does not exist when vrk-api starts is
// trusted for nothing in that run, but recorded at the next start: file
// exchange keeps its path closed, so that no page makes it for a library of
// its own to be loaded then.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "support/api_with_simulator.hpp"
#include "support/file_exchange_routes.hpp"
#include "support/users_folder.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace filex;
using filex::kInvalidInput;  // not the ApiError of that name

// vrk-api with a trusted folder "vendor/pk" below a home folder where
// neither "vendor" nor "pk" exists.
class FilexMissingTrustedFolder : public testing::Test {
protected:
    static void SetUpTestSuite() { suite_start_.run(start_shared); }
    static void start_shared() {
        home_ = new TempDir();
        hand_to_user(home_->path());
        fs::create_directories(home() / "docs");
        ApiOptions options = options_for_origin();
        options.args.push_back("--pkcs11.trusted-folder");
        options.args.push_back((home() / "vendor" / "pk").string());
        api_ = new ApiInstance(options);
    }
    static void TearDownTestSuite() {
        delete api_;
        delete home_;
    }
    void SetUp() override {
        suite_start_.check();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_NE(api_->port(), 0) << "vrk-api did not start; its last lines:\n"
                                   << vrk::test::last_lines(api_->output());
        fs::remove(fs::path(api_->folder()) / "file-exchange.json");
        write_text(home() / "docs" / "report.txt", "report");
    }
    static fs::path home() { return fs::canonical(home_->path()); }
    static HttpAnswer call(const std::string& route, const json& body) {
        return api_->post(kF + route, body, from_origin());
    }
    static void bind(const std::string& type, const fs::path& folder) {
        const auto answer = call("create-type", {{"entity", "e"}, {"type", type}, {"initPath", {folder.string()}}});
        ASSERT_EQ(answer.status, 200) << type << ": " << answer.body;
    }
    static HttpAnswer download(const Form& texts, const std::string& content = "planted") {
        return filex::download(*api_, texts, content);
    }
    static void expect_refused(const std::vector<Refused>& cases) { filex::expect_refused(*api_, cases); }
    static void expect_refused_downloads(const std::vector<Form>& forms) {
        filex::expect_refused_downloads(*api_, forms);
    }

    // What SetUpTestSuite reported: it fails each test (support/suite_start.hpp).
    static inline vrk::test::SuiteStart suite_start_;
    static inline TempDir* home_ = nullptr;
    static inline ApiInstance* api_ = nullptr;
};

// A trusted folder that did not exist at start-up is made by no route: not
// made, nor reached by renaming, moving, copying or downloading something to
// its path, nor by moving a folder that holds the rest of its path above it.
// The folder above it and its neighbours are made as ever.
TEST_F(FilexMissingTrustedFolder, IsMadeByNoPage) {
    const fs::path vendor = home() / "vendor";
    const auto clean = [this] {
        for (const char* name : {"vendor", "x", "stage", "made-pk"}) fs::remove_all(home() / name);
    };
    clean();
    bind("docs", home() / "docs");
    bind("home", home());
    const auto make = [](const std::vector<std::string>& rel_path) {
        const auto answer =
            call("create-dir", {{"entity", "e"}, {"type", "home"}, {"relPath", rel_path}, {"recursive", true}});
        EXPECT_EQ(answer.status, 200) << answer.body;
    };
    make({"x", "pk"});
    make({"stage", "vendor", "pk"});
    make({"made-pk"});
    const auto above =
        call("create-dir", {{"entity", "e"}, {"type", "home"}, {"relPath", {"vendor"}}, {"recursive", false}});
    EXPECT_EQ(above.status, 200) << above.body;
    ASSERT_TRUE(fs::is_directory(vendor));
    bind("vendor", vendor);
    expect_refused({
        {"create-dir", {{"type", "home"}, {"relPath", {"vendor", "pk"}}, {"recursive", false}}},
        {"create-dir", {{"type", "home"}, {"relPath", {"vendor", "pk"}}, {"recursive", true}}},
        {"create-dir", {{"type", "home"}, {"relPath", {"vendor", "pk", "lib"}}, {"recursive", true}}},
        {"rename-file", {{"type", "home"}, {"fileName", "made-pk"}, {"newFileName", "vendor/pk"}}},
        {"move-file",
         {{"fromType", "home"},
          {"toType", "home"},
          {"fromRelPath", {"x"}},
          {"toRelPath", {"vendor"}},
          {"fileName", "pk"}}},
        {"copy-file",
         {{"fromType", "docs"}, {"toType", "home"}, {"fileName", "report.txt"}, {"newFileName", "vendor/pk"}}},
    });
    expect_refused_downloads({{{"entity", "e"}, {"type", "home"}, {"relPath", "vendor"}, {"fileName", "pk"}},
                              {{"entity", "e"}, {"type", "vendor"}, {"relPath", "pk"}, {"fileName", "lib.so"}}});
    EXPECT_FALSE(fs::exists(vendor / "pk"));

    // With the folder above it missing too: a folder holding "pk" is not moved there.
    fs::remove_all(vendor);
    expect_refused({
        {"create-dir", {{"type", "home"}, {"relPath", {"vendor", "pk"}}, {"recursive", true}}},
        {"rename-file", {{"type", "home"}, {"fileName", "x"}, {"newFileName", "vendor"}}},
        {"move-file", {{"fromType", "home"}, {"toType", "home"}, {"fromRelPath", {"stage"}}, {"fileName", "vendor"}}},
    });
    EXPECT_FALSE(fs::exists(vendor / "pk"));
    EXPECT_TRUE(fs::is_directory(home() / "x" / "pk"));
    EXPECT_TRUE(fs::is_directory(home() / "stage" / "vendor" / "pk"));

    // Its neighbours are made, and a folder is moved in beside it.
    make({"vendor", "other"});
    EXPECT_TRUE(fs::is_directory(vendor / "other"));
    const auto renamed =
        call("rename-file", {{"entity", "e"}, {"type", "home"}, {"fileName", "x"}, {"newFileName", "vendor/x"}});
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_TRUE(fs::is_directory(vendor / "x" / "pk"));
    EXPECT_FALSE(fs::exists(vendor / "pk"));
    clean();
}

}  // namespace
}  // namespace vrk::test
