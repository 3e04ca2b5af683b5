// The reader routes of the real vrk-api, with the card-access simulator listing
// the readers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_with_simulator.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiError;

const std::string kBeidAtr = "3B9830400AA503010101AD1311";
constexpr const char* kGetReaders = "/reader.G_Reader_Service/getReaders";

// The two readers differ in card, pinpad and name, so each filter can keep one and drop the other.
const json kScenario = {{"readers",
                         {{{"id", "A"}, {"name", "Reader A"}, {"pinpad", false}, {"card", {{"atr", kBeidAtr}}}},
                          {{"id", "P"}, {"name", "HELLO Pad"}, {"pinpad", true}}}}};

class ReadersRoutes : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { start({.scenario = kScenario}); }
};

TEST_F(ReadersRoutes, ListsTheReadersWithTheCatalogueAnswerForTheCard) {
    const auto answer = get("/v3/readers");
    const json data = data_of(answer);
    // The js delimiter is needed because the description contains a parenthesis followed by a
    // quote, which would end a plain raw string early.
    const json expected = json::parse(R"js([
        {"id":"A","name":"Reader A","pinpad":false,
         "card":{"atr":")js" + kBeidAtr + R"js(","description":["Belgium Electronic ID card (eID)"],"modules":["beid"]}},
        {"id":"P","name":"HELLO Pad","pinpad":true}])js");
    // Parsed objects compare equal whatever their key order, so the order is checked on the body
    // text below.
    EXPECT_EQ(data, expected);
    // Compact, keys in record order.
    EXPECT_NE(answer.body.find(R"({"id":"P","name":"HELLO Pad","pinpad":true})"), std::string::npos) << answer.body;
    // One listing, with an empty request.
    const auto calls = journal();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], kGetReaders);
    EXPECT_EQ(calls[0]["request"], json::object());
}

TEST_F(ReadersRoutes, QueriesFilterTheList) {
    // An excluded text matches part of a name in either case: hello drops HELLO Pad. An empty
    // value excludes nothing, yet the empty part after the comma in "x," drops both readers, as
    // neither name contains an x. An unknown key is ignored even when repeated.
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
        // Iterating a null would yield no identifiers and wrongly satisfy the cases that expect an
        // empty list.
        ASSERT_TRUE(data.is_array());
        std::vector<std::string> ids;
        for (const auto& r : data) ids.push_back(r["id"]);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(ReadersRoutes, UnreadableQueriesAre400PlainText) {
    // Only lower-case true and false are read as booleans, and a known key given twice is refused,
    // unlike the unknown one above.
    for (const char* query : {"?cardInserted=yes", "?cardInserted=True", "?cardInserted=true&cardInserted=true"}) {
        SCOPED_TRACE(query);
        const auto answer = get(std::string("/v3/readers") + query);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body.rfind("Query deserialize error: ", 0), 0u) << answer.body;
        const auto type = answer.headers.first("content-type");
        ASSERT_TRUE(type.has_value());
        // Compares the prefix only, so a charset parameter may follow.
        EXPECT_EQ(type->rfind("text/plain", 0), 0u);
    }
    EXPECT_TRUE(journal().empty()) << "refused before any card call";
}

TEST_F(ReadersRoutes, OneReaderByExactIdentifierWithoutAnnotation) {
    const json data = data_of(get("/v3/readers/A"));
    // Here the description is empty and the modules key is absent, although the same card is
    // annotated in the list.
    EXPECT_EQ(data, json::parse(R"({"id":"A","name":"Reader A","pinpad":false,"card":{"atr":")" + kBeidAtr +
                                R"(","description":[]}})"));

    // Identifiers are case-sensitive, unlike the excluded texts: a does not find A.
    EXPECT_EQ(error_of(get("/v3/readers/a")), (ApiError{404, 701121}));
}

TEST_F(ReadersRoutes, RoutesNeedTheClientMarker) {
    // Any status but 200 will do here; the empty journal shows that the refusal came before the
    // readers were listed.
    EXPECT_NE(get("/v3/readers", {.marker = false}).status, 200);
    EXPECT_NE(get("/v3/readers/A", {.marker = false}).status, 200);
    EXPECT_TRUE(journal().empty()) << "refused before any card call";
}

TEST_F(ReadersRoutes, AFailedListingIsAReaderError) {
    set_scenario({{"methods", {{kGetReaders, {{"status", {{"code", "UNAVAILABLE"}}}}}}}});
    for (const char* path : {"/v3/readers", "/v3/readers/A"}) {
        SCOPED_TRACE(path);
        // Only the status is compared, not the error code.
        EXPECT_EQ(error_of(get(path)).status, 417);
    }
    // One call for each path: the single-reader route lists the readers as well, and neither route
    // tries again after a failure.
    EXPECT_EQ(journal(kGetReaders).size(), 2u);
}

}  // namespace
