// The places file exchange reaches are judged on what the kernel opened, not
// on the text that names them: a stored folder, a link, another mount of a
// closed tree or a closed file system is refused like the spelling it stands
// for; and no route writes where a PKCS#11 library may be loaded from.
//
// vrk-api runs in a mount namespace of its own (unshare -m), where /dev is
// bound again below the home folder, a second procfs is mounted there, and
// other views of folders are bound below it (a root-only folder, a subfolder
// of the user folder, of the runtime folder and of a trusted folder), and
// below "mounts" a bind mount of the home folder's ".ssh", overlays whose
// layers are ".ssh", the user folder, plain folders or a root-only folder,
// overlays whose layer was a bind mount of ".ssh", of the user folder or of a
// trusted folder, unmounted once the overlay stood, and a view of a folder
// above a trusted one; the mounts end with it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "support/api_with_simulator.hpp"
#include "support/file_exchange_routes.hpp"
#include "support/root_only_folder.hpp"
#include "support/users_folder.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace filex;
using filex::kInvalidInput;  // not the ApiError of that name


// Every name below a folder with its content, links not followed, `skipped`
// left out (the test's namespace has no mounts below the home folder: what
// vrk-api mounts there is its own).
std::set<std::string> tree_of(const fs::path& folder, const fs::path& skipped = {}) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        names.insert(fs::relative(it->path(), folder).string() + " " +
                     (it->is_regular_file() && !it->is_symlink() ? read_text(it->path()) : ""));
    }
    return names;
}

// Whether the PKCS#11 library rule passes `folder` as a root folder: it and
// every folder above it root's and writable by nobody else.
bool root_alone_changes(const fs::path& folder) {
    for (fs::path at = fs::canonical(folder);; at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (at == at.root_path()) return true;
    }
}

// The names of the entries directly inside a folder.
std::set<std::string> names_of(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

class FilexPlace : public testing::Test {
protected:
    static void SetUpTestSuite() { suite_start_.run(start_shared); }
    static void start_shared() {
        if (::geteuid() != 0) return;  // mounts need root; each test skips then
        home_ = new TempDir();
        hand_to_user(home_->path());
        // root's alone all the way up, even for a clone below /tmp
        libraries_ = root_only_folder().empty() ? new TempDir() : new TempDir(root_only_folder());
        scripts_ = new TempDir();
        const fs::path home = fs::canonical(home_->path());
        for (const char* folder : {"docs", ".ssh", "dev-again", "proc-again", "run/containers", "pk/sub", "linked",
                                   "lib-view", "user-view", "run-view", "pk-view", "vgood/a/pk", "vgood/a/work",
                                   "plain/sub", "bound", "movable/inner", "mounts/keys", "mounts/ov-ssh",
                                   "mounts/ov-user", "mounts/ov-plain", "mounts/ov-root", "mounts/bound-view",
                                   "mounts/vgood-view", "mounts/ov-gone-ssh", "mounts/ov-gone-user",
                                   "mounts/ov-gone-pk", "made"})
            fs::create_directories(home / folder);
        for (const char* layer : {"up-ssh", "work-ssh", "up-user", "work-user", "up-plain", "work-plain", "gone-ssh",
                                  "up-gone-ssh", "work-gone-ssh", "gone-user", "up-gone-user", "work-gone-user",
                                  "gone-pk"})
            fs::create_directories(home / "layers" / layer);
        for (const char* layer : {"upper", "work"}) fs::create_directories(libraries() / layer);
        write_text(home / "plain" / "plain.txt", "plain");
        write_text(home / "plain" / "sub" / "deep.txt", "deep");
        write_text(home / "bound" / "bound.txt", "bound");
        const fs::path wrapper = scripts_->path() / "in-namespace";
        const fs::path inside = scripts_->path() / "inside";
        // The real program, in a namespace whose mounts are its own; its user
        // folder is the argument after "-U".
        const auto at = [&home](const char* name) { return quoted((home / name).string()); };
        write_text(inside, "set -e\n[ \"$1\" = -U ]\nmount --rbind /dev " + at("dev-again") +
                               "\nmount -t proc proc " + at("proc-again") + "\nmount --bind " +
                               quoted(libraries().string()) + " " + at("lib-view") +
                               "\nmkdir -p \"$2/inner\"\nmount --bind \"$2/inner\" " + at("user-view") +
                               "\nmount --bind " + at("run/containers") + " " + at("run-view") + "\nmount --bind " +
                               at("pk/sub") + " " + at("pk-view") + "\n" + layered_mounts(home) + "exec " +
                               quoted(api_program().string()) + " \"$@\"\n");
        write_text(wrapper, "#!/bin/sh\nexec unshare -m --propagation private /bin/sh " + quoted(inside.string()) +
                                " \"$@\"\n");
        fs::permissions(wrapper, fs::perms::owner_all);
        ApiOptions options{.args = {"--cors", base64::encode(kOrigin), "--pkcs11.trusted-folder", (home / "pk").string(),
                                    "--pkcs11.trusted-folder", (home / "vgood" / "a" / "pk").string()},
                           .env = {{"XDG_RUNTIME_DIR", (home / "run").string()}}};
        // The user folder inside the home folder, vrk-api through the wrapper.
        const auto saved = [](const char* name) {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        };
        const auto tmp = saved("VRK_TEST_TMP");
        const auto program = saved("VRK_TEST_API_PROGRAM");
        ::setenv("VRK_TEST_TMP", home_->path().c_str(), 1);
        ::setenv("VRK_TEST_API_PROGRAM", wrapper.c_str(), 1);
        api_ = new ApiInstance(options);
        const auto restore = [](const char* name, const std::optional<std::string>& value) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        };
        restore("VRK_TEST_TMP", tmp);
        restore("VRK_TEST_API_PROGRAM", program);
    }
    static void TearDownTestSuite() {
        delete api_;
        delete home_;
        delete libraries_;
        delete scripts_;
        api_ = nullptr;
    }
    void SetUp() override {
        suite_start_.check();
        if (HasFatalFailure() || IsSkipped()) return;
        if (api_ == nullptr) GTEST_SKIP() << "the mounts of this suite need root";
        ASSERT_NE(api_->port(), 0) << "vrk-api did not start; its last lines:\n"
                                   << vrk::test::last_lines(api_->output());
        ASSERT_EQ(user().parent_path(), home());
        fs::remove(user() / "file-exchange.json");
        write_text(home() / "docs" / "report.txt", "report");
        write_text(home() / ".ssh" / "id_rsa", "SSH PRIVATE KEY");
        write_text(home() / "run" / "containers" / "auth.json", "REGISTRY TOKEN");
        write_text(home() / "pk" / "sub" / "libtoken.so", "TRUSTED LIBRARY");
        write_text(user() / "inner" / "secret.txt", "USER FOLDER SECRET");
        fs::remove(home() / "keys");
        fs::create_directory_symlink(".ssh", home() / "keys");  // made by the user
    }

    // The mounts below "mounts" (the user folder is "$2" in the script). An
    // overlay the kernel refuses here (an upper layer on a file system it
    // cannot use) is left out, and "made" says which were made.
    static std::string layered_mounts(const fs::path& home) {
        const auto at = [&home](const std::string& name) { return (home / name).string(); };
        const auto overlay = [&](const std::string& lower, const std::string& upper, const std::string& work,
                                 const std::string& point) {
            return "mount -t overlay overlay -o \"lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work +
                   "\" " + quoted(at(point)) + " && : > " + quoted(at("made/" + fs::path(point).filename().string())) +
                   " || true\n";
        };
        return "mount --bind " + quoted(at(".ssh")) + " " + quoted(at("mounts/keys")) + "\n" +
               overlay(at(".ssh"), at("layers/up-ssh"), at("layers/work-ssh"), "mounts/ov-ssh") +
               overlay("$2", at("layers/up-user"), at("layers/work-user"), "mounts/ov-user") +
               overlay(at("plain"), at("layers/up-plain"), at("layers/work-plain"), "mounts/ov-plain") +
               overlay(at("plain"), (libraries() / "upper").string(), (libraries() / "work").string(),
                       "mounts/ov-root") +
               // A layer that was a bind mount, unmounted once the overlay stands:
               // mountinfo still names the empty folder left at its path.
               "mount --bind " + quoted(at(".ssh")) + " " + quoted(at("layers/gone-ssh")) + "\n" +
               overlay(at("layers/gone-ssh"), at("layers/up-gone-ssh"), at("layers/work-gone-ssh"),
                       "mounts/ov-gone-ssh") +
               "umount " + quoted(at("layers/gone-ssh")) + "\n" +
               "mount --bind \"$2\" " + quoted(at("layers/gone-user")) + "\n" +
               overlay(at("layers/gone-user"), at("layers/up-gone-user"), at("layers/work-gone-user"),
                       "mounts/ov-gone-user") +
               "umount " + quoted(at("layers/gone-user")) + "\n" +
               // Its upper layer a trusted folder (the work folder beside it, on
               // the same mount): a write would land there.
               "mount --bind " + quoted(at("vgood/a")) + " " + quoted(at("layers/gone-pk")) + "\n" +
               overlay(at("plain"), at("layers/gone-pk/pk"), at("layers/gone-pk/work"), "mounts/ov-gone-pk") +
               "umount " + quoted(at("layers/gone-pk")) + "\n" +
               "mount --bind " + quoted(at("bound")) + " " + quoted(at("mounts/bound-view")) + "\n" +
               "mount --bind " + quoted(at("vgood")) + " " + quoted(at("mounts/vgood-view")) + "\n";
    }

    static fs::path home() { return fs::canonical(home_->path()); }
    // Whether the overlay at "mounts/<point>" was made in vrk-api's namespace.
    static bool made(const std::string& point) { return fs::exists(home() / "made" / point); }
    static fs::path user() { return fs::canonical(api_->folder()); }
    static fs::path libraries() { return fs::canonical(libraries_->path()); }
    static HttpAnswer call(const std::string& route, const json& body) {
        return api_->post(kF + route, body, {.headers = {{"Origin", kOrigin}}});
    }
    static void bind(const std::string& type, const fs::path& folder) {
        const auto answer = call("create-type", {{"entity", "e"}, {"type", type}, {"initPath", {folder.string()}}});
        ASSERT_EQ(answer.status, 200) << type << ": " << answer.body;
    }
    // Types as an older store, a hand edit or an earlier version left them.
    static void store(const std::vector<std::pair<std::string, std::string>>& types) {
        json list = json::array();
        for (const auto& [type, path] : types) list.push_back({{"type", type}, {"path", path}});
        write_text(user() / "file-exchange.json",
                   json{{"entities", {{{"appId", kOrigin}, {"entity", "e"}, {"types", list}}}}}.dump());
    }
    static HttpAnswer download(const Form& texts, const std::string& content = "planted") {
        return filex::download(*api_, texts, content);
    }
    static void expect_refused(const std::vector<Refused>& cases) { filex::expect_refused(*api_, cases); }
    static void expect_refused_downloads(const std::vector<Form>& forms) {
        filex::expect_refused_downloads(*api_, forms);
    }
    // Every use of a stored type, each refused.
    static std::vector<Refused> every_use(const std::string& type, const std::string& file) {
        return {
            {"list-type", {{"type", type}}},
            {"get-access-mode", {{"type", type}}},
            {"exist-file", {{"type", type}, {"relPath", {file}}}},
            {"list-type-content", {{"type", type}}},
            {"get-file-info", {{"type", type}, {"fileName", file}}},
            {"upload", {{"type", type}, {"fileName", file}}},
            {"create-dir", {{"type", type}, {"relPath", {"made"}}, {"recursive", true}}},
            {"rename-file", {{"type", type}, {"fileName", file}, {"newFileName", "moved"}}},
            {"copy-file", {{"fromType", type}, {"toType", "docs"}, {"fileName", file}, {"newFileName", "copied"}}},
            {"copy-file", {{"fromType", "docs"}, {"toType", type}, {"fileName", "report.txt"}, {"newFileName", file}}},
            {"move-file", {{"fromType", "docs"}, {"toType", type}, {"fileName", "report.txt"}}},
        };
    }
    // A folder below "mounts" and a file in it.
    struct Beneath {
        std::string folder;
        std::string file;
    };
    // With "docs" and "mounts" bound: each folder refused as a type, every
    // read and write of it or its file through "mounts" refused, and, stored
    // as a type all the same (the store then holds "docs" and those types
    // alone), every use of that type refused.
    static void expect_refused_beneath_mounts(const std::vector<Beneath>& mounts) {
        std::vector<Refused> refused;
        std::vector<Form> downloads;
        std::vector<std::pair<std::string, std::string>> stored{{"docs", (home() / "docs").string()}};
        for (const auto& [folder, file] : mounts) {
            const json rel = json::array({folder});
            const std::string path = (home() / "mounts" / folder).string();
            refused.push_back({"create-type", {{"type", "m"}, {"initPath", {path}}}});
            refused.push_back({"create-type-dirs", {{"type", "m"}, {"initPath", {path}}, {"relPath", {"x"}}}});
            refused.push_back({"upload", {{"type", "mounts"}, {"relPath", rel}, {"fileName", file}}});
            refused.push_back({"upload", {{"type", "mounts"}, {"fileName", folder + "/" + file}}});
            refused.push_back({"get-file-info", {{"type", "mounts"}, {"relPath", rel}, {"fileName", file}}});
            refused.push_back({"list-type-content", {{"type", "mounts"}, {"relPath", rel}}});
            refused.push_back({"copy-file", {{"fromType", "mounts"}, {"toType", "docs"}, {"fromRelPath", rel},
                                             {"fileName", file}, {"newFileName", "k"}}});
            refused.push_back({"copy-file", {{"fromType", "docs"}, {"toType", "mounts"}, {"toRelPath", rel},
                                             {"fileName", "report.txt"}, {"newFileName", "authorized_keys"}}});
            refused.push_back({"create-dir", {{"type", "mounts"}, {"relPath", {folder, "made"}}, {"recursive", true}}});
            downloads.push_back(
                {{"entity", "e"}, {"type", "mounts"}, {"relPath", folder}, {"fileName", "authorized_keys"}});
            if (stored.back().first != folder) stored.emplace_back(folder, path);
        }
        expect_refused(refused);
        expect_refused_downloads(downloads);
        store(stored);
        for (const auto& [folder, file] : mounts) expect_refused(every_use(folder, file));
    }
    static std::set<std::string> mapped_types() {
        std::set<std::string> mapped;
        const json types = api_->data_of(call("list-types", {{"entity", "e"}}))["types"];
        for (const auto& type : types)
            if (type["status"] == "MAPPED") mapped.insert(type["type"].get<std::string>());
        return mapped;
    }

    // What SetUpTestSuite reported: it fails each test (support/suite_start.hpp).
    static inline vrk::test::SuiteStart suite_start_;
    static inline TempDir* home_ = nullptr;
    static inline TempDir* libraries_ = nullptr;
    static inline TempDir* scripts_ = nullptr;
    static inline ApiInstance* api_ = nullptr;
};

// A hidden folder reached through a stored type or a link the user made.
TEST_F(FilexPlace, HiddenFoldersByAStoredTypeOrALink) {
    store({{"docs", (home() / "docs").string()},
           {"ssh", (home() / ".ssh").string()},
           {"around", (home() / "docs" / ".." / ".ssh").string()},
           {"keys", (home() / "keys").string()}});
    const auto before = tree_of(home(), user());
    for (const char* type : {"ssh", "around", "keys"}) expect_refused(every_use(type, "id_rsa"));
    expect_refused_downloads({{{"entity", "e"}, {"type", "ssh"}, {"fileName", "authorized_keys"}},
                              {{"entity", "e"}, {"type", "around"}, {"fileName", "authorized_keys"}},
                              {{"entity", "e"}, {"type", "keys"}, {"fileName", "authorized_keys"}}});
    EXPECT_EQ(mapped_types(), (std::set<std::string>{"docs"}));

    // Through the link, below a type bound to the home folder; and bound itself.
    bind("home", home());
    expect_refused({
        {"upload", {{"type", "home"}, {"relPath", {"keys"}}, {"fileName", "id_rsa"}}},
        {"upload", {{"type", "home"}, {"fileName", "keys/id_rsa"}}},
        {"get-file-info", {{"type", "home"}, {"relPath", {"keys"}}, {"fileName", "id_rsa"}}},
        {"list-type-content", {{"type", "home"}, {"relPath", {"keys"}}}},
        {"copy-file", {{"fromType", "home"}, {"toType", "docs"}, {"fromRelPath", {"keys"}}, {"fileName", "id_rsa"},
                       {"newFileName", "k"}}},
        {"create-type", {{"type", "linked"}, {"initPath", {(home() / "keys").string()}}}},
        {"create-type-dirs", {{"type", "linked"}, {"initPath", {(home() / "keys").string()}}, {"relPath", {"x"}}}},
    });
    expect_refused_downloads({{{"entity", "e"}, {"type", "home"}, {"relPath", "keys"}, {"fileName", "authorized_keys"}}});
    EXPECT_EQ(tree_of(home(), user()), before);
    // The link is left out of the home folder's listing.
    const json listed = api_->data_of(call("list-type-content", {{"entity", "e"}, {"type", "home"}}))["files"];
    ASSERT_FALSE(listed.empty());
    for (const auto& f : listed) EXPECT_NE(f["name"], "keys");
    // Deleting the stored types works.
    for (const char* type : {"ssh", "around", "keys"})
        EXPECT_EQ(api_->data_of(call("delete-type", {{"entity", "e"}, {"type", type}})), true) << type;
    EXPECT_EQ(mapped_types(), (std::set<std::string>{"docs", "home"}));
}

// Closed trees found by identity and kind: /dev bound again, a second procfs,
// the XDG runtime folder, a trusted library folder.
TEST_F(FilexPlace, ClosedTreesByIdentityAndKind) {
    bind("docs", home() / "docs");
    bind("home", home());
    const auto shm_before = tree_of("/dev/shm");
    const auto home_before = tree_of(home(), user());
    expect_refused({
        {"create-type", {{"type", "shm"}, {"initPath", {(home() / "dev-again" / "shm").string()}}}},
        {"create-type", {{"type", "dev"}, {"initPath", {(home() / "dev-again").string()}}}},
        {"create-type", {{"type", "proc"}, {"initPath", {(home() / "proc-again").string()}}}},
        {"create-type", {{"type", "proc"}, {"initPath", {(home() / "proc-again" / "self").string()}}}},
        {"create-type", {{"type", "run"}, {"initPath", {(home() / "run").string()}}}},
        {"create-type", {{"type", "pk"}, {"initPath", {(home() / "pk").string()}}}},
        {"create-type-dirs", {{"type", "shm"}, {"initPath", {(home() / "dev-again" / "shm").string()}}, {"relPath", {"x"}}}},
        // Below a type bound above them.
        {"upload", {{"type", "home"}, {"relPath", {"run", "containers"}}, {"fileName", "auth.json"}}},
        {"upload", {{"type", "home"}, {"relPath", {"proc-again", "self"}}, {"fileName", "environ"}}},
        {"list-type-content", {{"type", "home"}, {"relPath", {"dev-again", "shm"}}}},
        {"create-dir", {{"type", "home"}, {"relPath", {"dev-again", "shm", "made"}}, {"recursive", true}}},
        {"copy-file", {{"fromType", "docs"}, {"toType", "home"}, {"toRelPath", {"dev-again", "shm"}},
                       {"fileName", "report.txt"}, {"newFileName", "r"}}},
        {"copy-file", {{"fromType", "docs"}, {"toType", "home"}, {"toRelPath", {"pk"}}, {"fileName", "report.txt"},
                       {"newFileName", "libtoken.so"}}},
    });
    expect_refused_downloads({{{"entity", "e"}, {"type", "home"}, {"relPath", "dev-again,shm"}},
                              {{"entity", "e"}, {"type", "home"}, {"relPath", "pk"}, {"fileName", "libtoken.so"}}});
    // Stored all the same: every use refused, listed UNMAPPED.
    store({{"docs", (home() / "docs").string()},
           {"shm", (home() / "dev-again" / "shm").string()},
           {"proc", (home() / "proc-again").string()},
           {"run", (home() / "run" / "containers").string()},
           {"pk", (home() / "pk").string()}});
    for (const char* type : {"shm", "run", "pk"}) expect_refused(every_use(type, "auth.json"));
    expect_refused(every_use("proc", "uptime"));
    expect_refused_downloads({{{"entity", "e"}, {"type", "shm"}, {"fileName", "planted"}},
                              {{"entity", "e"}, {"type", "pk"}, {"fileName", "libtoken.so"}}});
    EXPECT_EQ(mapped_types(), (std::set<std::string>{"docs"}));
    EXPECT_EQ(tree_of("/dev/shm"), shm_before);
    EXPECT_EQ(tree_of(home(), user()), home_before);
    EXPECT_EQ(api_->output().find("REGISTRY TOKEN"), std::string::npos);
}

// No route writes into a folder the PKCS#11 library rule would load from: a
// folder root alone may change all the way up. Reading it stays allowed.
TEST_F(FilexPlace, NothingIsWrittenWhereALibraryMayBeLoadedFrom) {
    if (!root_alone_changes(libraries())) GTEST_SKIP() << libraries() << " is not root's alone all the way up";
    fs::create_directories(libraries() / "lib");
    write_text(libraries() / "lib" / "present.so", "present");
    bind("docs", home() / "docs");
    bind("libs", libraries());
    const auto store_before = read_text(user() / "file-exchange.json");
    const auto before = tree_of(libraries());
    const auto docs_before = tree_of(home() / "docs");
    expect_refused({
        {"create-dir", {{"type", "libs"}, {"relPath", {"new"}}, {"recursive", true}}},
        {"create-dir", {{"type", "libs"}, {"relPath", {"new"}}, {"recursive", false}}},
        {"create-dir", {{"type", "libs"}, {"relPath", {"lib", "new"}}, {"recursive", true}}},
        {"copy-file", {{"fromType", "docs"}, {"toType", "libs"}, {"fileName", "report.txt"},
                       {"newFileName", "libtoken.so"}}},
        {"copy-file", {{"fromType", "docs"}, {"toType", "libs"}, {"toRelPath", {"lib"}}, {"fileName", "report.txt"},
                       {"newFileName", "present.so"}}},
        {"move-file", {{"fromType", "docs"}, {"toType", "libs"}, {"fileName", "report.txt"}}},
        {"rename-file", {{"type", "libs"}, {"relPath", {"lib"}}, {"fileName", "present.so"}, {"newFileName", "x.so"}}},
        {"create-type-dirs", {{"type", "more"}, {"initPath", {libraries().string()}}, {"relPath", {"new"}}}},
    });
    expect_refused_downloads({{{"entity", "e"}, {"type", "libs"}, {"fileName", "libtoken.so"}},
                              {{"entity", "e"}, {"type", "libs"}, {"relPath", "lib"}, {"fileName", "libtoken.so"}},
                              {{"entity", "e"}, {"type", "libs"}, {"relPath", "new"}, {"fileName", "libtoken.so"}}});
    EXPECT_EQ(tree_of(libraries()), before);
    EXPECT_EQ(tree_of(home() / "docs"), docs_before);
    EXPECT_EQ(read_text(user() / "file-exchange.json"), store_before);
    // Reading it answers as before.
    const auto present = call("upload", {{"entity", "e"}, {"type", "libs"}, {"relPath", {"lib"}}, {"fileName", "present.so"}});
    EXPECT_EQ(present.status, 200);
    EXPECT_EQ(present.body, "present");
    // The same routes write into the user's own folders.
    EXPECT_EQ(download({{"entity", "e"}, {"type", "docs"}, {"relPath", "in"}}).status, 200);
    EXPECT_EQ(read_text(home() / "docs" / "in" / "a.txt"), "planted");
}

// Another view of a folder is that folder: a bind mount of a root-only folder
// takes no write (the library rule would load it by its own path), and a bind
// mount of a folder inside the user folder, the runtime folder or a trusted
// folder is out of reach as the folder itself is.
TEST_F(FilexPlace, BindMountsAreJudgedAsTheFolderTheyShow) {
    bind("docs", home() / "docs");
    const auto home_before = tree_of(home(), user());
    const auto inner_before = tree_of(user() / "inner");
    expect_refused({
        {"create-type", {{"type", "user"}, {"initPath", {(home() / "user-view").string()}}}},
        {"create-type", {{"type", "run"}, {"initPath", {(home() / "run-view").string()}}}},
        {"create-type", {{"type", "pk"}, {"initPath", {(home() / "pk-view").string()}}}},
        {"create-type-dirs", {{"type", "user"}, {"initPath", {(home() / "user-view").string()}}, {"relPath", {"x"}}}},
    });
    store({{"docs", (home() / "docs").string()},
           {"user", (home() / "user-view").string()},
           {"run", (home() / "run-view").string()},
           {"pk", (home() / "pk-view").string()}});
    expect_refused(every_use("user", "secret.txt"));
    expect_refused(every_use("run", "auth.json"));
    expect_refused(every_use("pk", "libtoken.so"));
    expect_refused_downloads({{{"entity", "e"}, {"type", "user"}, {"fileName", "device.priv"}},
                              {{"entity", "e"}, {"type", "run"}, {"fileName", "planted"}},
                              {{"entity", "e"}, {"type", "pk"}, {"fileName", "libtoken.so"}}});
    EXPECT_EQ(mapped_types(), (std::set<std::string>{"docs"}));
    EXPECT_EQ(tree_of(home(), user()), home_before);
    EXPECT_EQ(tree_of(user() / "inner"), inner_before);
    EXPECT_FALSE(fs::exists(user() / "inner" / "device.priv"));
    const std::string output = api_->output();
    for (const char* secret : {"USER FOLDER SECRET", "REGISTRY TOKEN", "TRUSTED LIBRARY"})
        EXPECT_EQ(output.find(secret), std::string::npos) << secret;
}

// A mount is judged by what lies beneath it: a bind mount of ".ssh" is
// hidden wherever it is shown, and an overlay whose lower layer is ".ssh" or
// the user folder is refused for reads and writes alike.
TEST_F(FilexPlace, MountsAreJudgedByWhatLiesBeneathThem) {
    bind("docs", home() / "docs");
    bind("mounts", home() / "mounts");
    const auto ssh_before = tree_of(home() / ".ssh");
    const auto key_text = read_text(user() / "vrk.pem");
    const auto user_before = names_of(user());
    const auto layers_before = tree_of(home() / "layers");
    std::vector<Beneath> mounts{{"keys", "id_rsa"}};
    std::string missing;
    for (const auto& overlay : {Beneath{"ov-ssh", "id_rsa"}, Beneath{"ov-user", "vrk.pem"}, Beneath{"ov-user", "device.priv"}}) {
        if (made(overlay.folder)) {
            mounts.push_back(overlay);
        } else {
            missing += " " + overlay.folder;
        }
    }
    expect_refused_beneath_mounts(mounts);
    EXPECT_EQ(mapped_types(), (std::set<std::string>{"docs"}));
    EXPECT_EQ(tree_of(home() / ".ssh"), ssh_before);
    EXPECT_EQ(names_of(user()), user_before);
    EXPECT_EQ(read_text(user() / "vrk.pem"), key_text);
    EXPECT_EQ(tree_of(home() / "layers"), layers_before);
    EXPECT_FALSE(fs::exists(home() / "docs" / "k"));
    const std::string output = api_->output();
    for (const char* secret : {"SSH PRIVATE KEY", "PRIVATE KEY-----"})
        EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    if (!missing.empty()) GTEST_SKIP() << "the bind mount passed; the kernel made no overlay here for" << missing;
}

// An overlay's layers are known only by the paths they were named by. Once a
// layer that was a bind mount of ".ssh", of the user folder or of (the folder
// above) a trusted folder is unmounted, its path shows an empty folder while
// the overlay still shows (and writes into) what was bound: refused for reads
// and writes alike.
TEST_F(FilexPlace, AnOverlayWhoseBoundLayerWasUnmountedIsRefused) {
    std::vector<Beneath> overlays;
    for (const auto& overlay : {Beneath{"ov-gone-ssh", "id_rsa"}, Beneath{"ov-gone-user", "vrk.pem"},
                                Beneath{"ov-gone-user", "device.priv"}, Beneath{"ov-gone-pk", "plain.txt"}})
        if (made(overlay.folder)) overlays.push_back(overlay);
    if (overlays.empty()) GTEST_SKIP() << "the kernel made no overlay here";
    // The layers' paths show nothing: the test runs outside vrk-api's mounts.
    for (const char* layer : {"gone-ssh", "gone-user", "gone-pk"})
        ASSERT_TRUE(fs::is_empty(home() / "layers" / layer)) << layer;
    bind("docs", home() / "docs");
    bind("mounts", home() / "mounts");
    const auto ssh_before = tree_of(home() / ".ssh");
    const auto key_text = read_text(user() / "vrk.pem");
    const auto user_before = names_of(user());
    const auto trusted_before = tree_of(home() / "vgood" / "a" / "pk");
    const auto layers_before = tree_of(home() / "layers");
    // A library written through the overlay would land in the trusted folder.
    if (made("ov-gone-pk")) {
        expect_refused({
            {"copy-file", {{"fromType", "docs"}, {"toType", "mounts"}, {"toRelPath", {"ov-gone-pk"}},
                           {"fileName", "report.txt"}, {"newFileName", "libx.so"}}},
            {"copy-file", {{"fromType", "docs"}, {"toType", "mounts"}, {"toRelPath", {"ov-gone-pk", "sub"}},
                           {"fileName", "report.txt"}, {"newFileName", "libx.so"}}},
        });
        expect_refused_downloads(
            {{{"entity", "e"}, {"type", "mounts"}, {"relPath", "ov-gone-pk"}, {"fileName", "libx.so"}},
             {{"entity", "e"}, {"type", "mounts"}, {"relPath", "ov-gone-pk,sub"}, {"fileName", "libx.so"}}});
    }
    expect_refused_beneath_mounts(overlays);
    EXPECT_EQ(mapped_types(), (std::set<std::string>{"docs"}));
    EXPECT_EQ(tree_of(home() / ".ssh"), ssh_before);
    EXPECT_EQ(names_of(user()), user_before);
    EXPECT_EQ(read_text(user() / "vrk.pem"), key_text);
    EXPECT_EQ(tree_of(home() / "vgood" / "a" / "pk"), trusted_before);
    EXPECT_EQ(tree_of(home() / "layers"), layers_before);
    EXPECT_FALSE(fs::exists(home() / "docs" / "k"));
    const std::string output = api_->output();
    for (const char* secret : {"SSH PRIVATE KEY", "PRIVATE KEY-----", "TRUSTED LIBRARY"})
        EXPECT_EQ(output.find(secret), std::string::npos) << secret;
}

// Bind mounts of ordinary folders serve as the folders do; an overlay, even
// of plain folders, is refused (its layers are known only by the paths they
// were named by); the listing of the folder that holds them leaves out only
// those refused.
TEST_F(FilexPlace, MountsOfOrdinaryFoldersStillServe) {
    bind("docs", home() / "docs");
    bind("mounts", home() / "mounts");
    const auto read = [](const std::string& folder, const std::string& file) {
        return call("upload", {{"entity", "e"}, {"type", "mounts"}, {"relPath", {folder}}, {"fileName", file}});
    };
    EXPECT_EQ(read("bound-view", "bound.txt").body, "bound");
    EXPECT_EQ(download({{"entity", "e"}, {"type", "mounts"}, {"relPath", "bound-view"}}, "into bound").status, 200);
    EXPECT_EQ(read_text(home() / "bound" / "a.txt"), "into bound");
    fs::remove(home() / "bound" / "a.txt");
    std::set<std::string> listed;
    const json files = api_->data_of(call("list-type-content", {{"entity", "e"}, {"type", "mounts"}}))["files"];
    for (const auto& f : files) listed.insert(f["name"].get<std::string>());
    for (const char* shown : {"bound-view", "vgood-view"}) EXPECT_EQ(listed.count(shown), 1u) << shown;
    EXPECT_EQ(listed.count("keys"), 0u);
    for (const char* refused :
         {"ov-ssh", "ov-user", "ov-plain", "ov-root", "ov-gone-ssh", "ov-gone-user", "ov-gone-pk"})
        EXPECT_EQ(listed.count(refused), made(refused) ? 0u : 1u) << refused;
    if (!made("ov-plain")) GTEST_SKIP() << "the bind mount served; the kernel made no overlay here";
    // An overlay of plain folders: neither read through its layers nor written into its upper layer.
    const auto layers_before = tree_of(home() / "layers");
    const auto plain_before = tree_of(home() / "plain");
    expect_refused({{"upload", {{"type", "mounts"}, {"relPath", {"ov-plain", "sub"}}, {"fileName", "deep.txt"}}}});
    expect_refused_downloads({{{"entity", "e"}, {"type", "mounts"}, {"relPath", "ov-plain,sub"}}});
    expect_refused_beneath_mounts({{"ov-plain", "plain.txt"}});
    EXPECT_EQ(tree_of(home() / "layers"), layers_before);
    EXPECT_EQ(tree_of(home() / "plain"), plain_before);
}

// A write into an overlay lands in its upper layer: one the library rule
// passes (root's alone all the way up) takes none, wherever it is mounted,
// and a type bound to the overlay (stored all the same) is refused for reads
// too.
TEST_F(FilexPlace, NoDownloadIntoAnOverlayWhoseUpperLayerIsRootOnly) {
    if (!root_alone_changes(libraries() / "upper"))
        GTEST_SKIP() << libraries() << " is not root's alone all the way up";
    if (!made("ov-root")) GTEST_SKIP() << "the kernel made no overlay with an upper layer in " << libraries();
    const fs::path overlay = home() / "mounts" / "ov-root";
    expect_refused({{"create-type", {{"type", "ov"}, {"initPath", {overlay.string()}}}}});
    store({{"docs", (home() / "docs").string()}, {"ov", overlay.string()}});
    const auto before = tree_of(libraries() / "upper");
    expect_refused({
        {"copy-file", {{"fromType", "docs"}, {"toType", "ov"}, {"fileName", "report.txt"}, {"newFileName", "libx.so"}}},
        {"copy-file", {{"fromType", "docs"}, {"toType", "ov"}, {"toRelPath", {"sub"}}, {"fileName", "report.txt"},
                       {"newFileName", "libx.so"}}},
        {"move-file", {{"fromType", "docs"}, {"toType", "ov"}, {"fileName", "report.txt"}}},
        {"create-dir", {{"type", "ov"}, {"relPath", {"new"}}, {"recursive", true}}},
        {"rename-file", {{"type", "ov"}, {"fileName", "plain.txt"}, {"newFileName", "libx.so"}}},
    });
    expect_refused_downloads({{{"entity", "e"}, {"type", "ov"}, {"fileName", "libx.so"}},
                              {{"entity", "e"}, {"type", "ov"}, {"relPath", "sub"}, {"fileName", "libx.so"}},
                              {{"entity", "e"}, {"type", "ov"}, {"relPath", "new"}, {"fileName", "libx.so"}}});
    EXPECT_EQ(tree_of(libraries() / "upper"), before);
    EXPECT_TRUE(fs::exists(home() / "docs" / "report.txt"));
    expect_refused({{"upload", {{"type", "ov"}, {"fileName", "plain.txt"}}}});
    EXPECT_EQ(mapped_types(), (std::set<std::string>{"docs"}));
}

// A folder that holds a trusted folder beneath it is neither renamed nor
// moved, by its own path or another view of it; other folders are.
TEST_F(FilexPlace, AFolderHoldingAClosedTreeIsNotRenamedOrMoved) {
    bind("docs", home() / "docs");
    bind("home", home());
    bind("views", home() / "mounts");
    expect_refused({
        {"rename-file", {{"type", "home"}, {"fileName", "vgood"}, {"newFileName", "vbad"}}},
        {"rename-file", {{"type", "home"}, {"relPath", {"vgood"}}, {"fileName", "a"}, {"newFileName", "b"}}},
        {"rename-file", {{"type", "home"}, {"fileName", "vgood/a"}, {"newFileName", "b"}}},
        {"rename-file", {{"type", "views"}, {"relPath", {"vgood-view"}}, {"fileName", "a"}, {"newFileName", "b"}}},
        {"move-file", {{"fromType", "home"}, {"toType", "docs"}, {"fileName", "vgood"}}},
        {"move-file", {{"fromType", "home"}, {"toType", "docs"}, {"fromRelPath", {"vgood"}}, {"fileName", "a"}}},
        {"move-file", {{"fromType", "views"}, {"toType", "docs"}, {"fromRelPath", {"vgood-view"}}, {"fileName", "a"}}},
    });
    EXPECT_TRUE(fs::is_directory(home() / "vgood" / "a" / "pk"));
    EXPECT_FALSE(fs::exists(home() / "vgood" / "b"));
    EXPECT_FALSE(fs::exists(home() / "docs" / "a"));
    // A folder that holds no closed tree is renamed and moved.
    const auto renamed =
        call("rename-file", {{"entity", "e"}, {"type", "home"}, {"fileName", "movable"}, {"newFileName", "moved"}});
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_TRUE(fs::is_directory(home() / "moved" / "inner"));
    const auto moved =
        call("move-file", {{"entity", "e"}, {"fromType", "home"}, {"toType", "docs"}, {"fileName", "moved"}});
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_TRUE(fs::is_directory(home() / "docs" / "moved" / "inner"));
    fs::remove_all(home() / "docs" / "moved");
    fs::create_directories(home() / "movable" / "inner");
}

TEST_F(FilexPlace, NothingIsWrittenIntoARootOnlyFolderThroughABindMount) {
    if (!root_alone_changes(libraries())) GTEST_SKIP() << libraries() << " is not root's alone all the way up";
    fs::create_directories(libraries() / "lib");
    write_text(libraries() / "lib" / "present.so", "present");
    bind("docs", home() / "docs");
    bind("view", home() / "lib-view");  // reading it stays allowed
    const auto before = tree_of(libraries());
    expect_refused({
        {"create-dir", {{"type", "view"}, {"relPath", {"new"}}, {"recursive", true}}},
        {"create-dir", {{"type", "view"}, {"relPath", {"lib", "new"}}, {"recursive", false}}},
        {"copy-file", {{"fromType", "docs"}, {"toType", "view"}, {"toRelPath", {"lib"}}, {"fileName", "report.txt"},
                       {"newFileName", "libtoken.so"}}},
        {"move-file", {{"fromType", "docs"}, {"toType", "view"}, {"fileName", "report.txt"}}},
        {"rename-file", {{"type", "view"}, {"relPath", {"lib"}}, {"fileName", "present.so"}, {"newFileName", "x.so"}}},
        {"create-type-dirs", {{"type", "more"}, {"initPath", {(home() / "lib-view").string()}}, {"relPath", {"new"}}}},
    });
    expect_refused_downloads({{{"entity", "e"}, {"type", "view"}, {"fileName", "libtoken.so"}},
                              {{"entity", "e"}, {"type", "view"}, {"relPath", "lib"}, {"fileName", "libtoken.so"}},
                              {{"entity", "e"}, {"type", "view"}, {"relPath", "new"}, {"fileName", "libtoken.so"}}});
    EXPECT_EQ(tree_of(libraries()), before);
    const auto present =
        call("upload", {{"entity", "e"}, {"type", "view"}, {"relPath", {"lib"}}, {"fileName", "present.so"}});
    EXPECT_EQ(present.status, 200);
    EXPECT_EQ(present.body, "present");
}

// A file with another name is not read (that name may lie in a closed tree),
// and a write through its name replaces the name, never the shared file.
TEST_F(FilexPlace, AFileWithAnotherNameIsNotReadAndAWriteReplacesTheName) {
    const fs::path linked = home() / "linked";
    const fs::path key = user() / "device.priv";
    const fs::path ssh = home() / ".ssh" / "id_rsa";
    ASSERT_TRUE(fs::is_regular_file(key));
    const std::string key_text = read_text(key);
    const auto relink = [&](const fs::path& target, const std::string& name) {
        fs::remove_all(linked);
        fs::create_directory(linked);
        hand_to_user(linked);
        write_text(linked / "plain.txt", "plain");
        write_text(home() / "docs" / "report.txt", "report");
        fs::create_hard_link(target, linked / name);
    };
    bind("docs", home() / "docs");
    bind("linked", linked);
    bind("home", home());
    struct Read {
        fs::path target;
        std::string name;
        Refused read;
    };
    const std::vector<Read> reads{
        {key, "device.priv", {"upload", {{"type", "linked"}, {"fileName", "device.priv"}}}},
        {ssh, "id_rsa", {"upload", {{"type", "linked"}, {"fileName", "id_rsa"}}}},
        {ssh, "id_rsa", {"upload", {{"type", "home"}, {"relPath", {"linked"}}, {"fileName", "id_rsa"}}}},
        {key, "k", {"copy-file", {{"fromType", "linked"}, {"toType", "docs"}, {"fileName", "k"}, {"newFileName", "c"}}}},
    };
    for (const auto& r : reads) {
        relink(r.target, r.name);
        expect_refused({r.read});
        EXPECT_FALSE(fs::exists(home() / "docs" / "c"));
    }
    // A file of one name is read as before.
    relink(key, "device.priv");
    EXPECT_EQ(call("upload", {{"entity", "e"}, {"type", "linked"}, {"fileName", "plain.txt"}}).body, "plain");

    struct Write {
        std::string name;  // of the link in the linked folder
        std::string route;
        json body;  // empty: a download of "planted" named `name`
        std::string content;
    };
    const std::vector<Write> writes{
        {"device.priv", "download", {}, "planted"},
        {"device.priv", "copy-file",
         {{"fromType", "docs"}, {"toType", "linked"}, {"fileName", "report.txt"}, {"newFileName", "device.priv"}},
         "report"},
        {"device.priv", "rename-file", {{"type", "linked"}, {"fileName", "plain.txt"}, {"newFileName", "device.priv"}},
         "plain"},
        {"report.txt", "move-file", {{"fromType", "docs"}, {"toType", "linked"}, {"fileName", "report.txt"}}, "report"},
    };
    for (const auto& target : {key, ssh}) {
        const std::string target_text = read_text(target);
        for (const auto& w : writes) {
            SCOPED_TRACE(w.route + " over a link to " + target.string());
            relink(target, w.name);
            HttpAnswer answer;
            if (w.body.empty()) {
                answer = download({{"entity", "e"}, {"type", "linked"}, {"fileName", w.name}}, w.content);
            } else {
                json body = w.body;
                body["entity"] = "e";
                answer = call(w.route, body);
            }
            EXPECT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(read_text(linked / w.name), w.content);
            EXPECT_EQ(fs::hard_link_count(linked / w.name), 1u);
            EXPECT_EQ(read_text(target), target_text);
            EXPECT_EQ(fs::hard_link_count(target), 1u);
        }
    }
    EXPECT_EQ(read_text(key), key_text);
    // vrk-api still signs with its own key.
    EXPECT_FALSE(api_->data_of(call("list-types", {{"entity", "e"}})).is_null());
}

}  // namespace
}  // namespace vrk::test
