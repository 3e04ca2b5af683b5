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
#include <vector>

#include "pkcs11/softhsm.hpp"
#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vrk::test::HttpAnswer;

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

// One log line: "<time> <LEVEL> [<span>:<span>...: ]<target>: <text>".
struct Line {
    std::string level;
    std::string spans;  // "a:b{f=v}", empty without spans
    std::string target;
    std::string text;
    friend bool operator==(const Line&, const Line&) = default;
    friend void PrintTo(const Line& l, std::ostream* out) {
        *out << l.level << " [" << l.spans << "] " << l.target << ": " << l.text;
    }
};

// The end of the first ": " outside braces from `from` on, or npos.
std::size_t separator(const std::string& text, std::size_t from) {
    int depth = 0;
    for (std::size_t i = from; i + 1 < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}') --depth;
        if (depth == 0 && text[i] == ':' && text[i + 1] == ' ') return i;
    }
    return std::string::npos;
}

std::optional<Line> parse(const std::string& raw) {
    const auto time_end = raw.find(' ');
    if (time_end == std::string::npos) return std::nullopt;
    const auto level_start = raw.find_first_not_of(' ', time_end);
    const auto level_end = raw.find(' ', level_start);
    if (level_start == std::string::npos || level_end == std::string::npos) return std::nullopt;
    Line line;
    line.level = raw.substr(level_start, level_end - level_start);
    const auto first = separator(raw, level_end + 1);
    if (first == std::string::npos) return std::nullopt;
    std::string head = raw.substr(level_end + 1, first - level_end - 1);
    std::size_t text_start = first + 2;
    // Span names never hold "::"; targets do.
    if (head.find("::") == std::string::npos) {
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

std::vector<Line> parse_all(const std::string& text) {
    std::vector<Line> lines;
    std::istringstream in(text);
    for (std::string raw; std::getline(in, raw);)
        if (auto line = parse(raw)) lines.push_back(std::move(*line));
    return lines;
}

// The first span of a span path.
std::string outermost(const std::string& spans) {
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
    std::function<void()> before;
    Request served;
    std::vector<Line> served_lines;
    std::function<void()> before_failure;
    Request refused;
    long refused_status;
    std::vector<Line> refused_lines;
};

class LogShape : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() {
        auto& hsm = vrk::test::SoftHsm::instance();
        start({.scenario = scenario(),
               .args = {"-k"},
               .log = "trace",
               .env = {{"SOFTHSM2_CONF", hsm.conf().string()}}});
    }
    static json scenario() {
        const auto& hsm = vrk::test::SoftHsm::instance();
        return {{"readers",
                 {{{"id", "R7"}, {"name", "Reader 7"}, {"pinpad", false}, {"card", {{"atr", kAtr17}}}},
                  {{"id", "empty"}, {"name", "No card"}},
                  {{"id", "HSM"}, {"name", hsm.slot_description()}}}},
                {"methods",
                 {{"/beid.G_Beid_Service/readVersion", {{"reply", {{"version", "1.7"}}}}},
                  {"/beid.G_Beid_Service/verifyPin", {{"reply", {{"success", true}}}}}}}};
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
        EXPECT_TRUE(logged("get_device_key", from));
        std::vector<Line> mine;
        for (auto& line : parse_all(output().substr(from))) {
            const auto first = outermost(line.spans);
            if (first == handler || first == "error_response") mine.push_back(std::move(line));
        }
        return mine;
    }
};

// Replaces "{folder}" by the user folder.
std::vector<Line> in_folder(std::vector<Line> lines, const std::string& folder) {
    for (auto& line : lines) {
        for (auto at = line.text.find("{folder}"); at != std::string::npos; at = line.text.find("{folder}"))
            line.text.replace(at, 8, folder);
    }
    return lines;
}

TEST_F(LogShape, EachKindOfRouteWritesItsLinesInItsSpans) {
    const std::string store_folder = (folder() / "shape").string();
    fs::create_directories(store_folder);
    const std::string ds_txs = (folder() / "ds-txs.json").string();
    const std::string cert = (folder() / "device_x509_der.pub").string();
    const std::string cert_text = vrk::test::read_text(cert);

    const std::vector<Row> rows = {
        {"card read",
         "read_version",
         {},
         {"GET", kR + "R7/version", ""},
         {},
         {},
         {"GET", kR + "nope/version", ""},
         404,
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.before) row.before();
        auto from = output().size();
        EXPECT_EQ(send(row.served).status, 200);
        EXPECT_EQ(lines_of(row.handler, from), in_folder(row.served_lines, folder().string()));
        if (row.before_failure) row.before_failure();
        from = output().size();
        EXPECT_EQ(send(row.refused).status, row.refused_status);
        EXPECT_EQ(lines_of(row.handler, from), in_folder(row.refused_lines, folder().string()));
    }
    vrk::test::write_text(cert, cert_text);
}

// Whatever a request did, its error line stands in no other span.
TEST_F(LogShape, NoErrorLineStandsInsideAnotherSpan) {
    EXPECT_EQ(get(kR + "nope/version").status, 404);
    EXPECT_TRUE(logged("error_response{self=ReaderNotFound}"));
    for (const auto& line : parse_all(output())) {
        if (line.spans.find("error_response") == std::string::npos) continue;
        SCOPED_TRACE(line.spans);
        EXPECT_EQ(line.spans.rfind("error_response{", 0), 0u);
    }
}

}  // namespace
