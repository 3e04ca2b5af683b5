// File exchange through the real vrk-api: types bound to folders per origin,
// the checks, folders, copies, moves and renames below type folders, and the
// store "file-exchange.json" as the program leaves it.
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
#include "support/unprivileged.hpp"
#include "support/users_folder.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kOrigin = "https://a.example";
const std::string kF = "/v3/modules/fileexchange/apps/file/";
const std::string kInvalidInput = R"({"success":false,"code":106997,"description":"Invalid Input"})";

ApiOptions options_for_origin() { return {.args = {"--cors", base64::encode(kOrigin)}}; }

RequestOptions from_origin() { return {.headers = {{"Origin", kOrigin}}}; }

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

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

class Filex : public ApiWithSimulator {
protected:
    static void SetUpTestSuite() {
        outside_ = new TempDir();
        hand_to_user(outside_->path());  // a user's folder, which file exchange writes into
        start(options_for_origin());
    }
    static void TearDownTestSuite() {
        ApiWithSimulator::TearDownTestSuite();
        delete outside_;
    }
    void SetUp() override {
        ApiWithSimulator::SetUp();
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
        fs::create_directories(work() / type);
        const auto folder = fs::canonical(work() / type).string();
        const auto answer = call("create-type", {{"entity", "e"}, {"type", type}, {"initPath", {folder}}});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return folder;
    }
    static inline TempDir* outside_ = nullptr;
};

TEST_F(Filex, WithoutAStore) {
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
    EXPECT_EQ(data_of(reset()), true);
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "e"}, {"type", "t"}})), true);
    EXPECT_FALSE(fs::exists(store()));
}

TEST_F(Filex, CreateTypeBindsTheCanonicalFolder) {
    fs::create_directories(work() / "real");
    fs::create_directory_symlink(work() / "real", work() / "link");
    const auto real = fs::canonical(work() / "real").string();
    const auto answer = call("create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {(work() / "link").string()}}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find(R"("data":{"entity":"e","type":"t","absPath":")" + real +
                               R"(","accessMode":"drw","total":0,"appId":"https://a.example"})"),
              std::string::npos)
        << answer.body;
    data_of(answer);  // the signature holds
    const std::string stored = R"({"entities":[{"appId":"https://a.example","entity":"e","types":[{"type":"t","path":")" +
                               real + R"("}]}]})";
    EXPECT_EQ(text_of(store()), stored);

    // On Linux there is no chooser: modal answers at once, nothing is stored.
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "m"}, {"modal", true}, {"initPath", {real}}})),
              (ApiError{400, 503140}));
    EXPECT_EQ(error_of(call("update-type", {{"entity", "e"}, {"type", "t"}})), (ApiError{400, 503140}));
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "m"}})), (ApiError{400, 513124}));
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "m"}, {"initPath", {"relative", "path"}}})),
              (ApiError{400, 513124}));
    EXPECT_EQ(error_of(call("update-type", {{"entity", "e"}, {"type", "nope"}})), (ApiError{400, 513124}));
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "m"}, {"timeout", -1}})), (ApiError{400, 106997}));
    EXPECT_EQ(text_of(store()), stored);

    // The type as the page sees it, and as another origin does not.
    EXPECT_EQ(data_of(call("list-type", {{"entity", "e"}, {"type", "t"}})),
              (json{{"appId", kOrigin}, {"entity", "e"}, {"type", "t"}, {"path", real}, {"access", "drw"},
                    {"status", "MAPPED"}, {"total", 0}}));
    EXPECT_EQ(data_of(call("exist-type", {{"entity", "e"}, {"type", "t"}})), true);
    EXPECT_EQ(data_of(post(kF + "exist-type", {{"entity", "e"}, {"type", "t"}})), false) << "origin \"unknown\"";
    EXPECT_EQ(data_of(call("get-access-mode", {{"entity", "e"}, {"type", "t"}})), "drw");
    fs::remove(work() / "link");
    fs::remove(work() / "real");
    EXPECT_EQ(data_of(call("list-types", {{"entity", "e"}}))["types"][0]["status"], "UNMAPPED");
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "e"}, {"type", "t"}})), true);
    EXPECT_EQ(text_of(store()), R"({"entities":[]})");
}

TEST_F(Filex, AnUnreadableStoreIsNeverOverwritten) {
    write_text(store(), "not json");
    EXPECT_EQ(data_of(reset()), false);
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "e"}, {"type", "t"}})), false);
    EXPECT_EQ(error_of(call("list-types", json::object())), (ApiError{400, 505126}));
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
    fs::create_directories(work() / "outside");
    write_text(work() / "outside" / "secret", "secret");
    write_text(work() / "t" / "x.txt", "x");
    fs::create_directory_symlink(work() / "outside", work() / "t" / "out");
    fs::create_symlink(work() / "outside" / "secret", work() / "t" / "leak");
    const auto store_before = text_of(store());
    const auto work_before = tree(work());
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
    EXPECT_EQ(text_of(store()), store_before);
    EXPECT_EQ(tree(work()), work_before);
}

// A type may be bound to a regular file: the checks examine the type's path
// as it is, and the routes that work below a folder find none there.
TEST_F(Filex, ATypeBoundToAFile) {
    const auto u = bind("u");
    write_text(work() / "f.bin", std::string(100, 'x'));
    fs::permissions(work() / "f.bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    const auto file = fs::canonical(work() / "f.bin").string();
    const auto created = data_of(call("create-type", {{"entity", "e"}, {"type", "f"}, {"initPath", {file}}}));
    EXPECT_EQ(created["accessMode"], "xrw");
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
    write_text(work() / "u" / "x", "x");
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
    const std::string stored =
        R"({"entities":[{"appId":"https://a.example","entity":"e","types":[{"type":"a","path":"/x/a"},{"type":"c","path":"/x/c1"}]},)"
        R"({"appId":"other","entity":"e","types":[{"type":"t","path":"/x/o"}]},)"
        R"({"appId":"https://a.example","entity":"e","types":[{"type":"b","path":"/x/b"},{"type":"c","path":"/x/c2"}]}]})";
    fs::create_directories(work() / "n");
    const auto n = fs::canonical(work() / "n").string();
    const std::string other = R"({"appId":"other","entity":"e","types":[{"type":"t","path":"/x/o"}]})";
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
    EXPECT_TRUE(fs::is_empty(work() / "t"));
    EXPECT_EQ(call("create-type", {{"entity", fits}, {"type", fits}, {"initPath", {t}}}).status, 200);
    EXPECT_EQ(data_of(call("exist-type", {{"entity", fits}, {"type", fits}})), true);

    // 1,000 types of the origin over two entities: the next one is refused, nothing stored.
    json entities = json::array();
    for (const char* entity : {"e", "f"}) {
        json types = json::array();
        for (int i = 0; i < 500; ++i) types.push_back({{"type", "t" + std::to_string(i)}, {"path", t}});
        entities.push_back({{"appId", kOrigin}, {"entity", entity}, {"types", types}});
    }
    write_text(store(), json{{"entities", entities}}.dump());
    const auto full = text_of(store());
    EXPECT_EQ(error_of(call("create-type", {{"entity", "e"}, {"type", "new"}, {"initPath", {t}}})),
              (ApiError{400, 505126}));
    EXPECT_EQ(error_of(call("create-type", {{"entity", "g"}, {"type", "t0"}, {"initPath", {t}}})),
              (ApiError{400, 505126}));
    EXPECT_EQ(text_of(store()), full);
    // Rebinding a type it holds, and another origin's types, go on.
    EXPECT_EQ(call("create-type", {{"entity", "f"}, {"type", "t7"}, {"initPath", {t}}}).status, 200);
    EXPECT_EQ(post(kF + "create-type", {{"entity", "e"}, {"type", "new"}, {"initPath", {t}}}).status, 200);
    EXPECT_EQ(data_of(call("list-types", json::object()))["total"], 1000);
}

TEST_F(Filex, FoldersAndFiles) {
    const auto t = bind("t");
    const auto u = bind("u");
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

    write_text(work() / "t" / "a" / "report.txt", "new content");
    write_text(work() / "u" / "old.txt", "old content that is longer");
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
    EXPECT_EQ(data_of(call("exist-file", {{"entity", "e"}, {"type", "u"}, {"relPath", json::array()}})), false);
    EXPECT_EQ(data_of(call("get-access-mode", {{"entity", "e"}, {"type", "u"}, {"relPath", {"final.txt"}}})), "rw");
    EXPECT_EQ(data_of(call("get-access-mode", {{"entity", "e"}, {"type", "u"}, {"relPath", {"gone"}}})), "");

    // create-type-dirs binds the type and makes its folders; a link out makes nothing.
    fs::create_directories(work() / "outside");
    fs::create_directory_symlink(work() / "outside", work() / "u" / "out");
    const auto dirs = data_of(call("create-type-dirs", {{"entity", "e"}, {"type", "d"}, {"initPath", {u}},
                                                        {"relPath", {"x", "y/z"}}}));
    EXPECT_EQ(dirs["absPath"], u);
    EXPECT_TRUE(fs::is_directory(work() / "u" / "x" / "y" / "z"));
    EXPECT_EQ(data_of(call("create-type-dirs", {{"entity", "e"}, {"type", "d2"}, {"initPath", {u}},
                                                {"relPath", {"out", "made"}}}))["absPath"],
              u);
    EXPECT_TRUE(fs::is_empty(work() / "outside"));
    EXPECT_TRUE(logged("Could not create folder for create type mapping: "));
}

TEST_F(Filex, PagingQueries) {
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
    EXPECT_EQ(post(kF + "list-types", json::object(), {.marker = false, .headers = {{"Origin", kOrigin}}}).status, 404);
    EXPECT_EQ(api().request("POST", kF + "reset-config", "{}", from_origin()).status, 404);
    EXPECT_EQ(api().request("GET", kF + "list-types", "", from_origin()).status, 404);
}

// Many changes at once are all kept; a kill amid changes leaves a whole store.
TEST(FilexStoreUnderLoad, ConcurrentChangesAndAKill) {
    ApiInstance api(options_for_origin());
    ASSERT_NE(api.port(), 0);
    TempDir outside;  // outside the user folder
    fs::create_directories(outside / "t");
    const auto folder = fs::canonical(outside / "t").string();
    auto create = [&](int i) {
        return api.post(kF + "create-type", {{"entity", "e"}, {"type", "t" + std::to_string(i)}, {"initPath", {folder}}},
                        from_origin());
    };
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 10; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 10; ++i)
                if (create(c * 10 + i).status == 200) ++ok;
        });
    for (auto& client : clients) client.join();
    EXPECT_EQ(ok, 100);
    auto read = json::parse(read_text(api.folder() / "file-exchange.json"));
    EXPECT_EQ(read["entities"][0]["types"].size(), 100u);

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int c = 0; c < 4; ++c)
        writers.emplace_back([&, c] {
            for (int i = 0; !stop; ++i) {
                try {
                    create(1000 + c * 100000 + i);
                } catch (...) {
                    return;  // the server is gone
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(api.process().send_signal(SIGKILL));
    api.process().wait_exit();
    stop = true;
    for (auto& writer : writers) writer.join();
    const auto text = read_text(api.folder() / "file-exchange.json");
    ASSERT_TRUE(json::accept(text)) << text.substr(0, 200);
    EXPECT_GE(json::parse(text)["entities"][0]["types"].size(), 100u);
}

TEST(FilexSwitchedOff, NoFilexMarkerLeavesTheRoutesUnserved) {
    const std::string stored = R"({"entities":[{"appId":"https://a.example","entity":"e","types":[]}]})";
    auto options = options_for_origin();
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

// Every route reads "file-exchange.json" once ("File exists: " is logged at
// each read), whatever it goes on to change.
TEST(FilexStoreReads, EachRequestReadsTheStoreOnce) {
    auto options = options_for_origin();
    options.log = "vrk_api_main=info,vrk_api=info,vrk_api::modules::mod_filex::filex_utils=debug";
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0) << api.output();
    TempDir outside;
    hand_to_user(outside.path());
    for (const char* folder : {"t", "u"}) fs::create_directories(outside / folder);
    write_text(outside / "t" / "a.txt", "a");
    const auto t = fs::canonical(outside / "t").string();
    const auto u = fs::canonical(outside / "u").string();
    auto reads = [&api] {
        const auto output = api.output();
        std::size_t n = 0;
        for (auto at = output.find("File exists: "); at != std::string::npos; at = output.find("File exists: ", at + 1))
            ++n;
        return n;
    };
    const std::string form =
        "--XyZ\r\nContent-Disposition: form-data; name=\"entity\"\r\n\r\ne\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nt\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.txt\"\r\n\r\nb\r\n--XyZ--\r\n";
    const struct {
        const char* route;
        json body;
    } cases[] = {
        {"create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {t}}}},
        {"create-type-dirs", {{"entity", "e"}, {"type", "u"}, {"initPath", {u}}, {"relPath", {"in"}}}},
        {"list-types", json::object()},
        {"list-type", {{"entity", "e"}, {"type", "t"}}},
        {"exist-type", {{"entity", "e"}, {"type", "t"}}},
        {"exist-file", {{"entity", "e"}, {"type", "t"}, {"relPath", {"a.txt"}}}},
        {"get-access-mode", {{"entity", "e"}, {"type", "t"}}},
        {"create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", {"d"}}, {"recursive", true}}},
        {"copy-file", {{"entity", "e"}, {"fromType", "t"}, {"toType", "u"}, {"fileName", "a.txt"}, {"newFileName", "c.txt"}}},
        {"rename-file", {{"entity", "e"}, {"type", "u"}, {"fileName", "c.txt"}, {"newFileName", "r.txt"}}},
        {"move-file", {{"entity", "e"}, {"fromType", "u"}, {"toType", "t"}, {"fileName", "r.txt"}}},
        {"list-type-content", {{"entity", "e"}, {"type", "t"}}},
        {"list-content", {{"entity", "e"}}},
        {"get-file-info", {{"entity", "e"}, {"type", "t"}, {"fileName", "a.txt"}}},
        {"upload", {{"entity", "e"}, {"type", "t"}, {"fileName", "a.txt"}}},
        {"download", nullptr},
        {"update-type", {{"entity", "e"}, {"type", "u"}}},  // no chooser here: refused after its read
        {"delete-type", {{"entity", "e"}, {"type", "u"}}},
        {"reset-config", nullptr},
    };
    const auto start = reads();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        const auto before = reads();
        HttpAnswer answer;
        if (std::string(c.route) == "download") {
            answer = api.request("POST", kF + "download", form,
                                 {.headers = {{"Origin", kOrigin}, {"Content-Type", "multipart/form-data; boundary=XyZ"}}});
        } else if (std::string(c.route) == "reset-config") {
            answer = api.request("DELETE", kF + "reset-config", "", from_origin());
        } else {
            answer = api.post(kF + c.route, c.body, from_origin());
        }
        EXPECT_EQ(answer.status, std::string(c.route) == "update-type" ? 400 : 200) << answer.body;
        ASSERT_TRUE(wait_until([&] { return reads() >= before + 1; })) << "the store is read";
        EXPECT_EQ(reads(), before + 1);
    }
    // Once a last request's line is out, every earlier one is: none read it twice.
    EXPECT_EQ(api.post(kF + "list-types", json::object(), from_origin()).status, 200);
    const auto all = start + std::size(cases) + 1;
    ASSERT_TRUE(wait_until([&] { return reads() >= all; }));
    EXPECT_EQ(reads(), all);
}

// As an unprivileged user the kernel's own access checks answer.
TEST(FilexAsNobody, AReadOnlyTypeFolder) {
    if (const auto why = why_not_unprivileged()) GTEST_SKIP() << *why;
    auto options = options_for_origin();
    options.unprivileged = true;
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0) << api.output();
    // Made by root after the start, outside the user folder: readable, not writable for nobody.
    const TempDir outside(unprivileged_root());
    const auto ro = outside / "ro";
    fs::create_directories(ro);
    fs::permissions(ro, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    const auto bound = api.post(kF + "create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {ro.string()}}},
                                from_origin());
    ASSERT_EQ(bound.status, 200) << bound.body;
    EXPECT_EQ(api.data_of(bound)["accessMode"], "dr");
    EXPECT_EQ(api.data_of(api.post(kF + "get-access-mode", {{"entity", "e"}, {"type", "t"}}, from_origin())), "dr");
    EXPECT_EQ(api.error_of(api.post(kF + "create-dir",
                                    {{"entity", "e"}, {"type", "t"}, {"relPath", {"x"}}, {"recursive", true}},
                                    from_origin())),
              (ApiError{400, 504129}));
    EXPECT_FALSE(fs::exists(ro / "x"));
}

// The reach rule: whatever folder a type is bound to, vrk-api's user folder,
// /proc, /sys, /dev and hidden names stay out of reach. As for a user, the
// user folder lies inside a home folder (a test folder stands in for it).
class FilexReach : public testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new TempDir();
        hand_to_user(home_->path());  // a user's home folder, which file exchange writes into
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
    static void TearDownTestSuite() {
        delete api_;
        delete home_;
    }
    void SetUp() override {
        ASSERT_NE(api_->port(), 0);
        ASSERT_EQ(user().parent_path(), home());
        ASSERT_TRUE(fs::exists(user() / "device.priv"));
        fs::remove(user() / "file-exchange.json");
        for (const auto& entry : fs::directory_iterator(home()))
            if (entry.path() != user()) fs::remove_all(entry.path());
        fs::create_directories(home() / "docs");
        write_text(home() / "docs" / "report.txt", "report");
        fs::create_directories(home() / ".ssh");
        write_text(home() / ".ssh" / "id_rsa", "SSH PRIVATE KEY");
        // A link inside the home folder that resolves into the user folder.
        fs::create_directory_symlink(user().filename(), home() / "to-vrk");
    }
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
        for (const auto& c : cases) {
            json body = c.body;
            body["entity"] = "e";
            SCOPED_TRACE(std::string(c.route) + " " + body.dump());
            const auto answer = call(c.route, body);
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(answer.body, kInvalidInput);
        }
    }
    static void bind(const std::string& type, const fs::path& folder) {
        const auto answer = call("create-type", {{"entity", "e"}, {"type", type}, {"initPath", {folder.string()}}});
        ASSERT_EQ(answer.status, 200) << type << ": " << answer.body;
    }
    // A form with one file part "a.txt" holding "content".
    static HttpAnswer download(const std::vector<std::pair<std::string, std::string>>& texts) {
        std::string body;
        for (const auto& [name, value] : texts)
            body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\ncontent\r\n--XyZ--\r\n";
        return api_->request("POST", kF + "download", body,
                             {.headers = {{"Origin", kOrigin}, {"Content-Type", "multipart/form-data; boundary=XyZ"}}});
    }
    // Every name below the home folder but inside the user folder (vrk-api and
    // the simulator write there themselves), links not followed.
    static std::set<std::string> home_tree() {
        std::set<std::string> names;
        for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == user()) it.disable_recursion_pending();
            names.insert(fs::relative(it->path(), home()).string() + " " +
                         (it->is_regular_file() ? read_text(it->path()) : ""));
        }
        return names;
    }
    static inline TempDir* home_ = nullptr;
    static inline ApiInstance* api_ = nullptr;
};

// (bound folder, route, path) -> answer: every route that names a path.
TEST_F(FilexReach, NoRouteReachesTheUserFolderTheKernelsTreesOrHiddenNames) {
    bind("home", home());
    bind("docs", home() / "docs");
    bind("root", "/");
    const auto store_before = read_text(user() / "file-exchange.json");
    const auto home_before = home_tree();
    const auto key_before = read_text(user() / "device.priv");
    std::vector<std::string> root_to_user;  // the user folder named below "/"
    for (const auto& part : user().relative_path()) root_to_user.push_back(part.string());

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
    EXPECT_EQ(read_text(user() / "file-exchange.json"), store_before);
    EXPECT_EQ(home_tree(), home_before);
    EXPECT_EQ(read_text(user() / "device.priv"), key_before);
    EXPECT_FALSE(fs::exists(user() / "made"));
    EXPECT_FALSE(fs::exists(user() / "r"));
    EXPECT_FALSE(fs::exists(user() / "a.txt"));

    // What stays in reach answers as before.
    EXPECT_EQ(api_->data_of(call("get-access-mode", {{"entity", "e"}, {"type", "home"}, {"relPath", {"docs"}}})), "drw");
    EXPECT_EQ(api_->data_of(call("copy-file", {{"entity", "e"}, {"fromType", "docs"}, {"toType", "home"},
                                               {"fileName", "report.txt"}, {"newFileName", "copy.txt"}}))["size"],
              6);
    EXPECT_EQ(download({{"entity", "e"}, {"type", "home"}, {"relPath", "in"}}).status, 200);
    EXPECT_EQ(read_text(home() / "in" / "a.txt"), "content");

    // Listings leave out what is out of reach.
    auto names_of = [](const json& data) {
        std::set<std::string> names;
        for (const auto& f : data["files"]) names.insert(f["name"].get<std::string>());
        return names;
    };
    EXPECT_EQ(names_of(api_->data_of(call("list-type-content", {{"entity", "e"}, {"type", "home"}}))),
              (std::set<std::string>{"docs", "copy.txt", "in"}));
    const auto root = names_of(api_->data_of(call("list-type-content", {{"entity", "e"}, {"type", "root"}})));
    EXPECT_FALSE(root.empty());
    for (const char* closed : {"proc", "sys", "dev"}) EXPECT_EQ(root.count(closed), 0u) << closed;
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
    ASSERT_EQ(types.size(), 2u);
    for (const auto& type : types) {
        EXPECT_EQ(type["access"], "");
        EXPECT_EQ(type["status"], "UNMAPPED");
    }
    EXPECT_EQ(api_->data_of(call("list-content", {{"entity", "e"}}))["total"], 0);
    EXPECT_EQ(read_text(user() / "file-exchange.json"), stored.dump());
    // Deleting them works.
    EXPECT_EQ(api_->data_of(call("delete-type", {{"entity", "e"}, {"type", "user"}})), true);
    EXPECT_EQ(api_->data_of(call("delete-type", {{"entity", "e"}, {"type", "proc"}})), true);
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
    EXPECT_FALSE(fs::exists(home() / "docs" / "environ"));
    EXPECT_EQ(read_text(user() / "device.priv"), key);
    // The log holds no secret either.
    EXPECT_EQ(api_->output().find(ssh_key), std::string::npos);
}

}  // namespace
}  // namespace vrk::test
