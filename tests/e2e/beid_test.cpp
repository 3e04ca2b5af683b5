// The Belgian eID reading routes of the real vrk-api against the card-access
// simulator: generation choice, the frame's order (lookup, card call, count,
// answer), the exact records, the filters and the usage counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiError;
using namespace vrk::test::api_errors;
using vrk::test::methods_of;
namespace fs = std::filesystem;

// In these tests the ATR alone decides between the two card services; reader ids and names play no
// part in the choice.
const std::string kAtr17 = "3B9894400AA503010101AD1310";
const std::string kAtr18 = "3B7F96000080318065B085040120120FFF829000";
// The same digits as kAtr18 in lower case. It is there to show that the comparison is exact: the
// API treats such a card as 1.7.
const std::string kAtr18Lower = "3b7f96000080318065b085040120120fff829000";
const std::string kR = "/v3/modules/beid/apps/token/readers/";
const std::string kV17 = "/beid.G_Beid_Service/";
const std::string kV18 = "/beidv18.G_BeidV18_Service/";


// The id "BE 17" holds a space, so its URL needs %20 and the test can check that the card call
// gets the decoded id.
json readers() {
    return json::array({
        {{"id", "BE 17"}, {"name", "Reader 17"}, {"card", {{"atr", kAtr17}}}},
        {{"id", "R7"}, {"name", "Reader 7"}, {"card", {{"atr", kAtr17}}}},
        {{"id", "R8"}, {"name", "Reader 8"}, {"card", {{"atr", kAtr18}}}},
        {{"id", "LC"}, {"name", "Lower-case ATR"}, {"card", {{"atr", kAtr18Lower}}}},
        {{"id", "empty"}, {"name", "No card"}},
    });
}

// Marks an answer as a normal reply. The failure tests write the other forms directly: "status"
// for a failed call, "reply_hex" for raw bytes and "reply_size" for a reply of a given length.
json reply(const json& r) { return {{"reply", r}}; }

// Every read of both generations answers something.
json all_methods() {
    // Both generations get the same answers, so a test cannot tell from the data which one was
    // called; it has to look at the journal.
    json methods = json::object();
    for (const std::string& service : {kV17, kV18}) {
        methods[service + "readAddress"] = reply({{"street_and_number", "Street 1"}});
        methods[service + "readPicture"] = reply({{"response", "UElD"}});
        methods[service + "readRnData"] = reply({{"name", "Name"}});
        methods[service + "readTokenInfo"] = reply({{"label", "BELPIC"}});
        methods[service + "readVersion"] = reply({{"version", "1.7"}});
        methods[service + "getSupportedAlgorithmReferences"] = reply({{"ref", {"x"}}});
        // Each certificate's text contains the name of its method, so an answer such as
        // "cert-readRrnCertificate" shows which card call filled a field.
        for (const char* cert : {"readRootCertificate", "readAuthenticationCertificate", "readCitizenCertificate",
                                 "readRrnCertificate", "readNonRepudiationCertificate"})
            methods[service + cert] = reply({{"response", std::string("cert-") + cert}});
    }
    return methods;
}

json scenario_with(const json& methods) {
    json all = all_methods();
    // The given answers are put over the defaults, each replacing the whole entry for its path.
    // Tests that need several reads can thus change one and leave the rest working.
    for (const auto& [path, answer] : methods.items()) all[path] = answer;
    return {{"readers", readers()}, {"methods", all}};
}

// The date in the form of the counter's txDate, such as 2030-01-31. It uses local time, so the
// test and the API must run in the same time zone.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Ten characters and the closing zero fit in 16.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// The tests share one API and one simulator, and with them the counter file. They therefore
// compare counters before and after a request and do not expect fixed totals.
class BeidRoutes : public vrk::test::ApiWithSimulator {
protected:
    // Starts with the default answers. A test that needs others sets its own scenario first.
    static void SetUpTestSuite() { start({.scenario = scenario_with(json::object())}); }

    // The file in which the API keeps its usage counters. Tests read it directly where the exact
    // text or key order matters, and also damage it on purpose.
    static fs::path ds_txs() { return api().folder() / "ds-txs.json"; }
    // The READ counter of "beid" for requests without Origin and with `tag`.
    static std::uint64_t reads(const std::string& tag = "_untagged_") { return count("beid", "READ", tag); }
};

TEST_F(BeidRoutes, AddressOfA17CardDespiteAnErrorReport) {
    // The reply has an error report next to its data. The fields are still answered, trimmed at
    // both ends: " 1000 " becomes "1000", while the quotes inside the street stay.
    set_scenario(scenario_with(
        {{kV17 + "readAddress",
          reply({{"error", {{"error_code", 101}}},
                 {"street_and_number", " Rue \"Haute\" 1\n"},
                 {"municipality", "Li\xC3\xA8ge\t"},
                 {"zip_code", " 1000 "},
                 {"version", "2"}})}}));
    const auto before = reads();
    const auto answer = get(kR + "BE%2017/address");
    EXPECT_EQ(data_of(answer).dump(), json::parse(data_text(answer)).dump());  // signature verified with device.pub
    // Compared as text, so the order of the keys counts as well. raw_data was not in the reply and
    // still appears, as null.
    EXPECT_EQ(data_text(answer),
              "{\"municipality\":\"Li\xC3\xA8ge\",\"rawData\":null,\"streetAndNumber\":\"Rue \\\"Haute\\\" 1\","
              "\"version\":\"2\",\"zipcode\":\"1000\"}");
    const auto calls = journal();
    // The reader listing comes first because the card's ATR is needed to choose the service; then
    // there is a single card call.
    ASSERT_EQ(methods_of(calls),
              (std::vector<std::string>{"/reader.G_Reader_Service/getReaders", kV17 + "readAddress"}));
    EXPECT_EQ(calls[1]["request_hex"], "0a070a054245203137");
    EXPECT_TRUE(logged("using reader:BE 17 with ATR:" + kAtr17));
    // An error report inside a reply does not stop the counting; only the failures tested further
    // down do.
    EXPECT_EQ(reads(), before + 1);
}

TEST_F(BeidRoutes, SameReplySameDataOnBothGenerations) {
    // A zip code of one blank is trimmed to an empty text and stays in the answer, whereas the
    // municipality and version, which the reply lacks, are left out.
    const json address = reply({{"error", {{"error_code", 101}}},
                                {"street_and_number", "\tKerkstraat 5 "},
                                {"zip_code", " "},
                                {"raw_data", "AA=="}});
    set_scenario(scenario_with({{kV17 + "readAddress", address}, {kV18 + "readAddress", address}}));
    const struct {
        const char* reader;
        std::string service;
        const char* request_hex;
    } cases[] = {{"R8", kV18, "0a040a025238"}, {"R7", kV17, "0a040a025237"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        api().mark_journal();
        const auto answer = get(kR + c.reader + "/address");
        // Called for the checks it makes on the answer; the comparison below uses the text.
        data_of(answer);
        EXPECT_EQ(data_text(answer), R"({"rawData":"AA==","streetAndNumber":"Kerkstraat 5","zipcode":""})");
        const auto calls = journal();
        ASSERT_EQ(methods_of(calls),
                  (std::vector<std::string>{"/reader.G_Reader_Service/getReaders", c.service + "readAddress"}));
        // The request holds the reader id alone, so the two expected values differ in their last
        // byte, the digit of R8 and R7.
        EXPECT_EQ(calls[1]["request_hex"], c.request_hex);
    }
}

TEST_F(BeidRoutes, GenerationFollowsTheExactAtr) {
    // LC carries the 1.8 ATR in lower case and is expected at the 1.7 service, which is thus also
    // where an ATR goes that does not match exactly.
    const struct {
        const char* reader;
        std::string service;
    } cases[] = {{"R8", kV18}, {"LC", kV17}, {"R7", kV17}};
    // Two routes have a card method that their name does not suggest: encryption-cert uses
    // readRrnCertificate and intermediate-certs uses readCitizenCertificate.
    const struct {
        const char* route;
        const char* method;
    } routes[] = {
        {"address", "readAddress"},
        {"picture", "readPicture"},
        {"biometric", "readRnData"},
        {"root-cert", "readRootCertificate"},
        {"authentication-cert", "readAuthenticationCertificate"},
        {"encryption-cert", "readRrnCertificate"},
        {"nonrepudiation-cert", "readNonRepudiationCertificate"},
        {"intermediate-certs", "readCitizenCertificate"},
        {"info", "readTokenInfo"},
        {"version", "readVersion"},
        {"supported-algorithms", "getSupportedAlgorithmReferences"},
    };
    // Three readers times eleven routes make 33 requests, each with its own trace and its own mark
    // in the journal.
    for (const auto& c : cases) {
        for (const auto& r : routes) {
            SCOPED_TRACE(std::string(c.reader) + "/" + r.route);
            api().mark_journal();
            const auto answer = get(kR + c.reader + "/" + r.route);
            data_of(answer);
            const auto calls = journal();
            // The listing and one card read. More calls would mean that a single read fetches
            // something extra.
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[1]["method"], c.service + r.method);
        }
    }
}

TEST_F(BeidRoutes, RecordsOfTheSingleReads) {
    // Five of these replies have an error report and no data, which shows what each record looks
    // like when the card gives nothing: an empty list, an empty object, or fields with null.
    set_scenario(scenario_with({
        {kV18 + "readTokenInfo", reply({{"error", {{"error_code", 101}}}, {"label", " BELPIC\n"}})},
        {kV18 + "readVersion", reply({{"version", "  1.8 \t"}})},
        {kV18 + "getSupportedAlgorithmReferences", reply({{"ref", {"a ", "", "a "}}})},
        {kV17 + "getSupportedAlgorithmReferences", reply({{"error", {{"error_code", 101}}}})},
        {kV18 + "readRootCertificate", reply({{"response", "\n MIIB \r\n"}})},
        {kV18 + "readNonRepudiationCertificate", reply({{"error", {{"error_code", 101}}}})},
        {kV18 + "readPicture", reply({{"error", {{"error_code", 101}}}})},
        {kV18 + "readAddress", reply({{"error", {{"error_code", 101}}}})},
    }));
    // The expected texts fix which values are trimmed. Label, version and certificate are; the
    // algorithm references are passed on untouched, with blanks, empty entry and duplicate. A
    // certificate without text leaves an empty object in its list, not an empty list.
    const struct {
        std::string path;
        std::string data;
    } cases[] = {
        {"R8/info", R"({"module":{"name":"beid","isHashedByToken":false},"info":{"label":"BELPIC"},"infoType":"Token"})"},
        {"R8/version", R"({"version":"1.8"})"},
        {"R8/supported-algorithms", R"({"ref":["a ","","a "]})"},
        {"R7/supported-algorithms", R"({"ref":[]})"},
        {"R8/root-cert", R"({"certificates":[{"certificate":"MIIB"}]})"},
        {"R8/nonrepudiation-cert", R"({"certificates":[{}]})"},
        {"R8/picture", R"({})"},
        {"R8/address", R"({"rawData":null,"streetAndNumber":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer = get(kR + c.path);
        data_of(answer);
        // Text against text, so that a change in key order, or null in place of a missing key, is
        // noticed.
        EXPECT_EQ(data_text(answer), c.data);
    }
}

TEST_F(BeidRoutes, FailingCardCallsAnswer503AndCountNothing) {
    // Two kinds of failure that must look alike to the client: the call itself ends with an error
    // status, or it returns bytes that the API does not accept as a reply.
    set_scenario(scenario_with({
        {kV17 + "readAddress", {{"status", {{"code", "UNAVAILABLE"}}}}},
        {kV18 + "readAddress", {{"reply_hex", "1001"}}},
    }));
    // The whole record is kept, not just one counter, so an increment under any key would be seen.
    const auto before = counters();
    for (const char* path : {"R7/address", "R8/address"}) {
        SCOPED_TRACE(path);
        const auto answer = get(kR + path);
        EXPECT_EQ(error_of(answer), kSandboxConnection);
        // The full body is fixed: no description and nothing about the card call's status reaches
        // the client.
        EXPECT_EQ(answer.body, R"({"success":false,"code":111})");
    }
    // A reply one byte over 4 MiB.
    set_scenario(scenario_with({{kV18 + "readPicture", {{"reply_size", 4 * 1024 * 1024 + 1}}}}));
    EXPECT_EQ(error_of(get(kR + "R8/picture")), kSandboxConnection);
    // Covers the three failed requests at once, the oversized picture included.
    EXPECT_EQ(counters(), before);
    // Still serving.
    set_scenario(scenario_with(json::object()));
    // "1.7" is simply the default reply of both services and says nothing about the generation; R8
    // is a 1.8 reader.
    EXPECT_EQ(data_of(get(kR + "R8/version")), json({{"version", "1.7"}}));
}

TEST_F(BeidRoutes, AllDataReadsInFixedOrderAndExports) {
    // The reads go address, picture, rn, while the answer lists picture, biometric, address; the
    // order of the filters changes neither. "rn" and "biometric" select the same read, done once
    // when both are given. Names must match exactly, so "Address" or a comma-joined value selects
    // nothing. No filter means everything, but an empty one means nothing.
    const struct {
        std::string query;
        std::string reader;
        std::vector<std::string> calls;
        std::string data;
        std::string logged;
    } cases[] = {
        {"?filter=picture&filter=address", "R7", {kV17 + "readAddress", kV17 + "readPicture"},
         R"({"picture":{"picture":"UElD"},"address":{"rawData":null,"streetAndNumber":"Street 1"}})",
         R"(Query input: Some(["picture", "address"]))"},
        {"?filter=rn&filter=picture&filter=Address", "R8", {kV18 + "readPicture", kV18 + "readRnData"},
         R"({"picture":{"picture":"UElD"},"biometric":{"name":"Name"}})", R"(Query input: Some(["rn", "picture", "Address"]))"},
        {"?filter=biometric&filter=rn&x=1", "R8", {kV18 + "readRnData"}, R"({"biometric":{"name":"Name"}})", ""},
        {"", "R8", {kV18 + "readAddress", kV18 + "readPicture", kV18 + "readRnData"},
         R"({"picture":{"picture":"UElD"},"biometric":{"name":"Name"},"address":{"rawData":null,"streetAndNumber":"Street 1"}})",
         "Query input: None"},
        {"?filter=Address", "R7", {}, "{}", ""},
        {"?filter=address%2Cpicture", "R7", {}, "{}", R"(Query input: Some(["address,picture"]))"},
        {"?filter=", "R7", {}, "{}", R"(Query input: Some([""]))"},
        {"?filter=%22%0A", "R7", {}, "{}", R"(Query input: Some(["\"\n"]))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        api().mark_journal();
        // Taken for each row, because a row without any card read is expected to count as well.
        const auto before = reads();
        const auto answer = get(kR + c.reader + "/all-data" + c.query);
        data_of(answer);
        EXPECT_EQ(data_text(answer), c.data);
        auto calls = methods_of(journal());
        // Needed before the erase below, which must not run on an empty list.
        ASSERT_FALSE(calls.empty());
        calls.erase(calls.begin());  // the listing
        EXPECT_EQ(calls, c.calls);
        // One request counts as one read, whether it made three card calls or none.
        EXPECT_EQ(reads(), before + 1);
        // An empty expectation means that the row does not check the log.
        if (!c.logged.empty()) {
            EXPECT_TRUE(logged(c.logged)) << c.logged;
        }
    }
    // The query line comes before the lookup, so also a failing lookup logs it;
    // a value cannot start a line of its own.
    EXPECT_EQ(error_of(get(kR + "nope/all-data?filter=x%0A2026-12-17T00:00:00Z%20ERROR%20forged")), kReaderError);
    // The line break from %0A is written as a backslash and an n, as the raw string shows, so the
    // value stays inside its log line.
    EXPECT_TRUE(logged(R"(Query input: Some(["x\n2026-12-17T00:00:00Z ERROR forged"]))"));
    // Here the escape in the search text is a real line break: the forged text must not stand at
    // the start of a line.
    EXPECT_EQ(output().find("\n2026-12-17T00:00:00Z ERROR forged"), std::string::npos);
}

TEST_F(BeidRoutes, AllDataFailureDropsEverything) {
    // The picture is the second of the three reads, so one read has succeeded when the failure
    // comes and one is still to do.
    set_scenario(scenario_with({{kV18 + "readPicture", {{"status", {{"code", "UNAVAILABLE"}}}}}}));
    const auto before = counters();
    const auto answer = get(kR + "R8/all-data");
    EXPECT_EQ(error_of(answer), kSandboxConnection);
    EXPECT_EQ(answer.body, R"({"success":false,"code":111})");
    auto calls = methods_of(journal());
    // The address was read but is not answered, and readRnData is missing from the list: the first
    // failure ends the sequence.
    EXPECT_EQ(calls, (std::vector<std::string>{"/reader.G_Reader_Service/getReaders", kV18 + "readAddress",
                                               kV18 + "readPicture"}));
    EXPECT_EQ(counters(), before);
}

TEST_F(BeidRoutes, CertListReadsInFixedOrder) {
    // One certificate without text and one with blanks around it, to see both inside the combined
    // answer.
    set_scenario(scenario_with({{kV18 + "readNonRepudiationCertificate", reply({{"error", {{"error_code", 101}}}})},
                                {kV18 + "readRootCertificate", reply({{"response", " ROOT "}})}}));
    // As with all-data, neither order follows the query. The cards are read root, authentication,
    // citizen, RRN, non-repudiation; the answer puts nonRepudiationCertificate third. A filter
    // given twice causes one read. "intermediateCertificate" without the final s selects nothing.
    const struct {
        std::string query;
        std::vector<std::string> calls;
        std::string data;
    } cases[] = {
        {"?filter=nonRepudiationCertificate&filter=rootCertificate&filter=rootCertificate",
         {kV18 + "readRootCertificate", kV18 + "readNonRepudiationCertificate"},
         R"({"rootCertificate":{"certificates":[{"certificate":"ROOT"}]},"nonRepudiationCertificate":{"certificates":[{}]}})"},
        {"",
         {kV18 + "readRootCertificate", kV18 + "readAuthenticationCertificate", kV18 + "readCitizenCertificate",
          kV18 + "readRrnCertificate", kV18 + "readNonRepudiationCertificate"},
         R"({"rootCertificate":{"certificates":[{"certificate":"ROOT"}]},)"
         R"("authenticationCertificate":{"certificates":[{"certificate":"cert-readAuthenticationCertificate"}]},)"
         R"("nonRepudiationCertificate":{"certificates":[{}]},)"
         R"("intermediateCertificates":{"certificates":[{"certificate":"cert-readCitizenCertificate"}]},)"
         R"("encryptionCertificate":{"certificates":[{"certificate":"cert-readRrnCertificate"}]}})"},
        {"?filter=intermediateCertificate", {}, "{}"},
        {"?filter=RootCertificate&filter=issuerCertificate&filter=ICCPublicCertificate&filter=", {}, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        api().mark_journal();
        const auto before = reads();
        const auto answer = get(kR + "R8/cert-list" + c.query);
        data_of(answer);
        EXPECT_EQ(data_text(answer), c.data);
        auto calls = methods_of(journal());
        ASSERT_FALSE(calls.empty());
        // Drops the reader listing, so that the row's list names card reads alone.
        calls.erase(calls.begin());
        EXPECT_EQ(calls, c.calls);
        // Counted once for the request, with five certificates as with none.
        EXPECT_EQ(reads(), before + 1);
    }
    // The third read fails: nothing answered, nothing counted.
    set_scenario(scenario_with({{kV17 + "readCitizenCertificate", {{"status", {{"code", "INTERNAL"}}}}}}));
    // Taken after the successful rows, which did change the counters.
    const auto before = counters();
    api().mark_journal();
    EXPECT_EQ(error_of(get(kR + "R7/cert-list")), kSandboxConnection);
    // The list ends with the failing call; the RRN and non-repudiation reads that would follow are
    // not tried.
    EXPECT_EQ(methods_of(journal()),
              (std::vector<std::string>{"/reader.G_Reader_Service/getReaders", kV17 + "readRootCertificate",
                                        kV17 + "readAuthenticationCertificate", kV17 + "readCitizenCertificate"}));
    EXPECT_EQ(counters(), before);
}

TEST_F(BeidRoutes, CountsEveryReadUnderItsKey) {
    // The time in the tag sets this request's record apart from those of other requests, so that
    // its counter can be expected to be exactly 1.
    const std::string tag = "tag-" + std::to_string(std::time(nullptr));
    const auto answer = get(kR + "R8/version", {.headers = {{"x-vrk-billing-tag", tag}}});
    data_of(answer);
    const json record = counters();
    bool found = false;
    for (const auto& tx : record["transactions"]) {
        // Records without a tag give the default here and are skipped.
        if (tx.value("tag", "") != tag) continue;
        found = true;
        // Both sides are parsed JSON, whose keys nlohmann sorts, so this compares the content
        // whatever the order in the file. The search in the file's text that follows is what fixes
        // the order.
        EXPECT_EQ(tx.dump(), json::parse(R"({"label":"unknown_origin","counter":1,"module":"beid","useCase":"READ",)"
                                         R"("txDate":")" + today() + R"(","tag":")" + tag + R"("})")
                                 .dump());
        // Written in this key order.
        EXPECT_NE(vrk::test::read_text(ds_txs()).find(R"({"label":"unknown_origin","counter":1,"module":"beid",)"
                                                      R"("useCase":"READ","txDate":")" + today() + R"(","tag":")" +
                                                      tag + R"("})"),
                  std::string::npos);
    }
    // Without this the test would pass when no record had the tag, since the checks in the loop
    // would never run.
    EXPECT_TRUE(found);

    // Concurrent reads: every one counted.
    const auto before = reads();
    std::vector<std::thread> clients;
    // Atomic because the 50 client threads add to it at the same time.
    std::atomic<int> ok{0};
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&] {
            if (get(kR + "R7/address").status == 200) ++ok;
        });
    }
    // All clients must have finished before the totals are read.
    for (auto& client : clients) client.join();
    EXPECT_EQ(ok.load(), 50);
    // Updates that overwrote each other in the file would leave fewer than 50 here.
    EXPECT_EQ(reads(), before + 50);
}

// Two failures with opposite results: without the device certificate the read is refused, while an
// unreadable counter file is logged and the read is answered all the same.
TEST_F(BeidRoutes, CounterFailures) {
    get(kR + "R7/version");  // the file exists
    // Kept for two uses: to see that the refused read changed nothing, and to repair the file at
    // the end.
    const std::string before = vrk::test::read_text(ds_txs());
    const fs::path cert = api().folder() / "device_x509_der.pub";
    const std::string cert_text = vrk::test::read_text(cert);

    // Removed while the API is running, so the refusal shows that the certificate is read again at
    // a request and not only at start-up.
    fs::remove(cert);
    const auto refused = get(kR + "R7/version");
    EXPECT_EQ(error_of(refused), (ApiError{400, 113140}));
    EXPECT_EQ(vrk::test::read_text(ds_txs()), before);
    // Put back before the second part, which would otherwise meet the first failure again.
    vrk::test::write_text(cert, cert_text);

    vrk::test::write_text(ds_txs(), "x");
    EXPECT_EQ(data_of(get(kR + "R7/version")), json({{"version", "1.7"}}));
    // The damaged file is left as it is; the API does not replace it with a new one and so does
    // not hide the loss.
    EXPECT_EQ(vrk::test::read_text(ds_txs()), "x");
    EXPECT_TRUE(logged("ERROR read_version:update_counters_read{module=beid}:update_counters: vrk_api::ds::ds_utils: "
                       "DS Transaction file not found: \"" + api().folder().string() + "\""));
    // The other tests of the suite count in this same file and need it readable.
    vrk::test::write_text(ds_txs(), before);
}

// Uses an instance of its own and not the fixture, because the simulator is made to stop and the
// shared one must keep running.
TEST(BeidWithoutSimulator, StoppedCardAccessServiceAnswers503) {
    vrk::test::ApiInstance api({.scenario = scenario_with(json::object())});
    ASSERT_GT(api.port(), 0);
    json stop = scenario_with(json::object());
    // With after_calls 0 the simulator is to stop without waiting for a call.
    stop["exit"] = {{"after_calls", 0}, {"code", 0}};
    api.set_scenario(stop);
    // Gives the simulator time to pick up the new scenario and stop before the request is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto answer = api.get(kR + "R7/address");
    EXPECT_EQ(vrk::test::ApiInstance::error_of(answer), kSandboxConnection);
    EXPECT_EQ(answer.body, R"({"success":false,"code":111})");
    // Passes if the file does not exist or has no "beid" entry. The file is read only when it
    // exists, as && stops at the first false.
    EXPECT_FALSE(fs::exists(api.folder() / "ds-txs.json") &&
                 vrk::test::read_text(api.folder() / "ds-txs.json").find("\"beid\"") != std::string::npos);
}

}  // namespace

namespace {

// Online mode: start-up reads the DS state file through the store, which
// creates it from the device certificate on a first start.
TEST(DsStateCheck, OnlineFirstStartCreatesTheStateFile) {
    // No scenario is given: the test is about start-up alone and sends no request.
    vrk::test::ApiInstance api({.args = {"--ds.server_address", "127.0.0.1:9"}});
    // A port above 0 shows that the API came up; if it did not, its output is printed with the
    // failure.
    ASSERT_GT(api.port(), 0) << api.output();
    const fs::path file = api.folder() / "ds-txs.json";
    ASSERT_TRUE(fs::exists(file));
    const json record = json::parse(vrk::test::read_text(file));
    // The certificate is stored exactly as the file has it, with no change to line breaks or
    // armour.
    EXPECT_EQ(record["certificate"], vrk::test::read_text(api.folder() / "device_x509_der.pub"));
    EXPECT_EQ(record["status"], "ACTIVE");
    EXPECT_EQ(record["deviceType"], "DEVICE");
    // No reads have been counted yet, so the key is absent altogether and not an empty list.
    EXPECT_FALSE(record.contains("transactions"));
    // Expected on a first start too, since by the time of this check the store has already created
    // the file.
    EXPECT_NE(api.output().find("=PRE=> already registered to DS, file found: ds-txs.json"), std::string::npos);
}

}  // namespace
