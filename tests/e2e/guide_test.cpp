// What the page developer's guide (docs/api.md) and the operator's guide
// (docs/operations.md) say, against the real programs: each test reads the
// guide's words for one behaviour and drives vrk-api (with the demo's cards),
// vrk-reg or the registry's answers to see that they do what the words say.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "reg_support.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/file_exchange_routes.hpp"
#include "support/http_client.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"
#include "support/tls_pair.hpp"
#include "support/users_folder.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace filex;

const std::string kBeidReader = "57a3e2e71c48cee9";

const std::string& guide() {
    static const std::string text = read_text(fs::path(VRK_SOURCE_DIR) / "docs" / "api.md");
    return text;
}

// The guide's line (a table row or a sentence's line) that holds `words`; empty when none does.
std::string guide_line(const std::string& words) {
    std::istringstream lines(guide());
    for (std::string line; std::getline(lines, line);)
        if (line.find(words) != std::string::npos) return line;
    return {};
}

// The guide with the lines of each paragraph joined by blanks.
const std::string& joined_guide() {
    static const std::string text = std::regex_replace(guide(), std::regex("([^\n])\n(?=[^\n])"), "$1 ");
    return text;
}

// The guide's paragraph (up to an empty line) that holds `words`, its lines joined by blanks.
std::string guide_paragraph(const std::string& words, const std::string& text = guide()) {
    const auto at = text.find(words);
    if (at == std::string::npos && &text == &guide()) return guide_paragraph(words, joined_guide());
    if (at == std::string::npos) return {};
    auto start = text.rfind("\n\n", at);
    start = start == std::string::npos ? 0 : start + 2;
    const auto end = text.find("\n\n", at);
    return std::regex_replace(text.substr(start, end - start), std::regex("\n"), " ");
}

// The error table's row of `name`.
std::string error_row(const std::string& name) { return guide_line("| `" + name + "` |"); }

// The scenario scripts/demo-scenario writes, made once.
json demo_scenario() {
    static const json scenario = [] {
        static TempDir folder;
        const std::string command = std::string("python3 '") + VRK_SOURCE_DIR + "/scripts/demo-scenario' '" +
                                    folder.path().string() + "'";
        if (std::system(command.c_str()) != 0) return json();
        return json::parse(read_text(folder.path() / "scenario.json"));
    }();
    return scenario;
}

struct CurlAnswer {
    long status = 0;
    std::string body;
};

// One vrk-api with the demo's cards, one allowed origin, an application-data
// folder of its own and a folder for type folders outside its user folder.
class Guide : public ApiWithSimulator {
protected:
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
        ASSERT_FALSE(demo_scenario().is_null()) << "scripts/demo-scenario failed";
        data_home_ = new TempDir();
        outside_ = new TempDir();
        hand_to_user(outside_->path());
        start({.scenario = demo_scenario(),
               .args = {"--cors", base64::encode(kOrigin)},
               .env = {{"XDG_DATA_HOME", data_home_->path().string()}}});
    }
    static void TearDownTestSuite() {
        ApiWithSimulator::TearDownTestSuite();
        delete data_home_;
        delete outside_;
    }
    void SetUp() override {
        ApiWithSimulator::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        fs::remove(api().folder() / "file-exchange.json");
        fs::remove_all(types());
        fs::create_directories(types());
    }

    static fs::path types() { return outside_->path() / "types"; }
    static HttpAnswer call(const std::string& route, const json& body) { return post(kF + route, body, from_origin()); }
    // Binds type `type` of entity "e" to `folder` (made when missing).
    static std::string bind(const std::string& type, const fs::path& folder) {
        fs::create_directories(folder);
        const auto canonical = fs::canonical(folder).string();
        EXPECT_EQ(call("create-type", {{"entity", "e"}, {"type", type}, {"initPath", {canonical}}}).status, 200);
        return canonical;
    }
    // A form sent with curl, as a page's form is: `args` are curl's -F arguments.
    static CurlAnswer download(const std::vector<std::string>& args) {
        TempDir out;
        std::string command = "curl -sS -k -o '" + (out / "body").string() + "' -w '%{http_code}' -H 'X-CSRF-Token: " +
                              client_marker() + "' -H 'Origin: " + kOrigin + "'";
        for (const auto& arg : args) command += " '" + arg + "'";
        command += " '" + api().url(kF + "download") + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string printed;
        char buffer[256];
        while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) printed += buffer;
        if (pipe != nullptr) ::pclose(pipe);
        CurlAnswer answer;
        std::istringstream(printed) >> answer.status;
        if (fs::exists(out / "body")) answer.body = read_text(out / "body");
        return answer;
    }
    static HttpAnswer as_http(const CurlAnswer& answer) { return {answer.status, {}, answer.body}; }
    static std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

private:
    static inline TempDir* data_home_ = nullptr;
    static inline TempDir* outside_ = nullptr;
};

// list-types takes no paging query: its row offers none, and a query changes nothing.
TEST_F(Guide, ListTypesTakesNoPagingQuery) {
    const std::string row = guide_line("| `list-types`");
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.find("start"), std::string::npos) << row;
    EXPECT_NE(guide_line("| `list-type-content` (`?start&size").find("start"), std::string::npos);

    for (const char* type : {"b", "a", "c"}) bind(type, types() / type);
    const auto all = data_of(call("list-types", json::object()));
    ASSERT_EQ(all["types"].size(), 3u) << all.dump();
    for (const char* query : {"?start=0&size=1", "?start=1&size=1&sort=DESC", "?sort=ASC"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(data_of(post(kF + "list-types" + query, json::object(), from_origin())), all);
    }
}

// An unknown entity: "Type error" from the routes that look up a type,
// "Entity error" only from list-content and a download without an entity, as
// the error table's rows say.
TEST_F(Guide, AnUnknownEntityAnswersAsTheErrorTableSays) {
    const auto t = bind("t", types() / "T");
    write_text(fs::path(t) / "x.txt", "x");
    const std::string entity_row = error_row("EntityException");
    const std::string type_row = error_row("TypeException");
    EXPECT_NE(entity_row.find("`list-content`"), std::string::npos) << entity_row;
    EXPECT_NE(entity_row.find("`download` without `entity`"), std::string::npos) << entity_row;
    EXPECT_NE(type_row.find("an unknown entity"), std::string::npos) << type_row;
    EXPECT_NE(type_row.find("`list-type`"), std::string::npos) << type_row;
    EXPECT_NE(type_row.find("`get-file-info`"), std::string::npos) << type_row;

    const ApiError kType{400, 513124}, kEntity{400, 513125};
    const struct {
        std::string route;
        json body;
        ApiError error;
    } cases[] = {
        {"list-type", {{"entity", "nobody"}, {"type", "t"}}, kType},
        {"get-file-info", {{"entity", "nobody"}, {"type", "t"}, {"fileName", "x.txt"}}, kType},
        {"list-content", {{"entity", "nobody"}}, kEntity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        const auto error = error_of(call(c.route, c.body));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.description, c.error == kType ? "Type error" : "Entity error");
    }
    TempDir src;
    write_text(src / "f.txt", "f");
    EXPECT_EQ(error_of(as_http(download({"-F", "type=t", "-F", "file=@" + (src / "f.txt").string()}))), kEntity);
}

// delete-type answers true for an unknown entity and a type already gone, and
// false only where the guide says.
TEST_F(Guide, DeleteTypeAnswersFalseOnlyWhereTheGuideSays) {
    const std::string row = guide_line("| `delete-type` |");
    EXPECT_NE(row.find("`true`, also for an unknown entity or a type already gone"), std::string::npos) << row;
    EXPECT_NE(row.find("`false` when \"file-exchange.json\" cannot be read or written"), std::string::npos) << row;

    bind("t", types() / "T");
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "nobody"}, {"type", "t"}})), true);
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "e"}, {"type", "t"}})), true);
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "e"}, {"type", "t"}})), true);
    write_text(api().folder() / "file-exchange.json", "not json");
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "e"}, {"type", "t"}})), false);
}

// The file-exchange rows a page developer asked about, as the product answers:
// exist-file is false for a folder, a paged listing's total is the page's
// length, entity and type names may hold ":", and reset-config removes the
// calling origin's types only.
TEST_F(Guide, FileExchangeRowsHoldAsWritten) {
    for (const char* words : {"`false` for a folder", "`total` is the number of entries in this answer",
                              "removes every type of the calling page's origin", "a type \"a:b\" is created"})
        EXPECT_NE(joined_guide().find(words), std::string::npos) << words;

    const auto folder = bind("t", types() / "T");
    fs::create_directories(types() / "T" / "sub");
    for (const char* name : {"a", "b", "c"}) write_text(types() / "T" / name, name);
    EXPECT_EQ(data_of(call("exist-file", {{"entity", "e"}, {"type", "t"}, {"relPath", {"a"}}})), true);
    EXPECT_EQ(data_of(call("exist-file", {{"entity", "e"}, {"type", "t"}, {"relPath", {"sub"}}})), false);
    EXPECT_EQ(data_of(call("exist-file", {{"entity", "e"}, {"type", "t"}, {"relPath", json::array()}})), false);

    const auto page = data_of(post(kF + "list-type-content?start=1&size=2", {{"entity", "e"}, {"type", "t"}},
                                   from_origin()));
    EXPECT_EQ(page["total"], 2) << page;
    EXPECT_EQ(page["files"].size(), 2u) << page;

    EXPECT_EQ(call("create-type", {{"entity", "x:y"}, {"type", "a:b"}, {"initPath", {folder}}}).status, 200);
    EXPECT_EQ(data_of(call("exist-type", {{"entity", "x:y"}, {"type", "a:b"}})), true);

    // Another origin's type stays through this origin's reset.
    ASSERT_EQ(post(kF + "create-type", {{"entity", "e"}, {"type", "theirs"}, {"initPath", {folder}}}).status, 200);
    EXPECT_EQ(data_of(api().request("DELETE", kF + "reset-config", "", from_origin())), true);
    EXPECT_EQ(data_of(call("exist-type", {{"entity", "e"}, {"type", "t"}})), false);
    EXPECT_EQ(data_of(call("exist-type", {{"entity", "x:y"}, {"type", "a:b"}})), false);
    EXPECT_EQ(data_of(post(kF + "exist-type", {{"entity", "e"}, {"type", "theirs"}})), true);
}

// The file-exchange rows a page developer met last: exist-file needs its
// relPath; get-file-info of a name that names nothing answers the time of
// the answer; no route deletes what is on disk; a browser's "%22" and "%0A"
// are stored as they come; the unquoted name of the upload header is cut by
// a client that reads it (curl -OJ).
TEST_F(Guide, TheLastFileExchangeRowsHoldAsWritten) {
    for (const char* words : {"`relPath` required: a body without it is 400 106997 \"Invalid JSON Body\"",
                              "a name that names nothing is no error: size 0, `isDir` false, no access letters, and "
                              "`lastModificationTime` the time of the answer",
                              "No route deletes a file or a folder", "such a name is stored as it comes, \"%22\" and all",
                              "`curl -OJ` saves \"a;b c.txt\" as \"a\""})
        EXPECT_NE(joined_guide().find(words), std::string::npos) << words;

    const auto t = bind("t", types() / "T");
    write_text(fs::path(t) / "kept.txt", "kept");
    EXPECT_EQ(error_of(call("exist-file", {{"entity", "e"}, {"type", "t"}})), (ApiError{400, 106997}));
    EXPECT_EQ(data_of(call("exist-file", {{"entity", "e"}, {"type", "t"}, {"relPath", {"kept.txt"}}})), true);

    const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const auto before = now();
    const json missing = data_of(call("get-file-info", {{"entity", "e"}, {"type", "t"}, {"fileName", "none.txt"}}));
    const auto after = now();
    EXPECT_EQ(missing["size"], 0) << missing;
    EXPECT_EQ(missing["isDir"], false) << missing;
    EXPECT_EQ(missing["access"], "") << missing;
    std::tm parts{};
    std::istringstream(missing["lastModificationTime"].get<std::string>()) >> std::get_time(&parts, "%d/%m/%Y %H:%M:%S");
    const auto answered = ::timegm(&parts);
    EXPECT_GE(answered, before - 1) << missing;
    EXPECT_LE(answered, after + 1) << missing;

    // A browser's form encoding of `a"b<LF>c.txt`: stored as it comes.
    TempDir src;
    write_text(src / "f.txt", "f");
    const auto sent = download({"-F", "entity=e", "-F", "type=t", "-F", "file=@" + (src / "f.txt").string() + ";filename=a%22b%0Ac.txt"});
    EXPECT_EQ(data_of(as_http(sent))["path"], t + "/a%22b%0Ac.txt") << sent.body;

    // Forgetting the type, then every type of the origin, leaves the files.
    EXPECT_EQ(data_of(call("delete-type", {{"entity", "e"}, {"type", "t"}})), true);
    bind("t", t);
    EXPECT_EQ(data_of(api().request("DELETE", kF + "reset-config", "", from_origin())), true);
    EXPECT_EQ(names_in(t), (std::set<std::string>{"kept.txt", "a%22b%0Ac.txt"}));

    // The upload header's name, unquoted: curl -OJ ends it at the ";".
    bind("t", t);
    write_text(fs::path(t) / "a;b c.txt", "12345");
    TempDir saved;
    const std::string command = "cd '" + saved.path().string() + "' && curl -sS -k -OJ -H 'X-CSRF-Token: " +
                                client_marker() + "' -H 'Origin: " + kOrigin +
                                "' -H 'Content-Type: application/json' -d '" +
                                json{{"entity", "e"}, {"type", "t"}, {"fileName", "a;b c.txt"}}.dump() + "' '" +
                                api().url(kF + "upload") + "'";
    const auto run = run_command(command);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(names_in(saved.path()), std::set<std::string>{"a"}) << run.output;
}

// ?cardInserted=false keeps the readers without a card, not every reader.
TEST_F(Guide, CardInsertedFalseKeepsOnlyTheReadersWithoutACard) {
    const std::string row = guide_line("| `GET /v3/readers[?cardInserted=true\\|false]");
    EXPECT_NE(row.find("`cardInserted=false` only those that hold none (not every reader)"), std::string::npos) << row;
    const auto ids = [](const std::string& query) {
        std::set<std::string> found;
        for (const auto& reader : data_of(get("/v3/readers" + query))) found.insert(reader["id"].get<std::string>());
        return found;
    };
    const std::set<std::string> empty{"c8d31f8ed44d3b6f"};
    const std::set<std::string> holding{kBeidReader, "3f1e6b2a9c0d4e57", "9b2c7d4e1f0a3b68"};
    EXPECT_EQ(ids("?cardInserted=false"), empty);
    EXPECT_EQ(ids("?cardInserted=true"), holding);
    EXPECT_EQ(ids("").size(), 4u);
}

// A signature shows the answer's origin, not its freshness: the same data
// carries the same signature each time.
TEST_F(Guide, TheSameAnswerCarriesTheSameSignature) {
    EXPECT_NE(joined_guide().find("the same `data` always carries the same signature"), std::string::npos);
    const auto first = get("/v3/readers/" + kBeidReader);
    const auto second = get("/v3/readers/" + kBeidReader);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, second.body);
    EXPECT_NE(json::parse(first.body)["signature"], "");
}

// The names of a received file: separators, ":" and a drive are taken out,
// not refused; a name beyond 255 bytes is cut (its extension with it); an
// existing file is replaced, by a download, a copy and a renaming alike.
TEST_F(Guide, ReceivedNamesAreSanitisedCutAndReplaceExistingFiles) {
    const std::string names = guide_paragraph("Received names");
    for (const char* words : {"are not refused", "255 bytes", "replace"})
        EXPECT_NE(names.find(words), std::string::npos) << words << " in: " << names;

    const auto t = bind("t", types() / "T");
    TempDir src;
    write_text(src / "f.txt", "new");
    const struct {
        std::string file_name;
        std::string stored;
    } cases[] = {
        {"a/b\\c.txt", "abc.txt"},
        {"C:\\report.txt", "Creport.txt"},
        {"x:y.txt", "xy.txt"},
        {std::string(300, 'n') + ".txt", std::string(255, 'n')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_name);
        fs::remove_all(t);
        fs::create_directories(t);
        const auto answer = download({"-F", "entity=e", "-F", "type=t", "-F", "fileName=" + c.file_name, "-F",
                                      "file=@" + (src / "f.txt").string()});
        EXPECT_EQ(data_of(as_http(answer))["path"], t + "/" + c.stored) << answer.body;
        EXPECT_EQ(names_in(t), std::set<std::string>{c.stored});
    }

    // Each write over an existing name replaces that file.
    fs::remove_all(t);
    fs::create_directories(t);
    write_text(fs::path(t) / "old.txt", "old");
    write_text(fs::path(t) / "other.txt", "other");
    ASSERT_EQ(download({"-F", "entity=e", "-F", "type=t", "-F", "fileName=old.txt", "-F",
                        "file=@" + (src / "f.txt").string()})
                  .status,
              200);
    EXPECT_EQ(read_text(fs::path(t) / "old.txt"), "new");
    ASSERT_EQ(call("copy-file", {{"entity", "e"}, {"fromType", "t"}, {"toType", "t"}, {"fileName", "other.txt"},
                                 {"newFileName", "old.txt"}})
                  .status,
              200);
    EXPECT_EQ(read_text(fs::path(t) / "old.txt"), "other");
    write_text(fs::path(t) / "third.txt", "third");
    ASSERT_EQ(call("rename-file", {{"entity", "e"}, {"type", "t"}, {"fileName", "third.txt"}, {"newFileName", "old.txt"}})
                  .status,
              200);
    EXPECT_EQ(read_text(fs::path(t) / "old.txt"), "third");
    EXPECT_EQ(names_in(t), (std::set<std::string>{"old.txt", "other.txt"}));
}

// A page cannot read the upload answer's headers (no header is exposed to
// it): the guide says so and names where the file's name comes from.
TEST_F(Guide, APageReadsNoHeaderOfTheUploadAnswer) {
    const std::string row = guide_line("| `upload` |");
    EXPECT_NE(row.find("a page cannot read this header"), std::string::npos) << row;
    const auto t = bind("t", types() / "T");
    write_text(fs::path(t) / "x.txt", "12345");
    const auto answer = call("upload", {{"entity", "e"}, {"type", "t"}, {"fileName", "x.txt"}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "12345");
    EXPECT_EQ(answer.headers.first("Content-Disposition"), "form-data; filename=x.txt");
    EXPECT_EQ(answer.headers.first("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_FALSE(answer.headers.has("Access-Control-Expose-Headers"));
}

// The JSON body's limit as the guide names it: one byte more, and a body
// that is not declared JSON, are no JSON body of the route.
TEST_F(Guide, AJsonBodyOverTheLimitOrOfAnotherTypeIsNoJsonBody) {
    const std::string limit = guide_paragraph("Bodies are JSON");
    std::smatch bytes;
    ASSERT_TRUE(std::regex_search(limit, bytes, std::regex(R"(at most ([0-9,]+) bytes \(`--payload\.size`)"))) << limit;
    const std::size_t most = std::stoul(std::regex_replace(bytes[1].str(), std::regex(","), ""));
    EXPECT_EQ(most, 2000u * 1024u);

    // A body of exactly `size` bytes that is valid JSON of /encrypt but for its length.
    const auto body_of = [](std::size_t size) {
        const std::string head = R"({"data":"x","pad":")";
        return head + std::string(size - head.size() - 2, 'p') + "\"}";
    };
    const auto within = post_raw("/encrypt", body_of(most));
    EXPECT_EQ(within.status, 200) << within.body.substr(0, 200);
    const struct {
        const char* name;
        std::string body;
        std::string type;
    } cases[] = {
        {"one byte over the limit", body_of(most + 1), "application/json"},
        {"text/plain", R"({"data":"x"})", "text/plain"},
        {"form", R"({"data":"x"})", "application/x-www-form-urlencoded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = error_of(post_raw("/encrypt", c.body, {.headers = {{"Content-Type", c.type}}}));
        EXPECT_EQ(error, (ApiError{400, 106997}));
        EXPECT_EQ(error.description, "Invalid JSON Body");
    }
}

// /encrypt answers its ciphertext inside an object: the PIN a page sends is
// the text in it (answer.data.data); the object itself is no JSON body.
TEST_F(Guide, ThePinToSendIsTheTextInsideEncryptsAnswer) {
    const std::string row = guide_line("| `POST /encrypt`");
    EXPECT_NE(row.find("is `answer.data.data`"), std::string::npos) << row;
    EXPECT_NE(row.find("sending the object as `pin` answers 400 106997 \"Invalid JSON Body\""), std::string::npos) << row;
    const json data = data_of(post("/encrypt", {{"data", "1234"}}));
    ASSERT_TRUE(data.is_object() && data.size() == 1 && data["data"].is_string()) << data;
    const std::string verify = "/v3/modules/beid/apps/token/readers/" + kBeidReader + "/verify-pin";
    const auto error = error_of(post(verify, {{"pin", data}}));
    EXPECT_EQ(error, (ApiError{400, 106997}));
    EXPECT_EQ(error.description, "Invalid JSON Body");
    EXPECT_EQ(data_of(post(verify, {{"pin", data["data"]}})), (json{{"verified", true}}));
}

// The PKCS#11 configuration names only the paths it holds: no member is null.
TEST_F(Guide, ThePkcs11ConfigLeavesOutThePathsItHasNone) {
    const std::string row = guide_line("| `POST /v3/modules/pkcs11/apps/token/config` |");
    EXPECT_NE(row.find("a member with no path is left out, never `null`"), std::string::npos) << row;
    const std::string config = "/v3/modules/pkcs11/apps/token/config";
    ASSERT_EQ(api().request("PATCH", config + "/reset", "").status, 200);
    EXPECT_EQ(data_of(get(config)), json::object());
    const std::string library = "/usr/lib/nowhere/libtoken.so";
    EXPECT_EQ(data_of(post(config, {{"linux", library}})), (json{{"linux", library}}));
    EXPECT_EQ(data_of(get(config)), (json{{"linux", library}}));
    ASSERT_EQ(api().request("PATCH", config + "/reset", "").status, 200);
    EXPECT_EQ(data_of(get(config)), json::object());
}

// The longest text /encrypt takes, as the guide names it, and the error of one byte more.
TEST_F(Guide, EncryptTakesTheLongestTextTheGuideNames) {
    const std::string row = guide_line("| `POST /encrypt`");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(row, found, std::regex(R"re(at most ([0-9]+) bytes of UTF-8[^;]*; a longer one: ([0-9]{3}) ([0-9]+) "([^"]+)")re"))) << row;
    const std::size_t most = std::stoul(found[1]);
    EXPECT_FALSE(data_of(post("/encrypt", {{"data", std::string(most, 'a')}})).is_null());
    const auto error = error_of(post("/encrypt", {{"data", std::string(most + 1, 'a')}}));
    EXPECT_EQ(error, (ApiError{std::stol(found[2]), std::stoll(found[3])}));
    EXPECT_EQ(error.description, found[4].str());
}

// A download without a file part: the error the guide names.
TEST_F(Guide, ADownloadWithoutAFilePartIsAWriteError) {
    const std::string row = error_row("WriteAccessException");
    EXPECT_NE(row.find("a `download` without a file part"), std::string::npos) << row;
    bind("t", types() / "T");
    const auto error = error_of(as_http(download({"-F", "entity=e", "-F", "type=t", "-F", "fileName=x.txt"})));
    EXPECT_EQ(error, (ApiError{400, 504129}));
    EXPECT_EQ(error.description, "Unauthorized write access");
}

// A module's route on a reader that holds another module's card: vrk-api
// passes it on as that module's call on that reader, and the card-access
// service's answer is the page's (the demo's answers by the call alone).
TEST_F(Guide, AModuleRouteOnAnotherModulesCardGoesToTheCardAccessService) {
    const std::string said = guide_paragraph("another module's card");
    for (const char* words : {"is not refused by `vrk-api`", "answers by the call alone", "the reader's `modules`"})
        EXPECT_NE(said.find(words), std::string::npos) << words << " in: " << said;
    const std::string jcop = "/v3/modules/jcop3/apps/token/readers/";
    const auto on_beid = data_of(get(jcop + kBeidReader + "/authentication-cert"));
    int card_calls = 0;
    for (const auto& call : journal()) {
        if (call["method"].get<std::string>().starts_with("/reader.")) continue;  // the reader list
        ++card_calls;
        EXPECT_TRUE(call["method"].get<std::string>().starts_with("/jcop.")) << call.dump();
        EXPECT_EQ(call["request"]["reader_id"], kBeidReader) << call.dump();
    }
    EXPECT_GT(card_calls, 0);
    EXPECT_EQ(on_beid, data_of(get(jcop + "9b2c7d4e1f0a3b68/authentication-cert")));
}

// The identity's pictureHash is the digest the guide names of the photo's bytes.
TEST_F(Guide, ThePictureHashIsTheDigestTheGuideNames) {
    const std::string said = guide_paragraph("`pictureHash` is");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(said, found, std::regex(R"(generation 1\.8[^.]*?(SHA-[0-9]+))"))) << said;
    const std::string name = "SHA" + found[1].str().substr(4);
    const EVP_MD* digest = EVP_get_digestbyname(name.c_str());
    ASSERT_NE(digest, nullptr) << name;
    const std::string beid = "/v3/modules/beid/apps/token/readers/" + kBeidReader + "/";
    ASSERT_EQ(data_of(get(beid + "version"))["version"], "1.8");
    const std::string photo = base64::decode(data_of(get(beid + "picture"))["picture"].get<std::string>()).value_or("");
    ASSERT_FALSE(photo.empty());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(photo.data(), photo.size(), out, &size, digest, nullptr), 1);
    EXPECT_EQ(base64::decode(data_of(get(beid + "biometric"))["pictureHash"].get<std::string>()).value_or(""),
              std::string(reinterpret_cast<const char*>(out), size));
}

// Without a Distribution Service the JWT switch changes nothing a page sees:
// /info says jwtEnabled false and no bearer is asked for.
TEST(GuideJwt, WithoutADistributionServiceTheSwitchIsOff) {
    const std::string said = guide_paragraph("cannot be tried without a Distribution Service");
    EXPECT_NE(said.find("`--enable.jwt`"), std::string::npos) << said;
    EXPECT_NE(said.find("`jwtEnabled` false"), std::string::npos) << said;
    ApiInstance api({.args = {"--enable.jwt"}});
    ASSERT_NE(api.port(), 0) << api.output();
    EXPECT_EQ(api.data_of(api.get("/info"))["vrkInfoAPI"]["jwtEnabled"], false);
    EXPECT_EQ(api.get("/v3/readers").status, 200);
}

// The rotation's own answer is signed with the new key, not the one a page
// fetched before.
TEST(GuideRotate, TheRotateAnswerIsSignedWithTheNewKey) {
    const std::string row = guide_line("| `GET /device-key-rotate` |");
    EXPECT_NE(row.find("the answer itself is signed with the new key"), std::string::npos) << row;
    ApiInstance api;
    ASSERT_GT(api.port(), 0) << api.output();
    const std::string before = api.data_of(api.get("/device-key"));
    const auto rotated = api.get("/device-key-rotate");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string after = api.data_of(api.get("/device-key"));
    ASSERT_NE(before, after);
    const std::string data = data_text(rotated);
    const std::string signature = json::parse(rotated.body)["signature"];
    EXPECT_EQ(data, "true");
    EXPECT_TRUE(verifies(key_from_public_b64(after), data, signature)) << rotated.body;
    EXPECT_FALSE(verifies(key_from_public_b64(before), data, signature)) << rotated.body;
}

// vrk-reg signs its answers whether or not it is given --response.checksum.
TEST(GuideRegistry, TheRegistrySignsWithoutTheChecksumSwitch) {
    const std::string said = guide_paragraph("**Which key verifies a registry answer.**");
    EXPECT_EQ(said.find("carry no `signature`"), std::string::npos) << said;
    EXPECT_NE(said.find("always signs"), std::string::npos) << said;
    TempDir folder;
    copy_tls_pair(folder.path());
    const int port = unused_port();
    RegProcess reg(folder.path(), {"-U", folder.path().string(), "-s", "127.0.0.1", "-p", std::to_string(port)},
                   {{"VRK_REG_TOKEN", "guide-token"}});
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    const auto answered_or_ended = [&] {
        try {
            return http_request("GET", base + "/alive").status == 200;
        } catch (const std::exception&) {
            return !reg.running();
        }
    };
    ASSERT_TRUE(wait_until(answered_or_ended, std::chrono::seconds(20)));
    ASSERT_TRUE(reg.running()) << reg.err();
    const auto key = json::parse(http_request("GET", base + "/device-key").body);
    const auto listed = http_request("GET", base + "/v3/agents", {{"X-CSRF-Token", client_marker()}});
    const std::string prefix = R"({"success":true,"data":)", suffix_start = R"(,"signature":")";
    ASSERT_TRUE(listed.body.starts_with(prefix)) << listed.body;
    const auto at = listed.body.rfind(suffix_start);
    ASSERT_NE(at, std::string::npos) << listed.body;
    const std::string data = listed.body.substr(prefix.size(), at - prefix.size());
    const std::string signature = json::parse(listed.body)["signature"];
    EXPECT_TRUE(verifies(key_from_public_b64(key["data"].get<std::string>()), data, signature)) << listed.body;
}

}  // namespace
}  // namespace vrk::test
