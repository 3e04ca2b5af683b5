// File exchange in an application of kind Windows: the folder chooser of the
// card-access service picks the type folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dialogs/sim_dialog_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/users_folder.hpp"

namespace vrk::test::dialogs {
namespace {


// Drives the file-exchange routes that bind a type to a folder, with a scripted folder chooser in
// place of the user. A test sets the chooser's answer, posts to a route, and then compares the
// HTTP answer, the recorded chooser request and the store file. SetUp deletes the store and sets
// the chooser to "cancelled", so a test starts without types and must bind one itself, usually
// through initPath, before it can update it. The application and simulator are shared by the
// suite, while the folders are new for each test.
class FilexChooser : public SimDialogTest {
protected:
    static void SetUpTestSuite() { start(json::object()); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override {
        SimDialogTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        mark();
        // The store outlives a test because the application is shared. Removing a file that isn't
        // there is no error, so the first test passes here too.
        fs::remove(store());
        answer_with(std::nullopt);
    }
    // The chooser's next answers: the folder, or none (cancelled).
    static void answer_with(const std::optional<fs::path>& folder) {
        // A cancelled chooser is a reply without directory_path, not one with an empty path.
        json reply = json::object();
        if (folder) reply["directory_path"] = folder->string();
        write_scenario(json{{"methods", {{kDir, {{"reply", reply}}}}}});
    }
    static fs::path store() { return app_->user_folder() / "file-exchange.json"; }
    // The marker stands for a missing store, so a test can tell "not created" from "created but
    // empty" and compare both as plain text.
    static std::string stored() { return fs::exists(store()) ? read_text(store()) : "<none>"; }
    static HttpAnswer call(const std::string& route, const json& body) { return app_->post(kF + route, body.dump()); }
    // Returns no fields when nothing was recorded, after noting the failure, so callers can go on
    // without reading past an empty list.
    std::vector<WireField> chooser_request() const {
        const auto c = calls(kDir);
        EXPECT_EQ(c.size(), 1u);
        if (c.empty()) return {};
        return wire_fields(c.back()["request_hex"].get<std::string>());
    }
    // Declared before handed_, because members are initialised in the order of declaration and
    // handed_ needs this path.
    TempDir folders;
    // The comma expression runs hand_to_user for its effect and then yields true; the flag itself
    // carries no information.
    const bool handed_ = (hand_to_user(folders.path()), true);  // a user's folder, written into
};

TEST_F(FilexChooser, CreateTypeDirsWithoutAFolderAsksTheUser) {
    fs::create_directories(folders / "picked");
    // The store is expected to hold the resolved path, while the chooser answers with the path as
    // built. The two differ if the temporary folder lies behind a link.
    const auto picked = fs::canonical(folders / "picked").string();
    answer_with(folders / "picked");
    const auto answer = call("create-type-dirs", {{"entity", "e"}, {"type", "t"}, {"relPath", {"in"}}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto fields = chooser_request();
    // Tag 2 is missing because a type that isn't bound yet has no current folder to open on.
    EXPECT_EQ(wire_tags(calls(kDir).back()["request_hex"]), (std::vector<std::uint32_t>{1, 3})) << "no start folder";
    EXPECT_EQ(wrapped_text(fields, 1), "Create Type");
    EXPECT_EQ(wrapped_number(fields, 3), 60);
    // The whole text is compared, so an extra entity, type or field would show up as well. The
    // body names no application, and the entry is stored under "unknown".
    EXPECT_EQ(stored(), R"({"entities":[{"appId":"unknown","entity":"e","types":[{"type":"t","path":")" + picked +
                            R"("}]}]})");
    // The relPath entry is created below the picked folder as part of the same request.
    EXPECT_TRUE(fs::is_directory(folders / "picked" / "in"));
}

TEST_F(FilexChooser, UpdateTypeOpensOnTheCurrentFolder) {
    fs::create_directories(folders / "first");
    fs::create_directories(folders / "second");
    const auto first = fs::canonical(folders / "first").string();
    const auto second = fs::canonical(folders / "second").string();
    // Binds the type to the first folder without the chooser, which gives the update below a
    // current folder to start from.
    ASSERT_EQ(call("create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {first}}}).status, 200);
    EXPECT_TRUE(calls(kDir).empty()) << "a folder the page names exists: no chooser";
    answer_with(folders / "second");
    const auto answer = call("update-type", {{"entity", "e"}, {"type", "t"}, {"timeout", 7}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto fields = chooser_request();
    EXPECT_EQ(wrapped_text(fields, 1), "Create Type");
    // The chooser opens on the folder bound so far, and the page's time-out of 7 is sent instead
    // of the configured 60.
    EXPECT_EQ(wrapped_text(fields, 2), first);
    EXPECT_EQ(wrapped_number(fields, 3), 7);
    EXPECT_NE(answer.body.find(R"("absPath":")" + second + "\""), std::string::npos) << answer.body;
    EXPECT_NE(stored().find(second), std::string::npos);
}

TEST_F(FilexChooser, NoFolderChangesNothing) {
    fs::create_directories(folders / "bound");
    const auto bound = fs::canonical(folders / "bound").string();
    ASSERT_EQ(call("create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {bound}}}).status, 200);
    // Holds the one bound type "t"; each case below must leave exactly this text.
    const auto before = stored();
    // Four ways to end up without a usable folder: two cancellations, a folder that was never
    // created and a path that isn't absolute. With "modal" the chooser opens even though initPath
    // names an existing folder, so that case can be cancelled too.
    const struct {
        const char* name;
        std::optional<fs::path> answer;
        const char* route;
        json body;
    } cases[] = {
        {"cancelled update", std::nullopt, "update-type", {{"entity", "e"}, {"type", "t"}}},
        {"cancelled modal creation", std::nullopt, "create-type",
         {{"entity", "e"}, {"type", "n"}, {"modal", true}, {"initPath", {bound}}}},
        {"a folder that is gone", folders / "gone", "create-type-dirs", {{"entity", "e"}, {"type", "n"}}},
        {"a relative answer", fs::path("relative"), "update-type", {{"entity", "e"}, {"type", "t"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        answer_with(c.answer);
        const auto answer = call(c.route, c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, R"({"success":false,"code":503140,"description":"Notification Error"})");
        // Shows that the chooser was really opened and its answer turned down, rather than the
        // request being refused beforehand.
        EXPECT_EQ(calls(kDir).size(), 1u);
        EXPECT_EQ(stored(), before);
    }
    // A modal creation starts in the folder the page names.
    mark();
    // The answer to the creation doesn't matter here; only the start folder in the chooser's
    // request is looked at.
    answer_with(std::nullopt);
    (void)call("create-type", {{"entity", "e"}, {"type", "n"}, {"modal", true}, {"initPath", {bound}}});
    EXPECT_EQ(wrapped_text(chooser_request(), 2), bound);
    // An unknown type is refused before any chooser opens.
    mark();
    // The type is looked up before the chooser, so the user isn't asked for a folder that couldn't
    // be bound.
    EXPECT_EQ(call("update-type", {{"entity", "e"}, {"type", "nope"}}).body,
              R"({"success":false,"code":513124,"description":"Type error"})");
    EXPECT_TRUE(calls(kDir).empty());
}

// A rebinding through the chooser reads the store once, before the chooser:
// the change after it builds on that read while the file is unchanged.
TEST_F(FilexChooser, ARebindingReadsTheStoreOnce) {
    fs::create_directories(folders / "first");
    fs::create_directories(folders / "second");
    ASSERT_EQ(call("create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {fs::canonical(folders / "first")}}})
                  .status,
              200);
    const auto second = fs::canonical(folders / "second").string();
    std::size_t reads = 0;
    {
        // Switches on one module alone, so that the lines counted below come from the store's code
        // and from no other module.
        vrk::test::LogCapture capture("none,vrk_api::modules::mod_filex::filex_utils=debug");
        answer_with(folders / "second");
        const auto answer = call("update-type", {{"entity", "e"}, {"type", "t"}});
        ASSERT_EQ(answer.status, 200) << answer.body;
        const auto text = capture.text();
        // Counts the occurrences of the text. Searching on from at + 1 steps past the hit just
        // found; without it the loop would find the same place forever.
        for (auto at = text.find("File exists: "); at != std::string::npos; at = text.find("File exists: ", at + 1))
            ++reads;
    }
    EXPECT_EQ(reads, 1u);
    EXPECT_NE(stored().find(second), std::string::npos);
}

// A folder the user picks is bound as picked, but never a hidden one or one
// in the user folder, /proc, /sys or /dev: its every use would be refused.
TEST_F(FilexChooser, APickedFolderInAClosedTreeIsRefused) {
    fs::create_directories(app_->user_folder() / "inside");
    // The link's own path lies outside the user folder, so the refusal depends on where it leads
    // and not on how the path is spelt.
    fs::create_directory_symlink(app_->user_folder(), folders / "to-user");
    // The cases run through both creating routes, and each must fail after the chooser has
    // answered. The code is that of invalid input, not the notification error given for a
    // cancelled chooser.
    const struct {
        const char* name;
        fs::path picked;
        const char* route;
        json body;
    } cases[] = {
        {"the user folder", app_->user_folder(), "create-type", {{"entity", "e"}, {"type", "t"}, {"modal", true}}},
        {"a folder inside it", app_->user_folder() / "inside", "create-type-dirs",
         {{"entity", "e"}, {"type", "t"}, {"relPath", {"made"}}}},
        {"a link to it", folders / "to-user", "create-type", {{"entity", "e"}, {"type", "t"}, {"modal", true}}},
        {"/proc", "/proc/self", "create-type", {{"entity", "e"}, {"type", "t"}, {"modal", true}}},
        {"/dev", "/dev", "create-type-dirs", {{"entity", "e"}, {"type", "t"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        answer_with(c.picked);
        const auto answer = call(c.route, c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, R"({"success":false,"code":106997,"description":"Invalid Input"})");
        EXPECT_EQ(calls(kDir).size(), 1u);
        EXPECT_EQ(stored(), "<none>");
    }
    // The refusal comes before any folder is made: relPath "made" must leave no trace inside the
    // closed tree.
    EXPECT_FALSE(fs::exists(app_->user_folder() / "inside" / "made"));
    // A hidden folder the user picks is refused as one the page names.
    fs::create_directories(folders / ".hidden");
    answer_with(folders / ".hidden");
    EXPECT_EQ(call("create-type", {{"entity", "e"}, {"type", "t"}, {"modal", true}}).body,
              R"({"success":false,"code":106997,"description":"Invalid Input"})");
    EXPECT_EQ(stored(), "<none>");
    // The counterpart to the refusals: the same body as for the hidden folder succeeds with an
    // ordinary one, so the refusal came from the folder. It also binds the type that the rebinding
    // below needs.
    fs::create_directories(folders / "plain");
    const auto plain = fs::canonical(folders / "plain").string();
    answer_with(folders / "plain");
    const auto answer = call("create-type", {{"entity", "e"}, {"type", "t"}, {"modal", true}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(stored().find(plain), std::string::npos);
    // Rebinding to the user folder or a hidden one is refused and keeps the type where it was.
    const auto before = stored();
    // The type exists by now, so update-type gets as far as the chooser, and a refused pick must
    // leave the earlier binding as it was.
    for (const fs::path& picked : {app_->user_folder(), folders / ".hidden"}) {
        answer_with(picked);
        EXPECT_EQ(call("update-type", {{"entity", "e"}, {"type", "t"}}).status, 400) << picked;
        EXPECT_EQ(stored(), before);
    }
}

}  // namespace
}  // namespace vrk::test::dialogs
