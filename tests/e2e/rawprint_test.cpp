// The raw-printing routes of the real vrk-api against the card-access
// simulator: the printer list and print jobs as the service answers them, the
// request bytes of a job, and the bodies refused before any call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/api_with_simulator.hpp"
#include "support/pin_dialog.hpp"
#include "token_routes_support.hpp"

namespace {

using nlohmann::json;
using vrk::test::HttpAnswer;
using vrk::test::reply;
using vrk::test::data_text;

const std::string kP = "/v3/modules/rawprint/apps/print";
const std::string kList = "/rawprint.G_RawPrint_Service/list";
const std::string kPrint = "/rawprint.G_RawPrint_Service/print";

// Both refusals below carry code 106997 and differ only in their description, so the tests compare
// whole bodies to tell them apart.
const std::string kSandboxConnection = R"({"success":false,"code":111})";
const std::string kInvalidInput = R"({"success":false,"code":106997,"description":"Invalid Input"})";
const std::string kJsonError = R"({"success":false,"code":106997,"description":"Invalid JSON Body"})";

json unavailable() { return {{"status", {{"code", "UNAVAILABLE"}}}}; }

// Scripts both methods at once; a step that exercises only one of them passes an empty object for
// the other.
json scenario_with(const json& list, const json& print) { return {{"methods", {{kList, list}, {kPrint, print}}}}; }

class RawPrintRoutes : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() {
        // The list reply pairs an error with data, and " P2 " has outer spaces, so dropping the
        // data or trimming a name would show.
        start({.scenario = scenario_with(reply({{"error", {{"error_code", 124}}}, {"data", {"P1", " P2 "}}}),
                                         reply({{"data", false}}))});
    }
};

TEST_F(RawPrintRoutes, PrinterListAsTheServiceSentItWhateverItsErrorSays) {
    const HttpAnswer listed = get(kP + "/printer-list");
    EXPECT_EQ(data_of(listed), (json{{"data", {"P1", " P2 "}}}));  // signature verified
    // The exact text also pins the spacing and the absence of an error key, which the service did
    // send.
    EXPECT_EQ(data_text(listed), R"({"data":["P1"," P2 "]})");
    const auto calls = journal(kList);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["request_hex"], "");

    // A reply without a data field must come out as an empty array, not as null or a missing key.
    set_scenario(scenario_with(reply(json::object()), json::object()));
    EXPECT_EQ(data_text(get(kP + "/printer-list")), R"({"data":[]})");

    set_scenario(scenario_with(unavailable(), json::object()));
    const HttpAnswer failed = get(kP + "/printer-list");
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body, kSandboxConnection);
}

TEST_F(RawPrintRoutes, APrintJobGoesOutAsItCameAndItsResultComesBack) {
    // A name of one space is accepted, since only the empty string is refused, and the unknown key
    // x leaves no trace in the request bytes.
    const HttpAnswer printed = post_raw(kP + "/print", R"({"name":" ","job":"j","data":"SGVsbG8=","x":1})");
    EXPECT_EQ(data_of(printed), (json{{"data", false}}));
    EXPECT_EQ(data_text(printed), R"({"data":false})");
    auto calls = journal(kPrint);
    ASSERT_EQ(calls.size(), 1u);
    // Fields 1, 2 and 3 are each a nested message holding a string in its own field 1: 0a03 wraps
    // 0a01 20 (the space), 1203 wraps 0a01 6a (j), and 1a0a wraps 0a08 with the eight base64
    // characters, passed on undecoded.
    EXPECT_EQ(calls[0]["request_hex"], "0a030a012012030a016a1a0a0a08534756736247383d");

    // The array form; an error beside the result is not read.
    set_scenario(scenario_with(json::object(), reply({{"data", true}, {"error", {{"error_code", 124}}}})));
    EXPECT_EQ(data_text(post(kP + "/print", {"P1", "job", "AA=="})), R"({"data":true})");

    // No result, or a failed call: SandboxConnectionError.
    for (const json& answer : {reply(json::object()), reply({{"error", {{"success", false}}}}), unavailable()}) {
        SCOPED_TRACE(answer.dump());
        set_scenario(scenario_with(json::object(), answer));
        const HttpAnswer failed = post(kP + "/print", {{"name", "P1"}, {"job", "j"}, {"data", "SGVsbG8="}});
        EXPECT_EQ(failed.status, 503);
        EXPECT_EQ(failed.body, kSandboxConnection);
    }
    // One object job, one array job and three failing answers: each reached the service exactly
    // once, with no retry after a failure.
    EXPECT_EQ(journal(kPrint).size(), 5u);
}

TEST_F(RawPrintRoutes, RefusedBodiesMakeNoCall) {
    const json good = {{"name", "P1"}, {"job", "j"}, {"data", "SGVsbG8="}};
    const struct {
        const char* key;
        json value;
    } invalid[] = {
        {"name", ""},          {"job", ""},          {"data", ""},         {"data", "SGVsbG8"},
        {"data", "SGVsbG9="},  {"data", "SGVs bG8="}, {"data", "SGVsbG8=\n"}, {"data", "SGVs-G8="},
        {"data", "SGVs_G8="},
    };
    for (const auto& c : invalid) {
        json body = good;
        // Replaces a single key of a valid body, so the refusal can only come from that value.
        body[c.key] = c.value;
        SCOPED_TRACE(body.dump());
        const HttpAnswer answer = post(kP + "/print", body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, kInvalidInput);
    }
    json no_job = good;
    no_job.erase("job");
    // Wrong shapes rather than wrong values: a missing key, an array one element short, and a
    // number where a string belongs.
    for (const json& body : {no_job, json{"P1", "j"}, json{{"name", "P1"}, {"job", 1}, {"data", "SGVsbG8="}}}) {
        SCOPED_TRACE(body.dump());
        const HttpAnswer answer = post(kP + "/print", body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, kJsonError);
    }
    EXPECT_TRUE(journal().empty());
}

}  // namespace
