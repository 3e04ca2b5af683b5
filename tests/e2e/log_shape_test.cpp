// The shape of a request's log under `trace`: for one route of each kind (a
// card read, a PIN route, a file-exchange store change, a PKCS#11 route, a
// usage-counter write) the exact lines it writes, each as (level, span path,
// target, text), and for a failing request of the same route the place of the
// error line: in the span `error_response` alone, after the handler's span has
// closed. Work that a route hands to the blocking pool or to the counting
// thread writes its lines inside the route's spans.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/softhsm.hpp"
#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_pair.hpp"
#include "reg_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vrk::test::HttpAnswer;

// Card of reader R7 in the scenario; the expected "using reader:R7" lines quote it.
const std::string kAtr17 = "3B9894400AA503010101AD1310";
const std::string kR = "/v3/modules/beid/apps/token/readers/";
const std::string kF = "/v3/modules/fileexchange/apps/file/";
const std::string kCertinomis = "/v3/modules/certinomis/apps/token/readers/";

constexpr const char* kBeid = "vrk_api::modules::mod_beid::beid";
constexpr const char* kBeid17 = "vrk_api::modules::mod_beid::mod_beid17::beidv17";
constexpr const char* kDsUtils = "vrk_api::ds::ds_utils";
constexpr const char* kErrors = "vrk_api::commons::exceptions::ex_common";
constexpr const char* kFilex = "vrk_api::modules::mod_filex::filex";
constexpr const char* kFilexUtils = "vrk_api::modules::mod_filex::filex_utils";
constexpr const char* kFilexInfo = "vrk_api::modules::mod_filex::filex_info";
constexpr const char* kReaderLib = "vrk_reader::pkcs11::pkcs11_impl";
// The one target here without "::", which is why parse has to know it by name.
constexpr const char* kRegStart = "vrk_reg";

// The DER length of the SoftHSM token's certificate.
std::size_t certificate_length() {
    // The length is computed from the PEM text without decoding it: the lines starting with
    // "-----" are dropped and the base64 lines joined. The PKCS#11 row needs it for the CKA_VALUE
    // length in the reader library's line.
    const auto pem = vrk::test::read_text(vrk::test::SoftHsm::instance().certificate_pem());
    std::string base64;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("-----", 0) != 0) base64 += line;
    std::size_t padding = 0;
    while (!base64.empty() && base64.back() == '=') base64.pop_back(), ++padding;
    // Four base64 characters stand for three bytes, less one for each "=". "QUJDRA==" leaves 6
    // characters and a padding of 2, so (6 + 2) / 4 * 3 - 2 = 4 bytes.
    return (base64.size() + padding) / 4 * 3 - padding;
}

// One log line: "<time> <LEVEL> [<span>:<span>...: ]<target>: <text>".
struct Line {
    std::string level;
    std::string spans;  // "a:b{f=v}", empty without spans
    std::string target;
    std::string text;
    // Compares all four fields, so comparing two vectors of lines checks level, spans, target,
    // text, order and number at once.
    friend bool operator==(const Line&, const Line&) = default;
    // GoogleTest finds this function by argument-dependent lookup and prints lines readably when a
    // comparison fails.
    friend void PrintTo(const Line& l, std::ostream* out) {
        *out << l.level << " [" << l.spans << "] " << l.target << ": " << l.text;
    }
};

// The end of the first ": " outside braces from `from` on, or npos.
std::size_t separator(const std::string& text, std::size_t from) {
    // Span fields may hold ": " in their values, so a separator counts only at brace depth 0. In
    // "a{f=x: y}: rest" the colon after "x" is passed over and the one after "}" is returned. The
    // colons in "a:b" and "x::y" do not match, as no space follows them.
    int depth = 0;
    for (std::size_t i = from; i + 1 < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}') --depth;
        if (depth == 0 && text[i] == ':' && text[i + 1] == ' ') return i;
    }
    return std::string::npos;
}

// Splits a raw line from left to right and gives nullopt when a part is missing. For "T  INFO a:b:
// x::y: hi" the level spans 3 to 7, the first separator is at 11 and the head is "a:b"; it has no
// "::", so it is the span path, and the second separator at 17 ends the target "x::y", leaving
// "hi".
std::optional<Line> parse(const std::string& raw) {
    const auto time_end = raw.find(' ');
    if (time_end == std::string::npos) return std::nullopt;
    // Skips a run of spaces, so a level padded to a fixed width is read the same way as an
    // unpadded one.
    const auto level_start = raw.find_first_not_of(' ', time_end);
    const auto level_end = raw.find(' ', level_start);
    // Checking both positions here is enough: a search that starts at npos finds nothing, so a
    // missing level also leaves `level_end` at npos.
    if (level_start == std::string::npos || level_end == std::string::npos) return std::nullopt;
    Line line;
    line.level = raw.substr(level_start, level_end - level_start);
    const auto first = separator(raw, level_end + 1);
    if (first == std::string::npos) return std::nullopt;
    std::string head = raw.substr(level_end + 1, first - level_end - 1);
    std::size_t text_start = first + 2;
    // Span names never hold "::"; targets do, but for the registry's start-up target.
    if (head.find("::") == std::string::npos && head != kRegStart) {
        // A head that is a span path must be followed by a target with its own separator; a line
        // without one is not in the log's format and is dropped.
        const auto second = separator(raw, text_start);
        if (second == std::string::npos) return std::nullopt;
        line.spans = std::move(head);
        line.target = raw.substr(text_start, second - text_start);
        text_start = second + 2;
    } else {
        line.target = std::move(head);
    }
    line.text = raw.substr(text_start);
    return line;
}

// Output that does not have the shape of a log line is left out silently, so a test that must see
// all text has to search the raw output instead.
std::vector<Line> parse_all(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);)
        if (auto line = parse(raw)) lines.push_back(std::move(*line));
    return lines;
}

// The first span of a span path.
std::string outermost(const std::string& spans) {
    // "read_version:update_counters_read{module=beid}" gives "read_version" and
    // "error_response{self=InvalidInput}" gives "error_response". With neither character present
    // both searches return npos and the whole string is kept, which is empty for a line without
    // spans.
    return spans.substr(0, std::min(spans.find(':'), spans.find('{')));
}

struct Request {
    std::string method;
    std::string path;
    std::string body;  // JSON text, empty for none
};

// One row: a route, a request it serves and the lines it writes, and a request
// it refuses with the lines of that failure.
struct Row {
    const char* name;
    std::string handler;  // the handler's span
    // Prepares the state for the served request; an empty function means the row takes the state
    // as the row before left it.
    std::function<void()> before;
    Request served;
    std::vector<Line> served_lines;
    std::function<void()> before_failure;
    // May differ from `handler`: the store-change row is served by delete-type but refused by
    // create-type.
    std::string refused_handler;
    Request refused;
    long refused_status;
    std::vector<Line> refused_lines;
};

class LogShape : public vrk::test::ApiWithSimulator {
protected:
    // The tests of this suite share one API process and its user folder, so a test that changes
    // files, the scenario or the PKCS#11 path has to put them back for the next.
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
        // The API process gets SOFTHSM2_CONF so that the SoftHSM library it loads opens this
        // test's token. The log level has to let DEBUG lines through, since most expected lines
        // are of that level.
        auto& hsm = vrk::test::SoftHsm::instance();
        start({.scenario = scenario(),
               .args = {"-k"},
               .log = "trace",
               .env = {{"SOFTHSM2_CONF", hsm.conf().string()}}});
    }
    static json scenario() {
        // The reader "HSM" bears the SoftHSM slot's description as its name, and the certinomis
        // requests address it by that id. Only the version read and the PIN check have a card
        // answer here.
        const auto& hsm = vrk::test::SoftHsm::instance();
        return {{"readers",
                 {{{"id", "R7"}, {"name", "Reader 7"}, {"pinpad", false}, {"card", {{"atr", kAtr17}}}},
                  {{"id", "empty"}, {"name", "No card"}},
                  {{"id", "HSM"}, {"name", hsm.slot_description()}}}},
                {"methods",
                 {{"/beid.G_Beid_Service/readVersion", {{"reply", {{"version", "1.7"}}}}},
                  {"/beid.G_Beid_Service/verifyPin", {{"reply", {{"success", true}}}}}}}};
    }
    // The scenario in which the card-access service fails the version read.
    static json failing_version() {
        // The whole entry is replaced, so no reply is left beside the status; the API turns
        // UNAVAILABLE into a 503 with SandboxConnectionError.
        json failing = scenario();
        failing["methods"]["/beid.G_Beid_Service/readVersion"] = {{"status", {{"code", "UNAVAILABLE"}}}};
        return failing;
    }
    static fs::path folder() { return api().folder(); }

    static HttpAnswer send(const Request& r) {
        return api().request(r.method, r.path, r.body, {.headers = {{"Content-Type", "application/json"}}});
    }

    // The lines of the request's handler (its span first, or error_response's
    // after it), written from `from` on. A request to another route fences
    // them: once its lines are out, every line of the request is.
    static std::vector<Line> lines_of(const std::string& handler, std::size_t from) {
        EXPECT_EQ(get("/device-key").status, 200);
        // Searching from `from` on matters: the line of an earlier /device-key request would
        // otherwise satisfy the check before this request's lines are out.
        EXPECT_TRUE(logged("get_device_key", from));
        std::vector<Line> mine;
        for (auto& line : parse_all(output().substr(from))) {
            const auto first = outermost(line.spans);
            // Lines are matched by their outermost span, so nested spans of the handler come
            // along. Every error_response line after `from` is taken, whichever request caused it,
            // so the stretch should cover just the one request under test.
            if (first == handler || first == "error_response") mine.push_back(std::move(line));
        }
        return mine;
    }
};

// Replaces "{folder}" by the user folder.
std::vector<Line> in_folder(std::vector<Line> lines, const std::string& folder) {
    for (auto& line : lines) {
        // The placeholder is 8 characters long and may occur more than once. Only the text is
        // rewritten; spans and targets hold no paths.
        for (auto at = line.text.find("{folder}"); at != std::string::npos; at = line.text.find("{folder}"))
            line.text.replace(at, 8, folder);
    }
    return lines;
}

TEST_F(LogShape, EachKindOfRouteWritesItsLinesInItsSpans) {
    // A type folder outside the user folder, which no type reaches.
    const vrk::test::TempDir outside;
    // The path is sent as `initPath` and is also expected word for word in the logged
    // configuration, so it is resolved first: a temporary folder reached through a symbolic link
    // would otherwise have two spellings.
    const std::string store_folder = (fs::canonical(outside.path()) / "shape").string();
    fs::create_directories(store_folder);
    const fs::path ds_txs = folder() / "ds-txs.json";
    const fs::path cert = folder() / "device_x509_der.pub";
    // Kept because the last row deletes this file; the end of the test writes it back.
    const std::string cert_text = vrk::test::read_text(cert);
    std::string counters;  // "ds-txs.json" before the counter row spoils it

    // The counter's lines: in the route's span, in the counter's own span
    // (with the module), then in update_counters.
    const auto counting = [](const std::string& handler, const std::string& counter) {
        // For "read_version" and "update_counters_read" this gives
        // "read_version:update_counters_read{module=beid}:update_counters", to which the rows
        // append the innermost span.
        return handler + ":" + counter + "{module=beid}:update_counters";
    };
    const std::string read = counting("read_version", "update_counters_read");
    const std::string verify = counting("post_verify_pin", "update_counters_verify_pin");
    const std::string using_r7 = "using reader:R7 with ATR:" + kAtr17;
    const std::string pkcs11 = "vrk_api::modules::mod_pkcs11::pkcs11";
    const std::string certinomis = "vrk_api::modules::mod_certinomis::certinomis";
    // The log prints the path as Rust's Debug output of an Option, so a set path reads Some("...")
    // and a missing one None.
    const std::string softhsm = std::string("Some(\"") + vrk::test::kSoftHsmLibrary + "\")";

    // The order of the rows matters. The first needs a folder without "ds-txs.json", as it expects
    // "exists: false" and the lines of its creation; the later ones expect "exists: true". The
    // first row's failure leaves the broken scenario in place, and the PIN row restores it. The
    // refused card and PIN requests still log "using reader", but no counter lines: the reader is
    // resolved before they fail, and nothing is counted.
    const std::vector<Row> rows = {
        {"card read",
         "read_version",
         {},
         {"GET", kR + "R7/version", ""},
         {{"INFO", "read_version", kBeid, using_r7},
          {"DEBUG", read + ":read_ds_sync_request_to_object", kDsUtils, "Ds SyncRequest exists: false"},
          {"INFO", read + ":read_ds_sync_request_to_object", kDsUtils,
           "DS Transaction file does not exist, creating new one: \"{folder}/ds-txs.json\""},
          {"DEBUG", read + ":read_ds_sync_request_to_object:write_ds_sync_request_json_to_file", kDsUtils,
           "File path for DS SyncRequest: \"{folder}/ds-txs.json\""},
          {"DEBUG", read + ":read_ds_sync_request_to_object", kDsUtils, "DS sync file created"},
          {"DEBUG", read + ":write_ds_sync_request_json_to_file", kDsUtils,
           "File path for DS SyncRequest: \"{folder}/ds-txs.json\""}},
         [] { set_scenario(failing_version()); },
         "read_version",
         {"GET", kR + "R7/version", ""},
         503,
         {{"INFO", "read_version", kBeid, using_r7},
          {"ERROR", "error_response{self=SandboxConnectionError}", kErrors,
           "Response status 503 with error: Can not connect to the sandbox"}}},
        {"PIN route",
         "post_verify_pin",
         [] { set_scenario(scenario()); },
         {"POST", kR + "R7/verify-pin", R"({"pin":"1234"})"},
         {{"INFO", "post_verify_pin", kBeid, using_r7},
          {"DEBUG", verify + ":read_ds_sync_request_to_object", kDsUtils, "Ds SyncRequest exists: true"},
          {"DEBUG", verify + ":write_ds_sync_request_json_to_file", kDsUtils,
           "File path for DS SyncRequest: \"{folder}/ds-txs.json\""}},
         {},
         "post_verify_pin",
         {"POST", kR + "R7/verify-pin", R"({"osDialog":false})"},
         400,
         {{"INFO", "post_verify_pin", kBeid, using_r7},
          {"ERROR", "error_response{self=InvalidInput}", kErrors, "Response status 400 with error: Invalid Input"}}},
        {"file-exchange store change",
         "post_delete_type",
         [&] {
             // Gives delete-type something to delete. The lines of this request do not disturb the
             // row, since `from` is taken afterwards and its handler is another one.
             const auto bound = post(kF + "create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {store_folder}}});
             EXPECT_EQ(bound.status, 200) << bound.body;
         },
         {"POST", kF + "delete-type", R"({"entity":"e","type":"t"})"},
         {{"DEBUG", "post_delete_type", kFilex, "Requesting domain: unknown"},
          {"DEBUG", "post_delete_type:delete_type", kFilexUtils, "File exists: true"},
          {"DEBUG", "post_delete_type:delete_type", kFilexUtils, "File path: \"{folder}/file-exchange.json\""},
          {"DEBUG", "post_delete_type:delete_type", kFilexUtils, "Filex successfully writen to file"}},
         {},
         "post_create_type",
         {"POST", kF + "create-type", R"({"entity":"e","type":"t","initPath":[]})"},
         400,
         {{"DEBUG", "post_create_type", kFilex, "Requesting domain: unknown"},
          {"ERROR", "error_response{self=TypeException}", kErrors, "Response status 400 with error: Type error"}}},
        {"file-exchange listing",
         "post_list_content",
         [&] {
             // The row before has deleted the type, so it is bound again. The expected dump shows
             // exactly one entity with one type, so a binding left behind by an earlier row would
             // break this comparison.
             const auto bound = post(kF + "create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {store_folder}}});
             EXPECT_EQ(bound.status, 200) << bound.body;
         },
         {"POST", kF + "list-content", R"({"entity":"e"})"},
         // The shared prologue writes under the route's own target.
         {{"DEBUG", "post_list_content", kFilexInfo, "Requesting domain: unknown"},
          {"DEBUG", "post_list_content", kFilexUtils, "File exists: true"},
          {"DEBUG", "post_list_content", kFilexInfo,
           "File exchange config from file: FileExchangeConfig { entities: [Entity { app_id: \"unknown\", entity: "
           "\"e\", types: [EntityType { entity_type: \"t\", path: \"" + store_folder + "\" }] }] }"}},
         [&] { fs::remove(folder() / "file-exchange.json"); },
         "post_list_content",
         {"POST", kF + "list-content", R"({"entity":"e"})"},
         400,
         {{"DEBUG", "post_list_content", kFilexInfo, "Requesting domain: unknown"},
          {"DEBUG", "post_list_content", kFilexUtils, "File exists: false"},
          {"ERROR", "error_response{self=FileExchangeException}", kErrors,
           "Response status 400 with error: Exception with file exchange"}}},
        {"PKCS#11 route",
         "read_authentication_certificate",
         [&] {
             // Sets the library path that init_pkcs11 then logs as Some("..."); the certinomis
             // route finds its token through it, although its own lines name macOS and Windows
             // paths.
             const std::string library = vrk::test::kSoftHsmLibrary;
             EXPECT_EQ(post("/v3/modules/pkcs11/apps/token/config", {{"linux", library}}).status, 200);
         },
         {"GET", kCertinomis + "HSM/authentication-cert", ""},
         {{"DEBUG", "read_authentication_certificate:get_oss_paths:get_macos_path", certinomis,
           "MacOS path: \"/usr/local/lib/libeTPkcs11.dylib\""},
          {"DEBUG", "read_authentication_certificate:get_oss_paths:get_win_path", certinomis,
           "Win path: \"C:\\\\/Windows/System32/eToken.dll\""},
          {"DEBUG", "read_authentication_certificate:init_pkcs11", pkcs11, "The PKCS11 path is now: " + softhsm},
          {"DEBUG", "read_authentication_certificate:init_pkcs11", pkcs11,
           std::string("Loading PKCS11 path: ") + vrk::test::kSoftHsmLibrary},
          // The reader library's lines, written on the blocking pool.
          {"DEBUG", "read_authentication_certificate:reader_get_certificates", kReaderLib,
           "Found 1 public certificates"},
          {"DEBUG", "read_authentication_certificate:reader_get_certificates", kReaderLib,
           "===> Value Attribute Types: [CKA_ID: Length(1), CKA_VALUE: Length(" + std::to_string(certificate_length()) +
               "), CKA_ISSUER: Length(0), CKA_SERIAL_NUMBER: Length(0), CKA_SUBJECT: Length(24), CKA_URL: Length(0), "
               "CKA_HASH_OF_SUBJECT_PUBLIC_KEY: Length(0), CKA_HASH_OF_ISSUER_PUBLIC_KEY: Length(0)]"},
          {"DEBUG", "read_authentication_certificate:update_counters_read{module=certinomis}:update_counters:"
                    "read_ds_sync_request_to_object",
           kDsUtils, "Ds SyncRequest exists: true"},
          {"DEBUG", "read_authentication_certificate:update_counters_read{module=certinomis}:update_counters:"
                    "write_ds_sync_request_json_to_file",
           kDsUtils, "File path for DS SyncRequest: \"{folder}/ds-txs.json\""}},
         [&] {
             // Takes the configured path away again. The info route then logs "None" and fails
             // with NoPKCS11PathKnown before the reader library writes anything.
             EXPECT_EQ(api().request("PATCH", "/v3/modules/pkcs11/apps/token/config/reset", "").status, 200);
         },
         "read_token_info",
         {"GET", kCertinomis + "HSM/info", ""},
         500,
         {{"DEBUG", "read_token_info:get_oss_paths:get_macos_path", certinomis,
           "MacOS path: \"/usr/local/lib/libeTPkcs11.dylib\""},
          {"DEBUG", "read_token_info:get_oss_paths:get_win_path", certinomis,
           "Win path: \"C:\\\\/Windows/System32/eToken.dll\""},
          {"DEBUG", "read_token_info:init_pkcs11", pkcs11, "The PKCS11 path is now: None"},
          {"ERROR", "error_response{self=NoPKCS11PathKnown}", kErrors,
           "Response status 500 with error: PKCS11 path unknown and can not be loaded"}}},
        {"usage counter write",
         "read_version",
         [&] {
             // "x" is not JSON, so the counters cannot be read. The version request is still
             // answered with 200, and the fault shows only as an ERROR line inside the counter's
             // span, not in error_response.
             counters = vrk::test::read_text(ds_txs);
             vrk::test::write_text(ds_txs, "x");
         },
         {"GET", kR + "R7/version", ""},
         {{"INFO", "read_version", kBeid, using_r7},
          {"DEBUG", read + ":read_ds_sync_request_to_object", kDsUtils, "Ds SyncRequest exists: true"},
          {"ERROR", read, kDsUtils, "DS Transaction file not found: \"{folder}\""}},
         [&] {
             // The counters are made readable again first, so the missing certificate is the only
             // fault left. Unlike unreadable counters it fails the request: the file is read, no
             // write line follows, and the answer is 400.
             vrk::test::write_text(ds_txs, counters);
             fs::remove(cert);
         },
         "read_version",
         {"GET", kR + "R7/version", ""},
         400,
         {{"INFO", "read_version", kBeid, using_r7},
          {"DEBUG", read + ":read_ds_sync_request_to_object", kDsUtils, "Ds SyncRequest exists: true"},
          {"ERROR", "error_response{self=CertificateNotFoundError}", kErrors,
           "Response status 400 with error: Certificate not found"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // An empty std::function must be skipped, as calling it would throw
        // std::bad_function_call.
        if (row.before) row.before();
        // Taken after the preparation, so that its output stays out of the comparison, and again
        // before the refused request.
        auto from = output().size();
        EXPECT_EQ(send(row.served).status, 200);
        // The lines must match in number and order, so an extra DEBUG line in one of these routes
        // fails its row.
        EXPECT_EQ(lines_of(row.handler, from), in_folder(row.served_lines, folder().string()));
        if (row.before_failure) row.before_failure();
        from = output().size();
        EXPECT_EQ(send(row.refused).status, row.refused_status);
        EXPECT_EQ(lines_of(row.refused_handler, from), in_folder(row.refused_lines, folder().string()));
    }
    // The checks in the loop do not end the test, so a failed row still leads here, and the tests
    // that follow find the certificate and the working scenario again.
    vrk::test::write_text(cert, cert_text);
    set_scenario(scenario());
}

// A body the JSON reader refuses is answered JsonError; the reader's own
// description of the fault is logged nowhere, only the answer's line.
TEST_F(LogShape, AnUnreadableBodyLogsItsAnswerAlone) {
    // The body lacks required fields and is refused before the handler does its work: unlike the
    // refused PIN request, no "using reader" line precedes the error.
    const auto from = output().size();
    const auto answer = send({"POST", kR + "R7/sign", R"({"algorithm":"sha2_256"})"});
    EXPECT_EQ(answer.status, 400);
    const auto error_lines = lines_of("post_sign", from);
    EXPECT_EQ(error_lines, (std::vector<Line>{{"ERROR", "error_response{self=JsonError}", kErrors,
                                               "Response status 400 with error: Invalid JSON Body"}}));
    // Looks at the lines of all spans, not just those that lines_of picks, since the description
    // could have been logged elsewhere.
    for (const auto& line : parse_all(output().substr(from)))
        EXPECT_EQ(line.text.find("JSON error"), std::string::npos) << line.text;
    // The raw search also covers output that parse drops because it is not a log line.
    EXPECT_EQ(output().find("missing field", from), std::string::npos);
}

// The certificates a token listing writes to standard output follow the
// listing's "Found N public certificates" line.
TEST_F(LogShape, CertificateLinesFollowTheirFoundLine) {
    // Without a configured library the listing would end in NoPKCS11PathKnown, as in the PKCS#11
    // row above.
    EXPECT_EQ(post("/v3/modules/pkcs11/apps/token/config", {{"linux", vrk::test::kSoftHsmLibrary}}).status, 200);
    const auto from = output().size();
    EXPECT_EQ(get(kCertinomis + "HSM/authentication-cert").status, 200);
    (void)lines_of("read_authentication_certificate", from);
    // The call to lines_of just before serves only as a fence: its result is discarded, but it
    // makes sure the request's lines are out before the two searches.
    const auto found = output().find("Found 1 public certificates", from);
    const auto certificate = output().find("[Certificate]::VrkCertificateInfo { id: Some(", from);
    // Both positions must be found before they are compared: npos is the largest value, so a
    // missing certificate line would otherwise pass the "less than" check.
    ASSERT_NE(found, std::string::npos);
    ASSERT_NE(certificate, std::string::npos);
    EXPECT_LT(found, certificate);
    // Puts the shared process back to having no library path.
    EXPECT_EQ(api().request("PATCH", "/v3/modules/pkcs11/apps/token/config/reset", "").status, 200);
}

// Whatever a request did, its error line stands in no other span.
TEST_F(LogShape, NoErrorLineStandsInsideAnotherSpan) {
    // Produces at least one error line even when this test runs alone, so the loop below has
    // something to check. The body has neither a PIN nor the operating system's dialog to ask for
    // one.
    EXPECT_EQ(post(kR + "R7/verify-pin", {{"osDialog", false}}).status, 400);
    EXPECT_TRUE(logged("error_response{self=InvalidInput}"));
    // Reads the output from the start of the process, so the failures caused by the tests before
    // it are checked as well.
    for (const auto& line : parse_all(output())) {
        if (line.spans.find("error_response") == std::string::npos) continue;
        SCOPED_TRACE(line.spans);
        // rfind with position 0 tests for a prefix: "error_response{self=X}" passes, while
        // "read_version:error_response{self=X}" gives npos and fails.
        EXPECT_EQ(line.spans.rfind("error_response{", 0), 0u);
    }
}

// vrk-reg's start-up lines stand in no span, and name this build's system.
TEST(RegistryLogShape, StartUpLinesStandInNoSpan) {
    const vrk::test::TempDir dir;
    // The pair has to be in the folder before the process is started on it.
    vrk::test::copy_tls_pair(dir.path());
    // The port is chosen here because the expected "Registry started" line has to name it.
    const std::string port = std::to_string(vrk::test::unused_port());
    vrk::test::RegProcess reg(dir.path(), {"-U", dir.path().string(), "-s", "127.0.0.1", "-p", port, "--log",
                                           "none,vrk_reg=info", "--response.checksum"});
    const std::string key = (dir.path() / "consent.key").string();
    // The DS key's line is start-up's last.
    for (int i = 0; i < 400 && reg.running() && reg.out().find("Could not find DS") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above lasts at most 400 times 50 ms, 20 seconds, and ends early when the process
    // stops or the last line appears. Only lines with the start-up target are kept; anything else
    // the process prints does not count.
    std::vector<Line> lines;
    for (auto& line : parse_all(reg.out()))
        if (line.target == kRegStart) lines.push_back(std::move(line));
    // The empty second field is the point of the test: a span around start-up would show up there.
    // The folder is new and gets no "vrkds.pub", so the closing ERROR line is expected, and the
    // consent key is reported as created.
    const std::vector<Line> expected = {
        {"INFO", "", kRegStart, "Response checksum is enabled"},
        {"INFO", "", kRegStart, "--> Setting environment: PROD"},
        {"INFO", "", kRegStart, "Registry started on \"127.0.0.1:" + port + "\", on OS: \"linux\""},
        {"INFO", "", kRegStart, "Consent key created: " + key},
        {"ERROR", "", kRegStart, "Could not find DS public key in path " + (dir.path() / "vrkds.pub").string()},
    };
    EXPECT_EQ(lines, expected) << reg.out();
}

}  // namespace
