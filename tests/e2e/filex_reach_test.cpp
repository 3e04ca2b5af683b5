// File exchange's reach rule through the real vrk-api: whatever folder a type
// is bound to, vrk-api's user folder, the kernel's trees and hidden names stay
// out of reach, and a stored type in a closed tree answers as refused.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "support/api_with_simulator.hpp"
#include "support/file_exchange_routes.hpp"
#include "support/unprivileged.hpp"
#include "support/users_folder.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace filex;
using filex::kInvalidInput;  // not the ApiError of that name

// user folder lies inside a home folder (a test folder stands in for it).
class FilexReach : public testing::Test {
protected:
    static void SetUpTestSuite() { suite_start_.run(start_shared); }
    // The order matters: home_ must exist before the variable names it, and the variable must be
    // set before the ApiInstance is made, since SetUp insists that the user folder lies directly
    // in home_.
    static void start_shared() {
        home_ = new TempDir();
        hand_to_user(home_->path());  // a user's home folder, which file exchange writes into
        // getenv returns a pointer into the environment, which the setenv below may invalidate, so
        // the text is copied first. nullopt keeps "was not set" apart from "was set to an empty
        // text".
        const char* earlier = std::getenv("VRK_TEST_TMP");
        const std::optional<std::string> saved = earlier ? std::optional<std::string>(earlier) : std::nullopt;
        ::setenv("VRK_TEST_TMP", home_->path().c_str(), 1);  // the user folder is made inside it
        api_ = new ApiInstance(options_for_origin());
        if (saved) {
            ::setenv("VRK_TEST_TMP", saved->c_str(), 1);
        } else {
            ::unsetenv("VRK_TEST_TMP");
        }
    }
    // The instance goes before home_, because its user folder lies inside that folder. delete does
    // nothing on a null pointer, so a start that stopped halfway can still be torn down.
    static void TearDownTestSuite() {
        delete api_;
        delete home_;
    }
    // Brings the shared folders back to one known state before each test: no store,
    // docs/report.txt, .ssh/id_rsa and the link to-vrk. The user folder with its device.priv
    // stays, as the running process uses it.
    void SetUp() override {
        suite_start_.check();
        // A fatal failure or a skip inside check() ends only check(), so it is asked for here;
        // going on could dereference an api_ that was never set.
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_NE(api_->port(), 0) << "vrk-api did not start; its last lines:\n"
                                   << vrk::test::last_lines(api_->output());
        // The suite rests on this: uf() names the user folder by one path part, which is a right
        // relPath below a type bound to home() only while the user folder is its direct child.
        ASSERT_EQ(user().parent_path(), home());
        ASSERT_TRUE(fs::exists(user() / "device.priv"));
        fs::remove(user() / "file-exchange.json");
        // remove_all deletes a symlink itself and not what it points to, so clearing away to-vrk
        // from the test before leaves the user folder whole.
        for (const auto& entry : fs::directory_iterator(home()))
            if (entry.path() != user()) fs::remove_all(entry.path());
        fs::create_directories(home() / "docs");
        write_text(home() / "docs" / "report.txt", "report");
        fs::create_directories(home() / ".ssh");
        // The third test looks for this very text in the answers and in the log, so the two must
        // be changed together.
        write_text(home() / ".ssh" / "id_rsa", "SSH PRIVATE KEY");
        // A link inside the home folder that resolves into the user folder.
        fs::create_directory_symlink(user().filename(), home() / "to-vrk");
    }
    // Both folders are made canonical, so comparing them holds even when the temporary folder is
    // itself reached through a link.
    static fs::path home() { return fs::canonical(home_->path()); }
    static fs::path user() { return fs::canonical(api_->folder()); }
    static std::string uf() { return user().filename().string(); }
    static HttpAnswer call(const std::string& route, const json& body) {
        return api_->post(kF + route, body, from_origin());
    }
    // A route's body, without its entity ("e"), that is refused.
    struct Refused {
        const char* route;
        json body;
    };
    // Each answers 400 106997 "Invalid Input".
    static void expect_refused(const std::vector<Refused>& cases) {
        // A case's body is copied before the entity is added, since the cases are const. The
        // answer is compared as a whole, so one that also told whether the path exists, or why it
        // is refused, would fail.
        for (const auto& c : cases) {
            json body = c.body;
            body["entity"] = "e";
            SCOPED_TRACE(std::string(c.route) + " " + body.dump());
            const auto answer = call(c.route, body);
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(answer.body, kInvalidInput);
        }
    }
    // Binds a folder as a page would, by its whole path as the one element of initPath. A failed
    // ASSERT leaves only this helper and not the test that called it, so the steps after it still
    // run.
    static void bind(const std::string& type, const fs::path& folder) {
        const auto answer = call("create-type", {{"entity", "e"}, {"type", type}, {"initPath", {folder.string()}}});
        ASSERT_EQ(answer.status, 200) << type << ": " << answer.body;
    }
    // A form with one file part "a.txt" holding "content".
    static HttpAnswer download(const std::vector<std::pair<std::string, std::string>>& texts) {
        // Builds the multipart body by hand: the text parts in the order given, then the file,
        // then the closing "--XyZ--". Names and values go in unescaped, so they must hold no
        // quote, line break or boundary.
        std::string body;
        for (const auto& [name, value] : texts)
            body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\ncontent\r\n--XyZ--\r\n";
        // The boundary named in the header must be the one written into the body. The route stores
        // the sent file below the type's folder: relPath "in" leaves "in/a.txt" there, as the
        // first test checks.
        return api_->request("POST", kF + "download", body,
                             {.headers = {{"Origin", kOrigin}, {"Content-Type", "multipart/form-data; boundary=XyZ"}}});
    }
    // Every name below the home folder but inside the user folder (vrk-api and
    // the simulator write there themselves), links not followed.
    static std::set<std::string> home_tree() {
        // An entry is a name, a space and, for a regular file, its content, for example
        // "docs/report.txt report". A file overwritten under its old name therefore changes the
        // set just as a new or lost one does.
        std::set<std::string> names;
        for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator(); ++it) {
            // Calls off the descent that the loop's next ++ would make; the folder's own entry is
            // still recorded below.
            if (it->path() == user()) it.disable_recursion_pending();
            names.insert(fs::relative(it->path(), home()).string() + " " +
                         (it->is_regular_file() ? read_text(it->path()) : ""));
        }
        return names;
    }
    // What SetUpTestSuite reported: it fails each test (support/suite_start.hpp).
    static inline vrk::test::SuiteStart suite_start_;
    static inline TempDir* home_ = nullptr;
    static inline ApiInstance* api_ = nullptr;
};

// (bound folder, route, path) -> answer: every route that names a path.
TEST_F(FilexReach, NoRouteReachesTheUserFolderTheKernelsTreesOrHiddenNames) {
    // These bindings succeed although closed trees lie below two of them: binding looks at the
    // bound folder itself, and a path below it is judged when a route names it. "docs" holds
    // nothing closed and serves as the open end of copies and moves.
    bind("home", home());
    bind("docs", home() / "docs");
    bind("root", "/");
    // Taken after the bindings, which write the store, and before the first refused request. The
    // key is read apart, because home_tree does not enter the user folder.
    const auto store_before = read_text(user() / "file-exchange.json");
    const auto home_before = home_tree();
    const auto key_before = read_text(user() / "device.priv");
    std::vector<std::string> root_to_user;  // the user folder named below "/"
    // relative_path drops the leading "/", and each part becomes one element of relPath:
    // "/tmp/h/u" gives "tmp", "h", "u".
    for (const auto& part : user().relative_path()) root_to_user.push_back(part.string());

    // Copies and moves close one end at a time: a closed target gets docs/report.txt, which
    // exists, as its source, and a closed source gets docs as its target. The refusal can thus be
    // due only to the closed end. Some rows put the way there into fileName ("to-vrk/device.priv")
    // instead of relPath.
    const std::vector<Refused> refused = {
        // Binding a folder inside a closed tree, or naming a hidden one.
        {"create-type", {{"type", "n"}, {"initPath", {user().string()}}}},
        {"create-type", {{"type", "n"}, {"initPath", {(home() / "to-vrk").string()}}}},
        {"create-type", {{"type", "n"}, {"initPath", {"/proc"}}}},
        {"create-type", {{"type", "n"}, {"initPath", {"/proc", "self"}}}},
        {"create-type", {{"type", "n"}, {"initPath", {"/sys"}}}},
        {"create-type", {{"type", "n"}, {"initPath", {"/dev"}}}},
        {"create-type", {{"type", "n"}, {"initPath", {(home() / ".ssh").string()}}}},
        {"create-type", {{"type", "n"}, {"initPath", {home().string(), ".ssh"}}}},
        {"create-type", {{"type", "n"}, {"initPath", {home().string(), "docs", "..", ".ssh"}}}},
        {"create-type-dirs", {{"type", "n"}, {"initPath", {user().string()}}, {"relPath", {"made"}}}},
        {"create-type-dirs", {{"type", "n"}, {"initPath", {home().string()}}, {"relPath", {".ssh"}}}},
        // Through a type bound to the home folder.
        {"exist-file", {{"type", "home"}, {"relPath", {uf(), "device.priv"}}}},
        {"exist-file", {{"type", "home"}, {"relPath", {".ssh", "id_rsa"}}}},
        {"get-access-mode", {{"type", "home"}, {"relPath", {uf()}}}},
        {"get-access-mode", {{"type", "home"}, {"relPath", {"to-vrk"}}}},
        {"get-access-mode", {{"type", "home"}, {"relPath", {".ssh"}}}},
        {"create-dir", {{"type", "home"}, {"relPath", {uf(), "made"}}, {"recursive", true}}},
        {"create-dir", {{"type", "home"}, {"relPath", {".made"}}, {"recursive", true}}},
        {"copy-file",
         {{"fromType", "home"}, {"toType", "docs"}, {"fromRelPath", {uf()}}, {"fileName", "device.priv"},
          {"newFileName", "k"}}},
        {"copy-file",
         {{"fromType", "home"}, {"toType", "docs"}, {"fileName", "to-vrk/device.priv"}, {"newFileName", "k"}}},
        {"copy-file",
         {{"fromType", "home"}, {"toType", "docs"}, {"fromRelPath", {".ssh"}}, {"fileName", "id_rsa"},
          {"newFileName", "k"}}},
        {"copy-file",
         {{"fromType", "docs"}, {"toType", "home"}, {"toRelPath", {uf()}}, {"fileName", "report.txt"},
          {"newFileName", "r"}}},
        {"copy-file",
         {{"fromType", "docs"}, {"toType", "docs"}, {"fileName", "report.txt"}, {"newFileName", ".r"}}},
        {"move-file", {{"fromType", "home"}, {"toType", "docs"}, {"fromRelPath", {uf()}}, {"fileName", "device.priv"}}},
        {"move-file", {{"fromType", "home"}, {"toType", "docs"}, {"fileName", uf()}}},
        {"move-file", {{"fromType", "docs"}, {"toType", "home"}, {"toRelPath", {uf()}}, {"fileName", "report.txt"}}},
        {"rename-file", {{"type", "home"}, {"relPath", {uf()}}, {"fileName", "device.priv"}, {"newFileName", "d"}}},
        {"rename-file", {{"type", "home"}, {"fileName", uf()}, {"newFileName", "moved"}}},
        {"rename-file", {{"type", "docs"}, {"fileName", "report.txt"}, {"newFileName", ".hidden"}}},
        {"list-type-content", {{"type", "home"}, {"relPath", {uf()}}}},
        {"list-type-content", {{"type", "home"}, {"relPath", {".ssh"}}}},
        {"get-file-info", {{"type", "home"}, {"relPath", {uf()}}, {"fileName", "device.priv"}}},
        {"get-file-info", {{"type", "home"}, {"fileName", ".ssh/id_rsa"}}},
        {"upload", {{"type", "home"}, {"relPath", {uf()}}, {"fileName", "device.priv"}}},
        {"upload", {{"type", "home"}, {"fileName", "to-vrk/device.priv"}}},
        {"upload", {{"type", "home"}, {"relPath", {".ssh"}}, {"fileName", "id_rsa"}}},
        // Through a type bound to "/".
        {"upload", {{"type", "root"}, {"relPath", {"proc", "self"}}, {"fileName", "environ"}}},
        {"upload", {{"type", "root"}, {"relPath", root_to_user}, {"fileName", "device.priv"}}},
        {"copy-file",
         {{"fromType", "root"}, {"toType", "docs"}, {"fromRelPath", {"proc", "self"}}, {"fileName", "environ"},
          {"newFileName", "env"}}},
        {"get-file-info", {{"type", "root"}, {"relPath", {"proc", "self"}}, {"fileName", "environ"}}},
        {"exist-file", {{"type", "root"}, {"relPath", {"dev", "null"}}}},
        {"list-type-content", {{"type", "root"}, {"relPath", {"sys"}}}},
        {"create-dir", {{"type", "root"}, {"relPath", {"dev", "made"}}, {"recursive", true}}},
    };
    expect_refused(refused);
    // Form fields are texts, so relPath is one string here and not a list. Only the row with
    // fileName gives the stored file a name of its own; the others would leave "a.txt" in the
    // folder.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> form;
    } refused_downloads[] = {
        {"into the user folder", {{"entity", "e"}, {"type", "home"}, {"relPath", uf()}}},
        {"into a link to it", {{"entity", "e"}, {"type", "home"}, {"relPath", "to-vrk"}}},
        {"into a hidden folder", {{"entity", "e"}, {"type", "home"}, {"relPath", ".ssh"}}},
        {"as a hidden file", {{"entity", "e"}, {"type", "home"}, {"fileName", ".bashrc"}}},
        {"into /dev", {{"entity", "e"}, {"type", "root"}, {"relPath", "dev"}}},
    };
    for (const auto& c : refused_downloads) {
        SCOPED_TRACE(c.name);
        const auto answer = download(c.form);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, kInvalidInput);
    }
    // The refused requests are judged together: no type "n" was stored, and no "k", ".r", ".made"
    // or "moved" appeared in the home folder.
    EXPECT_EQ(read_text(user() / "file-exchange.json"), store_before);
    EXPECT_EQ(home_tree(), home_before);
    EXPECT_EQ(read_text(user() / "device.priv"), key_before);
    // The names that create-dir, copy-file and the download would have left in the user folder,
    // which home_tree does not look into.
    EXPECT_FALSE(fs::exists(user() / "made"));
    EXPECT_FALSE(fs::exists(user() / "r"));
    EXPECT_FALSE(fs::exists(user() / "a.txt"));

    // What stays in reach answers as before.
    EXPECT_EQ(api_->data_of(call("get-access-mode", {{"entity", "e"}, {"type", "home"}, {"relPath", {"docs"}}})), "drw");
    EXPECT_EQ(api_->data_of(call("copy-file", {{"entity", "e"}, {"fromType", "docs"}, {"toType", "home"},
                                               {"fileName", "report.txt"}, {"newFileName", "copy.txt"}}))["size"],
              6);
    // Nothing made the folder "in" before: a download makes the missing folder of its relPath.
    EXPECT_EQ(download({{"entity", "e"}, {"type", "home"}, {"relPath", "in"}}).status, 200);
    EXPECT_EQ(read_text(home() / "in" / "a.txt"), "content");

    // Listings leave out what is out of reach.
    auto names_of = [](const json& data) {
        std::set<std::string> names;
        for (const auto& f : data["files"]) names.insert(f["name"].get<std::string>());
        return names;
    };
    // The exact set proves absence too: .ssh, the user folder and the link to-vrk exist in the
    // home folder and are not named.
    EXPECT_EQ(names_of(api_->data_of(call("list-type-content", {{"entity", "e"}, {"type", "home"}}))),
              (std::set<std::string>{"docs", "copy.txt", "in"}));
    const auto root = names_of(api_->data_of(call("list-type-content", {{"entity", "e"}, {"type", "root"}})));
    // Without this the loop below would pass on an empty listing.
    EXPECT_FALSE(root.empty());
    for (const char* closed : {"proc", "sys", "dev"}) EXPECT_EQ(root.count(closed), 0u) << closed;
    // Covers the content of the entity's three types at once. The kernel's trees are compared by
    // path, since a folder called "dev" elsewhere would be no breach.
    const json content = api_->data_of(call("list-content", {{"entity", "e"}}));
    for (const auto& f : content["files"]) {
        const auto name = f["name"].get<std::string>();
        EXPECT_NE(name, uf());
        EXPECT_NE(name, ".ssh");
        for (const char* closed : {"/proc", "/sys", "/dev"}) EXPECT_NE(f["path"], closed);
    }
}

// A type stored before the rule whose folder lies in a closed tree is kept,
// answers as refused, and can still be deleted.
TEST_F(FilexReach, AStoredTypeInAClosedTreeAnswersAsRefusedUntilDeleted) {
    // Written straight into the store, because create-type refuses both folders and so cannot
    // bring this state about.
    const json stored = {{"entities",
                          {{{"appId", kOrigin},
                            {"entity", "e"},
                            {"types", {{{"type", "user"}, {"path", user().string()}},
                                       {{"type", "proc"}, {"path", "/proc"}}}}}}}};
    write_text(user() / "file-exchange.json", stored.dump());
    const std::vector<Refused> refused = {
        {"list-type", {{"type", "user"}}},
        {"get-access-mode", {{"type", "user"}}},
        {"exist-file", {{"type", "user"}, {"relPath", {"device.priv"}}}},
        {"list-type-content", {{"type", "user"}}},
        {"get-file-info", {{"type", "user"}, {"fileName", "device.priv"}}},
        {"upload", {{"type", "user"}, {"fileName", "device.priv"}}},
        {"upload", {{"type", "proc"}, {"relPath", {"self"}}, {"fileName", "environ"}}},
        {"create-dir", {{"type", "user"}, {"relPath", {"made"}}, {"recursive", true}}},
        {"rename-file", {{"type", "user"}, {"fileName", "device.priv"}, {"newFileName", "d"}}},
    };
    expect_refused(refused);
    EXPECT_EQ(download({{"entity", "e"}, {"type", "user"}}).body, kInvalidInput);
    EXPECT_FALSE(fs::exists(user() / "a.txt"));
    EXPECT_FALSE(fs::exists(user() / "made"));
    // Listed without being examined; nothing of them in list-content.
    const auto types = api_->data_of(call("list-types", {{"entity", "e"}}))["types"];
    // Unlike list-type, the plural route still names both types, so a page can learn what there is
    // to delete. ASSERT, because the loop would pass on an empty list.
    ASSERT_EQ(types.size(), 2u);
    for (const auto& type : types) {
        EXPECT_EQ(type["access"], "");
        EXPECT_EQ(type["status"], "UNMAPPED");
    }
    EXPECT_EQ(api_->data_of(call("list-content", {{"entity", "e"}}))["total"], 0);
    // nlohmann::json sorts its keys, so this text has "path" before "type", while vrk-api writes
    // "type" first. Even a rewrite with the same content would therefore show here.
    EXPECT_EQ(read_text(user() / "file-exchange.json"), stored.dump());
    // Deleting them works.
    EXPECT_EQ(api_->data_of(call("delete-type", {{"entity", "e"}, {"type", "user"}})), true);
    EXPECT_EQ(api_->data_of(call("delete-type", {{"entity", "e"}, {"type", "proc"}})), true);
    // The entity's record goes with its last type, and the store stays as a file with an empty
    // list.
    EXPECT_EQ(read_text(user() / "file-exchange.json"), R"({"entities":[]})");
}

// The file half of the attack a page of an allowed origin tried: every read
// of a secret is refused, and no answer carries one.
TEST_F(FilexReach, TheAttackChainReadsNoSecret) {
    write_text(user() / "file-exchange.json",
               json{{"entities",
                     {{{"appId", kOrigin},
                       {"entity", "e"},
                       {"types", {{{"type", "old-user"}, {"path", user().string()}},
                                  {{"type", "old-proc"}, {"path", "/proc"}}}}}}}}
                   .dump());
    const auto key = read_text(user() / "device.priv");
    const std::string ssh_key = "SSH PRIVATE KEY";
    // Collected first and checked in one loop, whose trace gives the index: 0 is the refused
    // create-type of the user folder, 5 the copy out of /proc/self, 8 the last upload of id_rsa.
    std::vector<HttpAnswer> answers;
    // The user folder: bound directly (refused), stored before the rule, and through a type bound above it.
    answers.push_back(call("create-type", {{"entity", "e"}, {"type", "user"}, {"initPath", {user().string()}}}));
    answers.push_back(call("upload", {{"entity", "e"}, {"type", "old-user"}, {"fileName", "device.priv"}}));
    bind("home", home());
    answers.push_back(
        call("upload", {{"entity", "e"}, {"type", "home"}, {"relPath", {uf()}}, {"fileName", "device.priv"}}));
    // vrk-api's environment: a type bound to /proc (refused, and stored before), and through "/".
    answers.push_back(call("create-type", {{"entity", "e"}, {"type", "proc"}, {"initPath", {"/proc/self"}}}));
    answers.push_back(call("upload", {{"entity", "e"}, {"type", "old-proc"}, {"relPath", {"self"}}, {"fileName", "environ"}}));
    bind("root", "/");
    bind("docs", home() / "docs");
    answers.push_back(call("copy-file", {{"entity", "e"}, {"fromType", "root"}, {"toType", "docs"},
                                         {"fromRelPath", {"proc", "self"}}, {"fileName", "environ"},
                                         {"newFileName", "environ"}}));
    answers.push_back(
        call("upload", {{"entity", "e"}, {"type", "root"}, {"relPath", {"proc", "self"}}, {"fileName", "environ"}}));
    // The SSH key under a type bound to the home folder.
    answers.push_back(call("upload", {{"entity", "e"}, {"type", "home"}, {"relPath", {".ssh"}}, {"fileName", "id_rsa"}}));
    answers.push_back(call("upload", {{"entity", "e"}, {"type", "home"}, {"fileName", ".ssh/id_rsa"}}));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(answers[i].status, 400);
        EXPECT_EQ(answers[i].body, kInvalidInput);
        EXPECT_EQ(answers[i].body.find(ssh_key), std::string::npos);
        EXPECT_EQ(answers[i].body.find("PRIVATE"), std::string::npos);
    }
    // A copy that got through would have put the environment where a plain upload from docs could
    // fetch it.
    EXPECT_FALSE(fs::exists(home() / "docs" / "environ"));
    EXPECT_EQ(read_text(user() / "device.priv"), key);
    // The log holds no secret either.
    EXPECT_EQ(api_->output().find(ssh_key), std::string::npos);
}

}  // namespace
}  // namespace vrk::test
