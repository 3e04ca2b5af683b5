// File exchange through the real vrk-api: types bound to folders per origin,
// the checks, folders, copies, moves and renames below type folders, the
// store "file-exchange.json" as the program leaves it, the routes switched
// off, and a read-only type folder as an unprivileged user.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// Gives a missing file a value of its own, so a test can compare "no store" like any content and a
// failed comparison shows it.
std::string text_of(const fs::path& path) {
    if (!fs::exists(path)) return "<none>";
    return read_text(path);
}

// Every name below a folder, links not followed.
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        names.insert(fs::relative(it->path(), folder).string());
    return names;
}

// The base class holds the shared vrk-api; this one adds a folder outside the user folder for the
// types, and clears both the store and the work folder before each test. Tests can thus write the
// store by hand and compare it byte for byte.
class Filex : public ApiWithSimulator {
protected:
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
        outside_ = new TempDir();
        hand_to_user(outside_->path());  // a user's folder, which file exchange writes into
        start(options_for_origin());
    }
    // Static functions are not virtual: this one hides the base's, which must be called by hand.
    // It goes first, so that outside_ is deleted after the base has ended its part.
    static void TearDownTestSuite() {
        ApiWithSimulator::TearDownTestSuite();
        delete outside_;
    }
    void SetUp() override {
        ApiWithSimulator::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // Neither removal fails when there is nothing to remove. remove_all deletes links and not
        // their targets, so links that a test put below work() do no harm elsewhere.
        fs::remove(store());
        fs::remove_all(work());
        fs::create_directories(work());
    }
    static fs::path store() { return api().folder() / "file-exchange.json"; }
    // Type folders lie outside the user folder, which no type reaches.
    static fs::path work() { return outside_->path() / "work"; }
    static HttpAnswer call(const std::string& route, const json& body) { return post(kF + route, body, from_origin()); }
    static HttpAnswer reset() { return api().request("DELETE", kF + "reset-config", "", from_origin()); }
    // Binds type `type` of entity "e" to a folder of that name below work().
    static std::string bind(const std::string& type) {
        // EXPECT and not ASSERT, since a fatal assertion cannot stand in a function that returns a
        // value. The folder returned is canonical, so it can be compared with the absPath and path
        // of the answers.
        fs::create_directories(work() / type);
        const auto folder = fs::canonical(work() / type).string();
        const auto answer = call("create-type", {{"entity", "e"}, {"type", type}, {"initPath", {folder}}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return folder;
    }
    static inline TempDir* outside_ = nullptr;
};

TEST_F(Filex, WithoutAStore) {
    // With no store the routes keep answers of their own, and the codes differ: a listing is
    // empty, the two exist routes say false, get-access-mode gives 513127, create-dir 513125, and
    // list-type, rename-file and update-type 505126. A shared helper that made them uniform would
    // fail here.
    EXPECT_EQ(data_of(call("list-types", json::object())), (json{{"types", json::array()}, {"total", 0}}));
    EXPECT_EQ(error_of(call("get-access-mode", {{"entity", "e"}, {"type", "t"}})), (ApiError{400, 513127}));
    EXPECT_EQ(data_of(call("exist-type", {{"entity", "e"}, {"type", "t"}})), false);
    EXPECT_EQ(data_of(call("exist-file", {{"entity", "e"}, {"type", "t"}, {"relPath", json::array()}})), false);
    EXPECT_EQ(error_of(call("list-type", {{"entity", "e"}, {"type", "t"}})), (ApiError{400, 505126}));
    EXPECT_EQ(error_of(call("create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", {"a"}}, {"recursive", true}})),
              (ApiError{400, 513125}));
    EXPECT_EQ(error_of(call("rename-file", {{"entity", "e"}, {"type", "t"}, {"fileName", "a"}, {"newFileName", "b"}})),
              (ApiError{400, 505126}));
    EXPECT_EQ(error_of(call("update-type", {{"entity", "e"}, {"type", "t"}})), (ApiError{400, 505126}));
    // Nothing to reset or to delete counts as done, and neither leaves an empty store behind.
    EXPECT_EQ(data_of(reset()), true);
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "e"}, {"type", "t"}})), true);
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(Filex, CreateTypeBindsTheCanonicalFolder) {
    fs::create_directories(work() / "real");
    // Binding through a link shows which path is kept: the answer and the store both hold the
    // link's target and not the link.
    fs::create_directory_symlink(work() / "real", work() / "link");
    const auto real = fs::canonical(work() / "real").string();
    const auto answer = call("create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {(work() / "link").string()}}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find(R"("data":{"entity":"e","type":"t","absPath":")" + real +
                               R"(","accessMode":"drw","total":0,"appId":"https://a.example"})"),
              std::string::npos)
        << answer.body;
    data_of(answer);  // the signature holds
    // The store's exact form: no spaces, appId before entity, type before path. A change of the
    // writer that only reorders keys fails here.
    const std::string stored = R"({"entities":[{"appId":"https://a.example","entity":"e","types":[{"type":"t","path":")" +
                               real + R"("}]}]})";
    EXPECT_EQ(text_of(store()), stored);

    // On Linux there is no chooser: modal answers at once, nothing is stored.
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "m"}, {"modal", true}, {"initPath", {real}}})),
              (ApiError{400, 503140}));
    // The type is looked up before the chooser: the bound type "t" gets as far as 503140, while
    // the unknown "nope" below stops at 513124.
    EXPECT_EQ(error_of(call("update-type", {{"entity", "e"}, {"type", "t"}})), (ApiError{400, 503140}));
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "m"}})), (ApiError{400, 513124}));
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "m"}, {"initPath", {"relative", "path"}}})),
              (ApiError{400, 513124}));
    EXPECT_EQ(error_of(call("update-type", {{"entity", "e"}, {"type", "nope"}})), (ApiError{400, 513124}));
    // A negative timeout fails as invalid input before the lack of a folder is noticed: this body
    // has no initPath either, which alone gives 513124.
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "m"}, {"timeout", -1}})), (ApiError{400, 106997}));
    EXPECT_EQ(text_of(store()), stored);

    // The type as the page sees it, and as another origin does not.
    EXPECT_EQ(data_of(call("list-type", {{"entity", "e"}, {"type", "t"}})),
              (json{{"appId", kOrigin}, {"entity", "e"}, {"type", "t"}, {"path", real}, {"access", "drw"},
                    {"status", "MAPPED"}, {"total", 0}}));
    EXPECT_EQ(data_of(call("exist-type", {{"entity", "e"}, {"type", "t"}})), true);
    EXPECT_EQ(data_of(post(kF + "exist-type", {{"entity", "e"}, {"type", "t"}})), false) << "origin \"unknown\"";
    EXPECT_EQ(data_of(call("get-access-mode", {{"entity", "e"}, {"type", "t"}})), "drw");
    // The status is worked out at the request: the stored record is unchanged, yet with its folder
    // gone the type turns UNMAPPED, and it can still be deleted.
    fs::remove(work() / "link");
    fs::remove(work() / "real");
    EXPECT_EQ(data_of(call("list-types", {{"entity", "e"}}))["types"][0]["status"], "UNMAPPED");
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "e"}, {"type", "t"}})), true);
    EXPECT_EQ(text_of(store()), R"({"entities":[]})");
}

TEST_F(Filex, AnUnreadableStoreIsNeverOverwritten) {
    write_text(store(), "not json");
    // Even the routes that would empty the store leave it alone and say false; with no store at
    // all the same two say true.
    EXPECT_EQ(data_of(reset()), false);
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "e"}, {"type", "t"}})), false);
    EXPECT_EQ(error_of(call("list-types", json::object())), (ApiError{400, 505126}));
    // Here an unreadable store parts from a missing one: exist-type gives an error instead of
    // false, and create-dir gives 513127 instead of 513125.
    EXPECT_EQ(error_of(call("exist-type", {{"entity", "e"}, {"type", "t"}})), (ApiError{400, 513125}));
    EXPECT_EQ(error_of(call("create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", {"a"}}, {"recursive", true}})),
              (ApiError{400, 513127}));
    fs::create_directories(work() / "t");
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {work() / "t"}}})),
              (ApiError{400, 505126}));
    EXPECT_EQ(text_of(store()), "not json");
}

TEST_F(Filex, PageNamedPathsNeverLeaveTheTypeFolder) {
    const auto t = bind("t");
    bind("u");
    // The escape's target lies beside t but inside work(), so the tree taken below would show
    // anything made, moved or removed there.
    fs::create_directories(work() / "outside");
    write_text(work() / "outside" / "secret", "secret");
    write_text(work() / "t" / "x.txt", "x");
    // Two ways out of t that no check of the text alone can see: a link to a folder and a link to
    // a file.
    fs::create_directory_symlink(work() / "outside", work() / "t" / "out");
    fs::create_symlink(work() / "outside" / "secret", work() / "t" / "leak");
    const auto store_before = text_of(store());
    const auto work_before = tree(work());
    // The first rows fail by their text, the later ones by where a link leads. Worked through:
    // "a/../../y" enters a, returns to t and then climbs to work(), so y would lie beside t.
    // Backslash and "C:" are ordinary characters in a Linux file name and are refused all the
    // same. An empty name, "." and an empty list name no folder below t, so create-dir refuses
    // them too.
    const struct {
        const char* route;
        json body;
    } cases[] = {
        {"exist-file", {{"entity", "e"}, {"type", "t"}, {"relPath", {".."}}}},
        {"get-access-mode", {{"entity", "e"}, {"type", "t"}, {"relPath", {"a\\..\\b"}}}},
        {"create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", {"C:x"}}, {"recursive", true}}},
        {"create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", {""}}, {"recursive", true}}},
        {"create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", json::array()}, {"recursive", true}}},
        {"create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", {"."}}, {"recursive", true}}},
        {"create-type-dirs", {{"entity", "e"}, {"type", "n"}, {"initPath", {t}}, {"relPath", {".."}}}},
        {"copy-file",
         {{"entity", "e"}, {"fromType", "t"}, {"toType", "u"}, {"fileName", "x.txt"}, {"newFileName", "/etc/x"}}},
        {"move-file", {{"entity", "e"}, {"fromType", "t"}, {"toType", "u"}, {"fileName", ""}}},
        {"rename-file", {{"entity", "e"}, {"type", "t"}, {"fileName", "."}, {"newFileName", "y"}}},
        {"rename-file", {{"entity", "e"}, {"type", "t"}, {"fileName", "x.txt"}, {"newFileName", "a/../../y"}}},
        {"get-access-mode", {{"entity", "e"}, {"type", "t"}, {"relPath", {"out"}}}},
        {"exist-file", {{"entity", "e"}, {"type", "t"}, {"relPath", {"out", "secret"}}}},
        {"create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", {"out", "made"}}, {"recursive", true}}},
        {"copy-file",
         {{"entity", "e"}, {"fromType", "t"}, {"toType", "u"}, {"fromRelPath", {"out"}}, {"fileName", "secret"},
          {"newFileName", "s"}}},
        {"move-file",
         {{"entity", "e"}, {"fromType", "t"}, {"toType", "t"}, {"toRelPath", {"out"}}, {"fileName", "x.txt"}}},
        // A name that is a link out, and a folder that is one, answer alike on every route.
        {"get-file-info", {{"entity", "e"}, {"type", "t"}, {"fileName", "leak"}}},
        {"get-file-info", {{"entity", "e"}, {"type", "t"}, {"relPath", {"out"}}, {"fileName", "secret"}}},
        {"upload", {{"entity", "e"}, {"type", "t"}, {"fileName", "leak"}}},
        {"upload", {{"entity", "e"}, {"type", "t"}, {"relPath", {"out"}}, {"fileName", "secret"}}},
        {"get-access-mode", {{"entity", "e"}, {"type", "t"}, {"relPath", {"leak"}}}},
        {"exist-file", {{"entity", "e"}, {"type", "t"}, {"relPath", {"leak"}}}},
        {"copy-file",
         {{"entity", "e"}, {"fromType", "t"}, {"toType", "u"}, {"fileName", "leak"}, {"newFileName", "s"}}},
        {"rename-file", {{"entity", "e"}, {"type", "t"}, {"fileName", "leak"}, {"newFileName", "s"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.body.dump());
        const auto answer = call(c.route, c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, kInvalidInput);
    }
    // x.txt is still in t, nothing was added to u, and create-type-dirs stored no type "n".
    EXPECT_EQ(text_of(store()), store_before);
    EXPECT_EQ(tree(work()), work_before);
}

// A type may be bound to a regular file: the checks examine the type's path
// as it is, and the routes that work below a folder find none there.
TEST_F(Filex, ATypeBoundToAFile) {
    const auto u = bind("u");
    write_text(work() / "f.bin", std::string(100, 'x'));
    // Mode 0755. The execute bits turn the first letter into "x": a folder answers "drw", a plain
    // file "rw", this one "xrw".
    fs::permissions(work() / "f.bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    const auto file = fs::canonical(work() / "f.bin").string();
    const auto created = data_of(call("create-type", {{"entity", "e"}, {"type", "f"}, {"initPath", {file}}}));
    EXPECT_EQ(created["accessMode"], "xrw");
    // For a file the total is its size in bytes, here the 100 written above.
    EXPECT_EQ(created["total"], 100);
    const auto listed = data_of(call("list-type", {{"entity", "e"}, {"type", "f"}}));
    EXPECT_EQ(listed["access"], "xrw");
    EXPECT_EQ(listed["total"], 100);
    EXPECT_EQ(listed["status"], "MAPPED");
    const json f = {{"entity", "e"}, {"type", "f"}};
    auto with = [&f](json more) {
        json body = f;
        body.update(more);
        return body;
    };
    EXPECT_EQ(data_of(call("get-access-mode", f)), "xrw");
    EXPECT_EQ(data_of(call("get-access-mode", with({{"relPath", json::array()}}))), "xrw");
    // Naming something below the file is no error for the two checks: the access is empty and the
    // existence false.
    EXPECT_EQ(data_of(call("get-access-mode", with({{"relPath", {"x"}}}))), "");
    EXPECT_EQ(data_of(call("exist-file", with({{"relPath", json::array()}}))), true);
    EXPECT_EQ(data_of(call("exist-file", with({{"relPath", {"x"}}}))), false);
    EXPECT_EQ(data_of(call("exist-type", f)), true);

    // Nothing lies below a file: the routes that work in a folder answer as for a folder they cannot open.
    const struct {
        const char* route;
        json body;
        ApiError error;
    } below[] = {
        {"list-type-content", f, {400, 504128}},
        {"get-file-info", with({{"fileName", "x"}}), {400, 504128}},
        {"upload", with({{"fileName", "x"}}), {400, 504128}},
        {"rename-file", with({{"fileName", "x"}, {"newFileName", "y"}}), {400, 504128}},
        {"create-dir", with({{"relPath", {"x"}}, {"recursive", true}}), {400, 504129}},
        {"copy-file",
         {{"entity", "e"}, {"fromType", "f"}, {"toType", "u"}, {"fileName", "x"}, {"newFileName", "y"}},
         {400, 504128}},
        {"copy-file",
         {{"entity", "e"}, {"fromType", "u"}, {"toType", "f"}, {"fileName", "x"}, {"newFileName", "y"}},
         {400, 504129}},
    };
    // The file copied into f must exist, or the last row could fail for its source and not for its
    // target.
    write_text(work() / "u" / "x", "x");
    // Copying out of the file-bound type gives 504128 and copying into it 504129, so the code
    // tells which end failed; create-dir answers like a target.
    for (const auto& c : below) {
        SCOPED_TRACE(std::string(c.route) + " " + c.body.dump());
        EXPECT_EQ(error_of(call(c.route, c.body)), c.error);
    }
    const auto all = data_of(call("list-content", {{"entity", "e"}}));
    EXPECT_EQ(all["total"], 1) << "the file-bound type is skipped, the folder of u listed";
    EXPECT_EQ(read_text(work() / "f.bin"), std::string(100, 'x'));
    EXPECT_EQ(tree(work() / "u"), (std::set<std::string>{"x"}));
    (void)u;
}

// Two records of one origin and entity (a store edited by hand or written by
// an older version) are merged by the next change, never dropped.
TEST_F(Filex, DuplicateEntitiesAreMergedByTheNextChange) {
    // Origin and entity e stand twice with another origin's record between them, and type c has
    // two paths. That shows the order of the merge, which record wins and that the other origin is
    // left alone.
    const std::string stored =
        R"({"entities":[{"appId":"https://a.example","entity":"e","types":[{"type":"a","path":"/x/a"},{"type":"c","path":"/x/c1"}]},)"
        R"({"appId":"other","entity":"e","types":[{"type":"t","path":"/x/o"}]},)"
        R"({"appId":"https://a.example","entity":"e","types":[{"type":"b","path":"/x/b"},{"type":"c","path":"/x/c2"}]}]})";
    fs::create_directories(work() / "n");
    const auto n = fs::canonical(work() / "n").string();
    const std::string other = R"({"appId":"other","entity":"e","types":[{"type":"t","path":"/x/o"}]})";
    // How "after" comes about: the types of the first record stay in their order (a, c with
    // /x/c1), the second adds b, and its c is dropped because the name is taken. The merged record
    // stands behind the other origin's, and then create-type appends n, or delete-type removes a.
    const struct {
        const char* route;
        json body;
        std::string after;
    } cases[] = {
        {"create-type", {{"entity", "e"}, {"type", "n"}, {"initPath", {n}}},
         R"({"entities":[)" + other +
             R"(,{"appId":"https://a.example","entity":"e","types":[{"type":"a","path":"/x/a"},{"type":"c","path":"/x/c1"},{"type":"b","path":"/x/b"},{"type":"n","path":")" +
             n + R"("}]}]})"},
        {"delete-type", {{"entity", "e"}, {"type", "a"}},
         R"({"entities":[)" + other +
             R"(,{"appId":"https://a.example","entity":"e","types":[{"type":"c","path":"/x/c1"},{"type":"b","path":"/x/b"}]}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        // Written anew for each case, because the case before has already merged the records.
        write_text(store(), stored);
        const auto from = api().output().size();
        ASSERT_EQ(call(c.route, c.body).status, 200);
        EXPECT_EQ(text_of(store()), c.after);
        EXPECT_TRUE(logged(R"(Duplicate entity "e" of "https://a.example" merged: type "c" keeps "/x/c1", drops "/x/c2")",
                           from));
        EXPECT_EQ(data_of(call("exist-type", {{"entity", "e"}, {"type", "b"}})), true);
    }
}

// What pages may store is bounded: names of at most 255 bytes, at most 1,000
// types per origin. A page that stays within sees no difference.
TEST_F(Filex, NamesAndTypesAreBounded) {
    auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    // The bound counts bytes, not characters. The piece is one character of two bytes: 127 * 2 + 1
    // = 255 fits, while 128 * 2 = 256 is one byte too many, though it is only 128 characters.
    const std::string fits = repeat("\xC3\xA9", 127) + "a";  // 255 bytes of UTF-8
    const std::string over = repeat("\xC3\xA9", 128);        // 256 bytes
    ASSERT_EQ(fits.size(), 255u);
    ASSERT_EQ(over.size(), 256u);
    fs::create_directories(work() / "t");
    const auto t = fs::canonical(work() / "t").string();
    const struct {
        const char* route;
        json body;
    } refused[] = {
        {"create-type", {{"entity", over}, {"type", "t"}, {"initPath", {t}}}},
        {"create-type", {{"entity", "e"}, {"type", over}, {"initPath", {t}}}},
        {"create-type-dirs", {{"entity", "e"}, {"type", over}, {"initPath", {t}}, {"relPath", {"made"}}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.route);
        EXPECT_EQ(call(c.route, c.body).body, kInvalidInput);
    }
    EXPECT_EQ(text_of(store()), "<none>");
    // create-type-dirs checks the name before it makes folders, so "made" is not there.
    EXPECT_TRUE(fs::is_empty(work() / "t"));
    EXPECT_EQ(call("create-type", {{"entity", fits}, {"type", fits}, {"initPath", {t}}}).status, 200);
    EXPECT_EQ(data_of(call("exist-type", {{"entity", fits}, {"type", fits}})), true);

    // 1,000 types of the origin over two entities: the next one is refused, nothing stored.
    json entities = json::array();
    // Written directly, in place of 1,000 requests. 2 * 500 types reach the bound together, which
    // shows that it holds for the origin and not for each entity; the names t0 to t499 occur in
    // both.
    for (const char* entity : {"e", "f"}) {
        json types = json::array();
        for (int i = 0; i < 500; ++i) types.push_back({{"type", "t" + std::to_string(i)}, {"path", t}});
        entities.push_back({{"appId", kOrigin}, {"entity", entity}, {"types", types}});
    }
    write_text(store(), json{{"entities", entities}}.dump());
    const auto full = text_of(store());
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "new"}, {"initPath", {t}}})),
              (ApiError{400, 505126}));
    // t0 exists in e and f, but under the new entity g it is one more type, so it is refused as
    // well.
    EXPECT_EQ(error_of(call("create-type", {{"entity", "g"}, {"type", "t0"}, {"initPath", {t}}})),
              (ApiError{400, 505126}));
    EXPECT_EQ(text_of(store()), full);
    // Rebinding a type it holds, and another origin's types, go on.
    EXPECT_EQ(call("create-type", {{"entity", "f"}, {"type", "t7"}, {"initPath", {t}}}).status, 200);
    // Sent without the origin's headers, so it counts for another origin, whose own count is far
    // from the bound.
    EXPECT_EQ(post(kF + "create-type", {{"entity", "e"}, {"type", "new"}, {"initPath", {t}}}).status, 200);
    // Still 1,000: the rebinding replaced a path and added no type, and the other origin's type is
    // not counted here.
    EXPECT_EQ(data_of(call("list-types", json::object()))["total"], 1000);
}

TEST_F(Filex, FoldersAndFiles) {
    const auto t = bind("t");
    const auto u = bind("u");
    // Without recursive a missing parent is an error, and "a" is not made on the way.
    EXPECT_EQ(error_of(call("create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", {"a", "b"}}, {"recursive", false}})),
              (ApiError{400, 505126}));
    EXPECT_FALSE(fs::exists(work() / "t" / "a"));
    auto made = data_of(call("create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", {"a", "b"}}, {"recursive", true}}));
    EXPECT_EQ(made["name"], "b");
    EXPECT_EQ(made["isDir"], true);
    EXPECT_EQ(made["size"], 0);
    EXPECT_EQ(made["relPath"], (json{"a", "b"}));
    EXPECT_EQ(made["path"], t + "/a/b");
    EXPECT_EQ(made["access"], "drw");
    EXPECT_TRUE(fs::is_directory(work() / "t" / "a" / "b"));

    // The new text has 11 bytes and the old one 26, so a copy that did not cut the target off
    // would leave a tail of the old text.
    write_text(work() / "t" / "a" / "report.txt", "new content");
    write_text(work() / "u" / "old.txt", "old content that is longer");
    // An existing target is overwritten without an error. With no toRelPath the file lands in the
    // folder of type u itself, which the answer gives as an empty relPath.
    const auto copied = data_of(call("copy-file", {{"entity", "e"}, {"fromType", "t"}, {"toType", "u"},
                                                   {"fromRelPath", {"a"}}, {"fileName", "report.txt"},
                                                   {"newFileName", "old.txt"}}));
    EXPECT_EQ(read_text(work() / "u" / "old.txt"), "new content");
    EXPECT_EQ(copied["name"], "old.txt");
    EXPECT_EQ(copied["relPath"], json::array());
    EXPECT_EQ(copied["size"], 11);
    EXPECT_EQ(copied["type"], "u");
    EXPECT_EQ(copied["path"], u + "/old.txt");
    EXPECT_EQ(copied["access"], "rw");

    // The rows are laid over a base body. The last one replaces toType and names a file that is
    // not in t itself; its code is still that of the unknown type, so types are looked up before
    // files.
    const struct {
        const char* name;
        json body;
        ApiError error;
    } failures[] = {
        {"missing fromRelPath folder",
         {{"fromRelPath", {"nope"}}, {"fileName", "report.txt"}, {"newFileName", "n"}}, {400, 504128}},
        {"missing file", {{"fromRelPath", {"a"}}, {"fileName", "nope.txt"}, {"newFileName", "n"}}, {400, 513127}},
        {"missing toRelPath folder",
         {{"fromRelPath", {"a"}}, {"toRelPath", {"nope"}}, {"fileName", "report.txt"}, {"newFileName", "n"}},
         {400, 504129}},
        {"unknown type", {{"toType", "zz"}, {"fileName", "report.txt"}, {"newFileName", "n"}}, {400, 513124}},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        json body = {{"entity", "e"}, {"fromType", "t"}, {"toType", "u"}};
        body.update(c.body);
        EXPECT_EQ(error_of(call("copy-file", body)), c.error);
    }
    EXPECT_FALSE(fs::exists(work() / "u" / "nope"));

    // move-file keeps the file's name: newFileName is passed and has no effect.
    const auto moved = data_of(call("move-file", {{"entity", "e"}, {"fromType", "t"}, {"toType", "u"},
                                                  {"fromRelPath", {"a"}}, {"toRelPath", {}},
                                                  {"fileName", "report.txt"}, {"newFileName", "ignored"}}));
    EXPECT_EQ(moved["name"], "report.txt");
    EXPECT_FALSE(fs::exists(work() / "t" / "a" / "report.txt"));
    EXPECT_EQ(read_text(work() / "u" / "report.txt"), "new content");
    const auto renamed = data_of(call("rename-file", {{"entity", "e"}, {"type", "u"}, {"fileName", "report.txt"},
                                                      {"newFileName", "final.txt"}}));
    EXPECT_EQ(renamed["path"], u + "/final.txt");
    EXPECT_EQ(data_of(call("exist-file", {{"entity", "e"}, {"type", "u"}, {"relPath", {"final.txt"}}})), true);
    // With an empty relPath the question is about the type's own path, and a folder is no file;
    // for a type bound to a file the same request gives true.
    EXPECT_EQ(data_of(call("exist-file", {{"entity", "e"}, {"type", "u"}, {"relPath", json::array()}})), false);
    EXPECT_EQ(data_of(call("get-access-mode", {{"entity", "e"}, {"type", "u"}, {"relPath", {"final.txt"}}})), "rw");
    EXPECT_EQ(data_of(call("get-access-mode", {{"entity", "e"}, {"type", "u"}, {"relPath", {"gone"}}})), "");

    // create-type-dirs binds the type and makes its folders; a link out makes nothing.
    fs::create_directories(work() / "outside");
    fs::create_directory_symlink(work() / "outside", work() / "u" / "out");
    // One element may hold several folders: "x" and "y/z" make x/y/z. absPath stays the bound
    // folder and not the last one made.
    const auto dirs = data_of(call("create-type-dirs", {{"entity", "e"}, {"type", "d"}, {"initPath", {u}},
                                                        {"relPath", {"x", "y/z"}}}));
    EXPECT_EQ(dirs["absPath"], u);
    EXPECT_TRUE(fs::is_directory(work() / "u" / "x" / "y" / "z"));
    // A link out does not fail the request: the type is bound and only the folders are left out,
    // with a line in the log. A ".." in relPath, by contrast, refuses the whole request.
    EXPECT_EQ(data_of(call("create-type-dirs", {{"entity", "e"}, {"type", "d2"}, {"initPath", {u}},
                                                {"relPath", {"out", "made"}}}))["absPath"],
              u);
    EXPECT_TRUE(fs::is_empty(work() / "outside"));
    EXPECT_TRUE(logged("Could not create folder for create type mapping: "));
}

TEST_F(Filex, PagingQueries) {
    // In a query "+" stands for a space, so "?start=+3" is " 3" and no number, while "%2B3" is
    // "+3" and is taken. Unknown keys are ignored; a lower-case sort, an empty or negative start
    // and a key given twice are refused.
    const struct {
        const char* query;
        long status;
    } cases[] = {
        {"?start=%2B3&sort=DESC", 200},
        {"?start=3&size=10&sort=ASC&other=x", 200},
        {"?start=+3", 400},
        {"?sort=asc", 400},
        {"?size=abc", 400},
        {"?start=-1", 400},
        {"?start=", 400},
        {"?start=1&start=1", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto answer = post(kF + "list-types" + c.query, json::object(), from_origin());
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(answer.body.rfind("Query deserialize error: ", 0), 0u) << answer.body;
        }
        const auto reset_answer = api().request("DELETE", kF + "reset-config" + c.query, "", from_origin());
        EXPECT_EQ(reset_answer.status, c.status);
    }
    // list-type takes no query record.
    EXPECT_EQ(error_of(post(kF + "list-type?sort=asc", {{"entity", "e"}, {"type", "t"}}, from_origin())),
              (ApiError{400, 505126}));
}

TEST_F(Filex, RoutesAnswerOnlyWithTheMarkerAndTheirMethod) {
    // Each line takes away one thing only: first the marker, then the right method for
    // reset-config (DELETE), then that for list-types (POST). A wrong method gives 404 as well.
    EXPECT_EQ(post(kF + "list-types", json::object(), {.marker = false, .headers = {{"Origin", kOrigin}}}).status, 404);
    EXPECT_EQ(api().request("POST", kF + "reset-config", "{}", from_origin()).status, 404);
    EXPECT_EQ(api().request("GET", kF + "list-types", "", from_origin()).status, 404);
}

TEST(FilexSwitchedOff, NoFilexMarkerLeavesTheRoutesUnserved) {
    const std::string stored = R"({"entities":[{"appId":"https://a.example","entity":"e","types":[]}]})";
    auto options = options_for_origin();
    // The store is there beforehand with a record, so a route that still worked would have
    // something to change: reset-config would remove it.
    options.files = {{"nofilex.vrk", ""}, {"file-exchange.json", stored}};
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0);
    for (const auto& [method, route] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "list-types"}, {"POST", "create-type"}, {"DELETE", "reset-config"}, {"POST", "delete-type"}}) {
        SCOPED_TRACE(route);
        const auto answer = api.request(method, kF + route, method == "POST" ? R"({"entity":"e","type":"t"})" : "",
                                        from_origin());
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "");
    }
    EXPECT_EQ(read_text(api.folder() / "file-exchange.json"), stored);
    const auto info = api.get("/info");
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.body.find("fileexchange"), std::string::npos);
}

// /info names the modules of the table, and file exchange last while it is on
// and not at all while it is off.
TEST(FilexSwitchedOff, InfoNamesFileExchangeOnlyWhileItIsOn) {
    std::map<bool, json> modules;
    // One instance with the switch file and one without, so the two lists can be compared with
    // each other and not with a fixed list that each new module would change.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        auto options = options_for_origin();
        if (!on) options.files = {{"nofilex.vrk", ""}};
        ApiInstance api(options);
        ASSERT_NE(api.port(), 0);
        // /info answers without the marker too, unlike the routes of file exchange.
        const auto info = api.get("/info", {.marker = false});
        ASSERT_EQ(info.status, 200);
        modules[on] = json::parse(info.body).at("data").at("vrkInfoAPI").at("modules");
    }
    // back() and erase need a filled list, and with more than two names the comparison below says
    // something.
    ASSERT_TRUE(modules[true].is_array() && modules[true].size() > 2) << modules[true];
    EXPECT_EQ(modules[true].back(), "fileexchange");
    json without = modules[true];
    without.erase(without.end() - 1);
    EXPECT_EQ(modules[false], without);
    EXPECT_NE(std::find(without.begin(), without.end(), "beid"), without.end()) << without;
}

// As an unprivileged user the kernel's own access checks answer.
TEST(FilexAsNobody, AReadOnlyTypeFolder) {
    // root passes the kernel's permission checks whatever the mode bits of a folder say, so the
    // test means something only with vrk-api run as another user; where that cannot be done it is
    // skipped with the reason.
    if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
    auto options = options_for_origin();
    options.unprivileged = true;
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0) << api.output();
    // Made by root after the start, outside the user folder: readable, not writable for nobody.
    const TempDir outside(unprivileged_root());
    const auto ro = outside / "ro";
    fs::create_directories(ro);
    // Mode 0755: the owner may write, others may only read and enter, and nobody falls under
    // "others".
    fs::permissions(ro, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    // Binding needs no right to write: it succeeds, and accessMode lacks the "w" ("dr" against
    // "drw").
    const auto bound = api.post(kF + "create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {ro.string()}}},
                                from_origin());
    ASSERT_EQ(bound.status, 200) << bound.body;
    EXPECT_EQ(api.data_of(bound)["accessMode"], "dr");
    EXPECT_EQ(api.data_of(api.post(kF + "get-access-mode", {{"entity", "e"}, {"type", "t"}}, from_origin())), "dr");
    // The same code as for a target folder that is missing or is a file.
    EXPECT_EQ(api.error_of(api.post(kF + "create-dir",
                                    {{"entity", "e"}, {"type", "t"}, {"relPath", {"x"}}, {"recursive", true}},
                                    from_origin())),
              (ApiError{400, 504129}));
    EXPECT_FALSE(fs::exists(ro / "x"));
}

// The reach rule: whatever folder a type is bound to, vrk-api's user folder,
// /proc, /sys, /dev and hidden names stay out of reach. As for a user, the

}  // namespace
}  // namespace vrk::test
