// The rows every card-token module serves alike, for JCOP, LuxTrust, Airbus,
// the Luxembourg eID and the Belgian eID, against one vrk-api and the
// card-access simulator: the module's description, the routes it does not
// support, its reset-bulk-pin, and the reader lookups that fail before any
// card call. A module's own rows are tested in its own suite.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/pin_dialog.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiError;
using vrk::test::RequestOptions;
using namespace vrk::test::api_errors;

// Row::lookup turns into this one name: check compares the whole list of calls a request made with
// it, so a second call after the lookup fails the row just as a missing lookup does.
const std::string kGetReaders = "/reader.G_Reader_Service/getReaders";
// These names are the test parameters, the module part of each path and the key that check filters
// rows by. A row whose module is not spelled as it is here would run for no parameter at all.
const char* const kModules[] = {"jcop3", "luxtrust", "airbus", "luxeid", "beid"};

// The readers of every module's lookups: T1 with a card, a card without ATR,
// readers without a card, and cards whose ids differ only in case from some
// that the lookups ask for.
json scenario() {
    // NOATR has a card object but no ATR, which the lookups answer with kCardNotPresent, while a
    // reader with no card gives kReaderError, the same as an unknown id. The Belgian rows ask for
    // "be%2017", which is "be 17" once unescaped, and for "r8": both must miss "BE 17" and "R8".
    // EMPTY and empty are two separate readers, so neither may be renamed to the other's case.
    const json readers = json::array({
        {{"id", "T1"}, {"name", "Token reader"}, {"pinpad", false}, {"card", {{"atr", "3B8A80014A434F5033315F5641"}}}},
        {{"id", "NOATR"}, {"name", "Card without ATR"}, {"card", json::object()}},
        {{"id", "EMPTY"}, {"name", "No card"}},
        {{"id", "empty"}, {"name", "No card either"}},
        {{"id", "BE 17"}, {"name", "Reader 17"}, {"card", {{"atr", "3B9894400AA503010101AD1310"}}}},
        {{"id", "R8"}, {"name", "Reader 8"}, {"card", {{"atr", "3B7F96000080318065B085040120120FFF829000"}}}},
    });
    // No method has a scripted answer, because every row must end before a card call.
    return {{"readers", readers}, {"methods", json::object()}};
}

// One request to a module's token rows and what it answers.
struct Row {
    // A plain C string, so it has to be compared as text and not by its pointer.
    const char* module;
    const char* method;
    // After "/v3/modules/<module>/apps/token/readers/"; from "/" on, after "/v3/modules/<module>/apps/token".
    std::string tail;
    // From here on each member has a default, and a row names only what it needs. Designated
    // initializers must follow the order of declaration, so moving a member breaks the rows that
    // name it together with its neighbours.
    std::string body{};
    std::optional<ApiError> error{};  // none: a success with `data`
    std::string data{};               // the exact text of the answer's data
    // Matched as part of the log written since the row began; left empty, nothing is looked for.
    std::string line{};               // a log line the request leaves
    std::string absent{};             // a text the request never logs
    bool lookup = false;              // one reader lookup, else no card-access call at all
    bool pace = false;                // with the Luxembourg eID's X-Pace-Can header
    // Only for rows that need nothing from the service, since a stopped process cannot answer.
    bool stopped = false;             // sent while the card-access service is stopped
};

// One suite per module (the parameter), all on one vrk-api.
class TokenRows : public vrk::test::PinRoutesTest, public testing::WithParamInterface<const char*> {
protected:
    // GoogleTest runs this once for all five parameters, as they belong to one instantiated suite.
    // The log filter decides what the rows can see: if it dropped a message, a `line` row would
    // fail, but an `absent` row would pass without having tested anything.
    static void SetUpTestSuite() {
        start({.scenario = scenario(), .args = {"--workers", "2"}, .log = "vrk_api_main=info,vrk_api=debug"});
    }

    // Builds the path from the first character of the tail. For jcop3, "x/info" becomes
    // "/v3/modules/jcop3/apps/token/readers/x/info", and "/reset-bulk-pin" becomes
    // "/v3/modules/jcop3/apps/token/reset-bulk-pin". The tail goes in as it is, so a space or a
    // query must already be written in URL form.
    static std::string path(const Row& row) {
        const std::string module = std::string("/v3/modules/") + row.module + "/apps/token";
        return row.tail.starts_with("/") ? module + row.tail : module + "/readers/" + row.tail;
    }

    // Each of these three lists holds rows of all five modules; check skips the ones of the other
    // modules. A module without a row in one of the lists makes that test fail.
    static std::vector<Row> info_rows();
    static std::vector<Row> unsupported_rows();
    static std::vector<Row> lookup_rows();

    // Sends every row of this suite's module and checks its answer, its log
    // and its card-access calls.
    void check(const std::vector<Row>& rows) {
        // Counts the rows that really ran, for the guard at the end.
        std::size_t checked = 0;
        for (const Row& row : rows) {
            if (std::string_view(row.module) != GetParam()) continue;
            ++checked;
            SCOPED_TRACE(std::string(row.module) + ": " + row.method + " " + row.tail + " " + row.body);
            // The journal and the log go on growing over the rows and tests that share this
            // vrk-api. Both marks are set before the request, so that the checks below see only
            // what this row caused.
            api().mark_journal();
            const auto mark = output().size();
            RequestOptions options;
            // Only rows that ask for it carry the header. The unsupported Luxembourg rows go
            // without, which shows that their refusal does not depend on it.
            if (row.pace) options.headers = {{"X-Pace-Can", enc("Can-Xq93")}};
            // The pid is read while the simulator still runs. The 0 of the other rows must never
            // reach kill, where it would mean the whole process group of this test; that is why
            // both signals are behind row.stopped.
            const int pid = row.stopped ? sim_record()["pid"].get<int>() : 0;
            if (row.stopped) {
                // A failed stop ends check here, before the request, because an answer from a
                // running service would prove nothing.
                ASSERT_EQ(::kill(pid, SIGSTOP), 0);
            }
            const auto answer = api().request(row.method, path(row), row.body, options);
            // The simulator is resumed before the first check. Nothing between the two signals may
            // return early, or it would stay stopped for the journal check below and for every
            // later test.
            if (row.stopped) ::kill(pid, SIGCONT);
            if (row.error) {
                // The whole ApiError is compared, so a row with the right kind of failure but
                // another answer still fails.
                EXPECT_EQ(error_of(answer), *row.error);
            } else {
                EXPECT_FALSE(data_of(answer).is_null());  // 200, the signature verifies
                // Compared as text and not as parsed JSON, so the order of the members and the
                // spacing count too.
                EXPECT_EQ(vrk::test::data_text(answer), row.data);
            }
            if (!row.line.empty()) {
                EXPECT_TRUE(logged(row.line, mark)) << row.line;
            }
            if (!row.absent.empty()) {
                // The search starts at the mark, as the same text may well stand in the log of an
                // earlier row.
                EXPECT_EQ(output().find(row.absent, mark), std::string::npos) << row.absent;
            }
            const auto calls = vrk::test::methods_of(journal());
            // Checked for every row, failed or not. Without `lookup` the list must be empty, so
            // even a harmless look at the readers fails the row.
            EXPECT_EQ(calls, row.lookup ? std::vector<std::string>{kGetReaders} : std::vector<std::string>{});
        }
        // Without this, a misspelled module name or a list that lost its rows would pass with
        // nothing checked.
        EXPECT_GT(checked, 0u) << "no row of " << GetParam();
    }
};

// Gives the exact data text of an info answer. For "jcop3" it is
// {"module":{"name":"jcop3","isHashedByToken":false},"infoType":"Token"}. The name is the one the
// module reports, which need not be the one in its path: luxeid reports "luxid".
std::string info_of(const char* name) {
    return std::string(R"({"module":{"name":")") + name + R"(","isHashedByToken":false},"infoType":"Token"})";
}

// The reader ids x and NOPE are not in the scenario, so a success shows that the description is
// given without looking the reader up. With `lookup` left false, check also wants an empty list of
// calls.
std::vector<Row> TokenRows::info_rows() {
    std::vector<Row> rows = {
        {.module = "jcop3", .method = "GET", .tail = "x/info", .data = info_of("jcop3")},
        {.module = "luxtrust", .method = "GET", .tail = "x/info", .data = info_of("luxtrust")},
        {.module = "luxeid", .method = "GET", .tail = "NOPE/info", .data = info_of("luxid")},
        // The Airbus description, also with the card-access service stopped.
        {.module = "airbus", .method = "GET", .tail = "x/info", .data = info_of("airbus"), .stopped = true},
    };
    // This route has no reader in its path, hence the tail with a leading slash. It is also the
    // only row the Belgian eID has in this list.
    for (const char* module : kModules) rows.push_back({.module = module, .method = "GET", .tail = "/reset-bulk-pin", .data = "true"});
    return rows;
}

// The rows pin an order: a body that cannot be read as the route's request gives kJsonError, and
// only a readable one gets as far as kNotSupported. None of them may reach the card-access
// service, whether the reader exists (T1, R8) or not (x, NOPE, nope).
std::vector<Row> TokenRows::unsupported_rows() {
    // The Airbus texts, such as "read_address unsupported", do not name their module as the JCOP
    // ones do. With this prefix in front, a row matches only a line logged by the Airbus module.
    const std::string airbus_line = "vrk_api::modules::mod_airbus::airbus: ";
    // The pairs of bodies show where reading ends. For JCOP, change-pin with "pin" as the number 5
    // is a JSON error, yet "newPin" as 5 is merely not supported. For LuxTrust, an unknown
    // "reference" is a JSON error, while a "newPin" of 13 digits still ends in kNotSupported.
    std::vector<Row> rows = {
        // JCOP: a line for each read.
        {.module = "jcop3", .method = "GET", .tail = "T1/all-data?filter=authenticationCertificate",
         .error = kNotSupported, .line = "jcop3-read_all_data unsupported"},
        {.module = "jcop3", .method = "GET", .tail = "T1/address", .error = kNotSupported,
         .line = "jcop3-read_address unsupported"},
        {.module = "jcop3", .method = "GET", .tail = "T1/picture", .error = kNotSupported,
         .line = "jcop3-read_picture unsupported"},
        {.module = "jcop3", .method = "GET", .tail = "T1/biometric", .error = kNotSupported,
         .line = "jcop3-biometric unsupported"},
        {.module = "jcop3", .method = "GET", .tail = "T1/intermediate-certs", .error = kNotSupported,
         .line = "jcop3-intermediate unsupported"},
        {.module = "jcop3", .method = "GET", .tail = "T1/root-cert", .error = kNotSupported,
         .line = "jcop3-root certificate unsupported"},
        {.module = "jcop3", .method = "POST", .tail = "T1/change-pin", .body = R"({"pin":5})", .error = kJsonError,
         .absent = "jcop3-change"},
        {.module = "jcop3", .method = "POST", .tail = "T1/change-pin", .body = R"({"newPin":5})",
         .error = kNotSupported, .absent = "jcop3-change"},
        {.module = "jcop3", .method = "POST", .tail = "T1/reset-pin", .body = R"({"pin":"1","puk":"2"})",
         .error = kNotSupported},
        {.module = "jcop3", .method = "POST", .tail = "T1/reset-pin", .body = R"({"timeout":-1})", .error = kJsonError},
        {.module = "jcop3", .method = "POST", .tail = "T1/pin-counter", .body = "{}", .error = kNotSupported},
        {.module = "jcop3", .method = "POST", .tail = "T1/pin-counter", .body = "not json", .error = kJsonError},
        // LuxTrust: no line.
        {.module = "luxtrust", .method = "GET", .tail = "x/issuer-cert", .error = kNotSupported, .absent = "unsupported"},
        {.module = "luxtrust", .method = "GET", .tail = "x/encryption-cert", .error = kNotSupported,
         .absent = "unsupported"},
        {.module = "luxtrust", .method = "GET", .tail = "x/intermediate-certs", .error = kNotSupported,
         .absent = "unsupported"},
        {.module = "luxtrust", .method = "GET", .tail = "x/all-data", .error = kNotSupported, .absent = "unsupported"},
        {.module = "luxtrust", .method = "GET", .tail = "x/address", .error = kNotSupported, .absent = "unsupported"},
        {.module = "luxtrust", .method = "GET", .tail = "x/picture", .error = kNotSupported, .absent = "unsupported"},
        {.module = "luxtrust", .method = "GET", .tail = "x/biometric", .error = kNotSupported, .absent = "unsupported"},
        {.module = "luxtrust", .method = "POST", .tail = "x/pin-counter", .body = R"({"reference":"Foo"})",
         .error = kJsonError, .absent = "unsupported"},
        {.module = "luxtrust", .method = "POST", .tail = "x/pin-counter", .body = "{}", .error = kNotSupported,
         .absent = "unsupported"},
        {.module = "luxtrust", .method = "POST", .tail = "x/change-pin", .body = "not json", .error = kJsonError,
         .absent = "unsupported"},
        {.module = "luxtrust", .method = "POST", .tail = "x/change-pin", .body = R"({"pin":"1","newPin":"1234567890123"})",
         .error = kNotSupported, .absent = "unsupported"},
        {.module = "luxtrust", .method = "POST", .tail = "x/reset-pin", .body = R"({"pin":5})", .error = kJsonError,
         .absent = "unsupported"},
        {.module = "luxtrust", .method = "POST", .tail = "x/reset-pin", .body = R"({"puk":"1"})", .error = kNotSupported,
         .absent = "unsupported"},
        // The Luxembourg eID: no PACE header needed.
        {.module = "luxeid", .method = "GET", .tail = "NOPE/address", .error = kNotSupported,
         .line = "read-address unsupported"},
        {.module = "luxeid", .method = "GET", .tail = "NOPE/intermediate-certs", .error = kNotSupported,
         .line = "intermediate certificate unsupported"},
        {.module = "luxeid", .method = "GET", .tail = "NOPE/encryption-cert", .error = kNotSupported,
         .line = "encryption certificate unsupported"},
        {.module = "luxeid", .method = "GET", .tail = "NOPE/issuer-cert", .error = kNotSupported,
         .line = "issuer certificate unsupported"},
    };
    // Airbus: a line for each read; the PIN rows take any VerifyPinRequest,
    // its limits unchecked, and leave only the answer's own line.
    const struct {
        // What follows "T1/" in the path, a query included.
        const char* tail;
        const char* line;
    } airbus_reads[] = {
        {"all-data?filter=x", "read_all_data unsupported"},
        {"address", "read_address unsupported"},
        {"picture", "read_picture unsupported"},
        {"biometric", "biometric unsupported"},
        {"intermediate-certs", "intermediate certificate unsupported"},
    };
    for (const auto& read : airbus_reads) {
        // For "address" this gives the tail "T1/address" and the line
        // "vrk_api::modules::mod_airbus::airbus: read_address unsupported".
        rows.push_back({.module = "airbus", .method = "GET", .tail = std::string("T1/") + read.tail,
                        .error = kNotSupported, .line = airbus_line + read.line});
    }
    // Three routes with three bodies each make nine rows. T1 holds a card with an ATR, so the
    // refusal cannot come from the reader.
    for (const char* tail : {"T1/change-pin", "T1/reset-pin", "T1/pin-counter"}) {
        // `line` and `absent` do not clash: the search is case-sensitive, and "NotSupported" does
        // not contain "unsupported".
        rows.push_back({.module = "airbus", .method = "POST", .tail = tail, .body = "{}", .error = kNotSupported,
                        .line = "ERROR error_response{self=NotSupported}: ", .absent = "unsupported"});
        rows.push_back({.module = "airbus", .method = "POST", .tail = tail, .body = R"({"pin":"1","timeout":99999})",
                        .error = kNotSupported});
        // Taking any request does not mean taking any text: a body that is not JSON is still
        // refused as such.
        rows.push_back({.module = "airbus", .method = "POST", .tail = tail, .body = "not json", .error = kJsonError});
    }
    // The Belgian eID's PIN rows, on any reader.
    for (const char* route : {"change-pin", "reset-pin", "pin-counter"}) {
        // An unknown reader and one with a card must give the same answer, since the reader is not
        // looked up.
        rows.push_back({.module = "beid", .method = "POST", .tail = std::string("nope/") + route, .body = "{}",
                        .error = kNotSupported});
        rows.push_back({.module = "beid", .method = "POST", .tail = std::string("R8/") + route, .body = R"({"pin":"x"})",
                        .error = kNotSupported});
        rows.push_back({.module = "beid", .method = "POST", .tail = std::string("R8/") + route, .body = "not json",
                        .error = kJsonError});
    }
    return rows;
}

// Every row names a reader that the lookup must refuse, and expects exactly one call, getReaders.
// A route that went on to the card would add a second call and fail in check.
std::vector<Row> TokenRows::lookup_rows() {
    // The bodies here are complete, so that the error a row gets is the reader's and not one about
    // the JSON.
    const std::string pin = json{{"pin", enc("1234")}}.dump();
    // The algorithm "a" and the data "d" do not change the answer: the reader's error is still the
    // one expected.
    const std::string sign = json{{"algorithm", "a"}, {"data", "d"}, {"pin", enc("1234")}}.dump();
    std::vector<Row> rows = {
        {.module = "jcop3", .method = "GET", .tail = "NOATR/cert-list", .error = kCardNotPresent, .lookup = true},
        {.module = "jcop3", .method = "GET", .tail = "NOATR/authentication-cert", .error = kCardNotPresent,
         .lookup = true},
        {.module = "jcop3", .method = "POST", .tail = "NOATR/verify-pin", .body = pin, .error = kCardNotPresent,
         .lookup = true},
        {.module = "jcop3", .method = "POST", .tail = "NOATR/sign", .body = sign, .error = kCardNotPresent,
         .lookup = true},
        {.module = "jcop3", .method = "POST", .tail = "NOATR/authenticate", .body = sign, .error = kCardNotPresent,
         .lookup = true},
        {.module = "jcop3", .method = "GET", .tail = "nope/cert-list", .error = kReaderError, .lookup = true},
        {.module = "jcop3", .method = "POST", .tail = "nope/verify-pin", .body = pin, .error = kReaderError,
         .lookup = true},
        {.module = "luxtrust", .method = "GET", .tail = "nope/authentication-cert", .error = kReaderError,
         .lookup = true},
        {.module = "luxtrust", .method = "GET", .tail = "EMPTY/root-cert", .error = kReaderError, .lookup = true},
        {.module = "luxtrust", .method = "GET", .tail = "NOATR/cert-list", .error = kCardNotPresent, .lookup = true},
    };
    // Airbus: every card route, on each reader that fails.
    const std::string airbus_pin = json{{"pin", enc("Pin#2468")}}.dump();
    const std::string airbus_sign = json{{"algorithm", "sha256"}, {"data", "AAAA"}, {"pin", enc("Pin#2468")}}.dump();
    const std::string airbus_raw = json{{"algorithm", "sha256"}, {"data", "YWJj"}, {"pin", enc("Pin#2468")}}.dump();
    const struct {
        const char* reader;
        ApiError error;
    } airbus_readers[] = {{"NOATR", kCardNotPresent}, {"EMPTY", kReaderError}, {"NOPE", kReaderError}};
    // Three GET and four POST routes on each of three readers make 21 rows. A new card route
    // belongs inside this loop, so that it is tried with both kinds of failure.
    for (const auto& r : airbus_readers) {
        const std::string base = std::string(r.reader) + "/";
        // A reader that is found but whose card has no ATR must be refused before the log says
        // that it is in use.
        const char* absent = "using reader:NOATR";
        for (const char* tail : {"cert-list", "root-cert", "supported-algorithms"})
            rows.push_back({.module = "airbus", .method = "GET", .tail = base + tail, .error = r.error, .absent = absent,
                            .lookup = true});
        rows.push_back({.module = "airbus", .method = "POST", .tail = base + "verify-pin", .body = airbus_pin,
                        .error = r.error, .absent = absent, .lookup = true});
        rows.push_back({.module = "airbus", .method = "POST", .tail = base + "sign", .body = airbus_sign,
                        .error = r.error, .absent = absent, .lookup = true});
        rows.push_back({.module = "airbus", .method = "POST", .tail = base + "sign_raw", .body = airbus_raw,
                        .error = r.error, .absent = absent, .lookup = true});
        rows.push_back({.module = "airbus", .method = "POST", .tail = base + "authenticate", .body = airbus_sign,
                        .error = r.error, .absent = absent, .lookup = true});
    }
    // The Luxembourg eID, with its PACE header: reader ids are compared as they are.
    const struct {
        const char* reader;
        ApiError error;
    } luxeid_readers[] = {{"lux", kReaderError}, {"EMPTY", kReaderError}, {"NOPE", kReaderError},
                          {"NOATR", kCardNotPresent}};
    // Two routes on each of four readers make eight rows. The header is sent with all of them, so
    // that the error tells of the lookup and not of a missing header.
    for (const auto& r : luxeid_readers) {
        rows.push_back({.module = "luxeid", .method = "GET", .tail = std::string(r.reader) + "/biometric",
                        .error = r.error, .lookup = true, .pace = true});
        rows.push_back({.module = "luxeid", .method = "POST", .tail = std::string(r.reader) + "/pin-counter",
                        .body = "{}", .error = r.error, .lookup = true, .pace = true});
    }
    // The Belgian eID: no card, no such reader, ids in another case.
    for (const char* reader : {"empty", "nope", "be%2017", "r8"})
        rows.push_back({.module = "beid", .method = "GET", .tail = std::string(reader) + "/address",
                        .error = kReaderError, .lookup = true});
    return rows;
}

TEST_P(TokenRows, InfoAndResetBulkPinTouchNoCard) { check(info_rows()); }

// T1 and R8 hold usable cards, so a refusal that still counted a use would show here.
TEST_P(TokenRows, UnsupportedRowsTouchNoCardAndCountNothing) {
    // Read once around the whole list: a single counted row makes the comparison at the end fail,
    // though it does not tell which row it was.
    const auto before = counters();
    check(unsupported_rows());
    EXPECT_EQ(counters(), before);
}

// Failures on existing readers and on unknown ones alike must leave the counters as they were.
TEST_P(TokenRows, LookupFailuresComeBeforeAnyCardCallAndCountNothing) {
    const auto before = counters();
    check(lookup_rows());
    EXPECT_EQ(counters(), before);
}

// The last argument names each test after its module, as in
// Modules/TokenRows.InfoAndResetBulkPinTouchNoCard/jcop3. GoogleTest accepts only letters, digits
// and underscores there and wants each name once, which limits what kModules may hold.
INSTANTIATE_TEST_SUITE_P(Modules, TokenRows, testing::ValuesIn(kModules),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
