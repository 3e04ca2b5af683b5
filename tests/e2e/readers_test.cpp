// The reader routes of the real vrk-api, with the card-access simulator listing
// the readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vrk::test::ApiProcess;

const std::string kBeidAtr = "3B9830400AA503010101AD1311";

const json kScenario = {{"readers",
                         {{{"id", "A"}, {"name", "Reader A"}, {"pinpad", false}, {"card", {{"atr", kBeidAtr}}}},
                          {{"id", "P"}, {"name", "HELLO Pad"}, {"pinpad", true}}}}};

class ReadersRoutes : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vrk::test::TempDir();
        const auto made = vrk::test::run_command(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
            (*dir_ / "vrk.pem").string() + "' -out '" + (*dir_ / "vrk.cer").string() + "' 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        vrk::test::write_text(*dir_ / "scenario.json", kScenario.dump());
        api_ = new ApiProcess(dir_->path(), {"-U", dir_->path().string(), "--standalone", "--log",
                                             "vrk_api_main=info", "-r",
                                             fs::path(VRK_SANDBOX_SIM_BIN).parent_path().string()});
        port_ = api_->port();
    }
    static void TearDownTestSuite() {
        delete api_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_NE(port_, 0) << api_->output();
        set_scenario(kScenario);
    }

    static void set_scenario(const json& scenario) {
        const fs::path tmp = *dir_ / "scenario.json.tmp";
        vrk::test::write_text(tmp, scenario.dump());
        fs::rename(tmp, *dir_ / "scenario.json");
    }

    static vrk::test::HttpAnswer get(const std::string& path, bool marker = true) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (marker) headers.emplace_back("X-CSRF-Token", "vrk-web-client");
        return vrk::test::http_request("GET", "https://localhost:" + std::to_string(port_) + path, headers);
    }

    // The "data" of a successful envelope.
    static json data_of(const vrk::test::HttpAnswer& answer) {
        EXPECT_EQ(answer.status, 200) << answer.body;
        const json body = json::parse(answer.body, nullptr, false);
        EXPECT_TRUE(body.is_object()) << answer.body;
        if (!body.is_object()) return nullptr;
        EXPECT_EQ(body.value("success", false), true);
        return body.value("data", json());
    }

    static inline vrk::test::TempDir* dir_ = nullptr;
    static inline ApiProcess* api_ = nullptr;
    static inline int port_ = 0;
};

TEST_F(ReadersRoutes, ListsTheReadersWithTheCatalogueAnswerForTheCard) {
    const auto answer = get("/v3/readers");
    const json data = data_of(answer);
    const json expected = json::parse(R"js([
        {"id":"A","name":"Reader A","pinpad":false,
         "card":{"atr":")js" + kBeidAtr + R"js(","description":["Belgium Electronic ID card (eID)"],"modules":["beid"]}},
        {"id":"P","name":"HELLO Pad","pinpad":true}])js");
    EXPECT_EQ(data, expected);
    // Compact, keys in record order.
    EXPECT_NE(answer.body.find(R"({"id":"P","name":"HELLO Pad","pinpad":true})"), std::string::npos) << answer.body;
}

TEST_F(ReadersRoutes, QueriesFilterTheList) {
    const struct {
        const char* query;
        std::vector<std::string> ids;
    } cases[] = {
        {"?cardInserted=true", {"A"}},
        {"?cardInserted=false", {"P"}},
        {"?excluded=hello", {"A"}},
        {"?excluded=%20pad", {"A"}},
        {"?excluded=", {"A", "P"}},
        {"?excluded=x,", {}},
        {"?cardInserted=true&excluded=reader", {}},
        {"?other=1&other=2", {"A", "P"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json data = data_of(get(std::string("/v3/readers") + c.query));
        ASSERT_TRUE(data.is_array());
        std::vector<std::string> ids;
        for (const auto& r : data) ids.push_back(r["id"]);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(ReadersRoutes, UnreadableQueriesAre400PlainText) {
    for (const char* query : {"?cardInserted=yes", "?cardInserted=True", "?cardInserted=true&cardInserted=true"}) {
        SCOPED_TRACE(query);
        const auto answer = get(std::string("/v3/readers") + query);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body.rfind("Query deserialize error: ", 0), 0u) << answer.body;
        const auto type = answer.headers.first("content-type");
        ASSERT_TRUE(type.has_value());
        EXPECT_EQ(type->rfind("text/plain", 0), 0u);
    }
}

TEST_F(ReadersRoutes, OneReaderByExactIdentifierWithoutAnnotation) {
    const json data = data_of(get("/v3/readers/A"));
    EXPECT_EQ(data, json::parse(R"({"id":"A","name":"Reader A","pinpad":false,"card":{"atr":")" + kBeidAtr +
                                R"(","description":[]}})"));

    const auto missing = get("/v3/readers/a");
    EXPECT_EQ(missing.status, 404);
    const json body = json::parse(missing.body, nullptr, false);
    EXPECT_EQ(body.value("success", true), false);
    EXPECT_EQ(body.value("code", 0), 701121) << missing.body;
}

TEST_F(ReadersRoutes, RoutesNeedTheClientMarker) {
    EXPECT_NE(get("/v3/readers", false).status, 200);
    EXPECT_NE(get("/v3/readers/A", false).status, 200);
}

TEST_F(ReadersRoutes, AFailedListingIsAReaderError) {
    set_scenario({{"methods", {{"/reader.G_Reader_Service/getReaders", {{"status", {{"code", "UNAVAILABLE"}}}}}}}});
    for (const char* path : {"/v3/readers", "/v3/readers/A"}) {
        SCOPED_TRACE(path);
        const auto answer = get(path);
        EXPECT_EQ(answer.status, 417) << answer.body;
        EXPECT_EQ(json::parse(answer.body, nullptr, false).value("success", true), false);
    }
}

}  // namespace
