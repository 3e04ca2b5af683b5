// The "ds-txs.json" record: its exact written form and the strict reading rules.
#include <gtest/gtest.h>

#include <string>

#include "ds/sync_request.hpp"

namespace {

using namespace vrk::ds;

// Checks the conversion between JSON text and a sync request record in memory, in both directions.
// A fresh record is written out and compared piece by piece; listed texts are read and written
// again, so that one comparison covers both what the reader accepts and the form the writer gives
// it; a last group must be refused. The tests work on strings alone and share no state.
TEST(SyncRequest, FreshRecordHasSixMembersInOrder) {
    const SyncRequest record = new_sync_request("CERT");
    const std::string text = to_json(record);
    const std::string prefix = "{\"id\":\"" + *record.id + "\",\"vrkVersion\":\"3.7.9\",\"ctxUser\":\"";
    // With a start position of 0, rfind can match only at the very beginning, so this is a "starts
    // with" test. The user name after the prefix is left unchecked, and the next check picks up
    // again behind it.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("\",\"certificate\":\"CERT\",\"status\":\"ACTIVE\",\"deviceType\":\"DEVICE\"}")) << text;
    EXPECT_EQ(record.id->size(), 64u);
}

TEST(SyncRequest, ReadsAndWritesBack) {
    const struct {
        const char* file;
        const char* written;  // what a read and a write make of it
    } cases[] = {
        // Members in any order, white space around tokens, unknown members
        // dropped, null read as absent.
        {" {\"deviceType\" : \"DEVICE\",\"status\":\"ACTIVE\",\n\"certificate\":\"C\",\"x\":{\"y\":[1,2]},\"id\":null}\n",
         R"({"certificate":"C","status":"ACTIVE","deviceType":"DEVICE"})"},
        {R"({"certificate":"C","status":"S","deviceType":"D","dnsRebindIssue":false})",
         R"({"certificate":"C","status":"S","deviceType":"D","dnsRebindIssue":false})"},
        // A user agent listed twice is one.
        {R"({"certificate":"C","status":"S","deviceType":"D","userAgents":["a","b","a"]})",
         R"({"certificate":"C","status":"S","deviceType":"D","userAgents":["a","b"]})"},
        // An empty entry stays empty; the largest counter reads; a use case as {"NAME":null}.
        {R"({"certificate":"C","status":"S","deviceType":"D","transactions":[{},{"counter":18446744073709551615,"useCase":{"READ":null}}]})",
         R"({"certificate":"C","status":"S","deviceType":"D","transactions":[{},{"counter":18446744073709551615,"useCase":"READ"}]})"},
        {R"({"txDate":"2026-12-17","certificate":"C","status":"S","deviceType":"D","transactions":[{"tag":"t","txDate":"2026-12-17","useCase":"VERIFY_PIN","module":"beid","counter":3,"label":"https://a"}]})",
         R"({"certificate":"C","status":"S","deviceType":"D","transactions":[{"label":"https://a","counter":3,"module":"beid","useCase":"VERIFY_PIN","txDate":"2026-12-17","tag":"t"}]})"},
    };
    // Comparing the written text rather than single fields also pins the member order: the last
    // case reads "tag" first in its entry, and the writer puts it last, after "label", "counter",
    // "module", "useCase" and "txDate".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto read = read_sync_request(c.file);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(to_json(*read), c.written);
    }
}

TEST(SyncRequest, RefusesWhatBreaksTheRules) {
    // Each text past the first three stands close to a valid record and breaks one rule, except
    // the bare array. "deviceType" counts as missing when it is null, as null reads as absent. A
    // repeated member is an error at the top level and inside a transaction alike, and a use case
    // in lower case is not recognised.
    const char* cases[] = {
        "",
        "x",
        "\xEF\xBB\xBF{\"certificate\":\"C\",\"status\":\"S\",\"deviceType\":\"D\"}",
        R"({"certificate":"C","status":"S"})",
        R"({"certificate":"C","status":"S","deviceType":null})",
        R"({"certificate":"C","status":"S","deviceType":"D","status":"S"})",
        R"({"certificate":"C","status":"S","deviceType":"D","transactions":[{"tag":"a","tag":"b"}]})",
        R"({"certificate":"C","status":"S","deviceType":"D"} x)",
        R"({"certificate":"C","status":"S","deviceType":"D")",
        R"({"certificate":1,"status":"S","deviceType":"D"})",
        R"({"certificate":"C","status":"S","deviceType":"D","transactions":[{"counter":-1}]})",
        R"({"certificate":"C","status":"S","deviceType":"D","transactions":[{"counter":1.5}]})",
        R"({"certificate":"C","status":"S","deviceType":"D","transactions":[{"counter":"1"}]})",
        R"({"certificate":"C","status":"S","deviceType":"D","transactions":[{"useCase":"read"}]})",
        R"({"certificate":"C","status":"S","deviceType":"D","userAgents":"a"})",
        R"({"certificate":"C","status":"S","deviceType":"D","dnsRebindIssue":"false"})",
        "[]",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_sync_request(text));
    }
    // The brackets balance, so the depth of 200 levels has to end in an ordinary error result too.
    EXPECT_FALSE(read_sync_request(std::string(200, '[') + std::string(200, ']')));
}

}  // namespace
