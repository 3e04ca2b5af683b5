// File exchange through the real vrk-api: types bound to folders per origin,
// the checks, folders, copies, moves and renames below type folders, and the
// store "file-exchange.json" as the program leaves it.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "support/api_with_simulator.hpp"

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

// As an unprivileged user the kernel's own access checks answer.
TEST(FilexAsNobody, AReadOnlyTypeFolder) {
    TempDir wrapper_dir;
    const auto wrapper = wrapper_dir / "vrk-api-as-nobody";
    write_text(wrapper, "#!/bin/sh\nchown -R 65534:65534 . || exit 1\n"
                        "exec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$VRK_FILEX_REAL_API\" \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    auto options = options_for_origin();
    options.env = {{"VRK_FILEX_REAL_API", api_program().string()}};
    ::setenv("VRK_TEST_API_PROGRAM", wrapper.c_str(), 1);
    ApiInstance api(options);
    ::unsetenv("VRK_TEST_API_PROGRAM");
    ASSERT_NE(api.port(), 0) << api.output();
    // Made by root after the start, outside the user folder: readable, not writable for nobody.
    TempDir outside;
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

}  // namespace
}  // namespace vrk::test
