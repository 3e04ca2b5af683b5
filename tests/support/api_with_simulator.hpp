// End-to-end tests of vrk-api: the real program, started in a temporary user
// folder with the card-access simulator as its card-access service, driven
// over HTTPS on loopback.
//
// A module's end-to-end test is a scenario for the simulator and a table of
// cases (tests/doubles/sandbox/README.md describes scenarios and the journal):
//
//     #include "support/api_with_simulator.hpp"
//
//     using nlohmann::json;
//     using vrk::test::ApiError;
//     using namespace vrk::test::api_errors;
//
//     const json kScenario = {
//         {"readers", {{{"id", "r1"}, {"name", "Reader One"}, {"card", {{"atr", "3B9813400AA503010101AD1311"}}}}}},
//         {"methods", {{"/beid.G_Beid_Service/readAddress", {{"reply", {{"zip_code", "1000"}}}}}}}};
//
//     class BeidRoutes : public vrk::test::ApiWithSimulator {
//     protected:
//         // One vrk-api for the whole suite; every test starts from kScenario.
//         static void SetUpTestSuite() { start({.scenario = kScenario}); }
//     };
//
//     TEST_F(BeidRoutes, Address) {
//         const struct { const char* path; json data; } cases[] = {
//             {"/v3/beid/r1/address", {{"zipCode", "1000"}}},
//             {"/v3/beid/r1/address?x=1", {{"zipCode", "1000"}}},
//         };
//         for (const auto& c : cases) {
//             SCOPED_TRACE(c.path);
//             EXPECT_EQ(data_of(get(c.path)), c.data);  // 200, "success" true, signature verified
//         }
//         const auto calls = journal("/beid.G_Beid_Service/readAddress");  // this test's calls only
//         ASSERT_EQ(calls.size(), 2u);
//         EXPECT_EQ(calls[0]["request"]["reader_id"], "r1");
//     }
//
//     TEST_F(BeidRoutes, Failures) {
//         EXPECT_EQ(error_of(get("/v3/beid/nope/address")), (ApiError{404, 701121}));
//         set_scenario({{"methods", {{"/beid.G_Beid_Service/readAddress", {{"status", {{"code", "UNAVAILABLE"}}}}}}}});
//         EXPECT_EQ(error_of(get("/v3/beid/r1/address")), kReaderError);  // this test only
//     }
//
// and in tests/CMakeLists.txt:  vrk_e2e_test(test_e2e_beid e2e/beid_test.cpp)
//
// A test that needs a start of its own (a fatal start-up condition, other
// options) makes an `ApiInstance` with the same helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/api_process.hpp"
#include "support/http_client.hpp"
#include "support/suite_start.hpp"
#include "support/temp_dir.hpp"
#include "support/usage_counters.hpp"

namespace vrk::test {

// How an instance is started.
struct ApiOptions {
    // The simulator's scenario ("scenario.json" in the user folder).
    nlohmann::json scenario = nlohmann::json::object();
    // Options after the fixed ones (-U <folder> [--standalone] --log <log> -r <simulator folder>).
    std::vector<std::string> args{};
    // The log filter (--log); the log goes to the output.
    std::string log = "vrk_api_main=info,vrk_api=info";
    // Environment variables added for vrk-api (and so for the simulator it starts).
    std::map<std::string, std::string> env{};
    // Copies the test program's TLS pair in as "vrk.pem" and "vrk.cer".
    bool tls = true;
    // Waits until the API logs its start (port() is then known).
    bool wait = true;
    // Passes --standalone (no registry); off for tests of the registry client.
    bool standalone = true;
    // Files written into the user folder before the start: name -> content.
    std::map<std::string, std::string> files{};
    // Gives vrk-api its own and the card-access service's port (-p, -g), from
    // below the range it picks from itself: instances started side by side
    // then never take each other's ports. Off, it picks them as a user's does.
    bool given_ports = true;
    // Runs vrk-api and its simulator as uid 65534 (support/unprivileged.hpp),
    // in a user folder that account owns, and sends the requests as that
    // account; check why_not_unprivileged() first.
    bool unprivileged = false;
    // Starts this program instead, with vrk-api's arguments (a wrapper that
    // sets something up, then runs vrk-api or unprivileged_api_program()).
    std::filesystem::path program{};
};

// What a request carries besides its method, path and body.
struct RequestOptions {
    // Sends "X-CSRF-Token: <client marker>".
    bool marker = true;
    // Added after the marker. A POST gets "Content-Type: application/json" unless one is given here.
    std::vector<std::pair<std::string, std::string>> headers{};
};

// The status and code of an error answer {"success":false,"code":N,"description":...}.
struct ApiError {
    long status = 0;
    std::int64_t code = 0;
    friend bool operator==(const ApiError&, const ApiError&) = default;
    friend void PrintTo(const ApiError& e, std::ostream* out) {
        *out << "{status " << e.status << ", code " << e.code << "}";
    }
};

// An error answer read by error_of: compares with an ApiError by status and code.
struct ErrorAnswer : ApiError {
    std::optional<std::string> description;  // absent for the few errors that have none
};

// The error answers the suites expect, named as vrk-api names them (some
// share a status and code): `using namespace vrk::test::api_errors;`.
namespace api_errors {
inline constexpr ApiError kJsonError{400, 106997};
inline constexpr ApiError kInvalidInput{400, 106997};
inline constexpr ApiError kDecodingError{400, 113140};
inline constexpr ApiError kPaceError{400, 113045};
inline constexpr ApiError kInvalidPin{400, 206047};
inline constexpr ApiError kPinBlocked{400, 206046};
inline constexpr ApiError kInvalidPin1{400, 208071};
inline constexpr ApiError kInvalidPin2{400, 208072};
inline constexpr ApiError kInvalidPin4{400, 208074};
inline constexpr ApiError kCertificateNotFound{400, 701121};
inline constexpr ApiError kPukBlocked{400, 701121};
inline constexpr ApiError kReaderError{417, 111};
inline constexpr ApiError kCardNotPresent{424, 602010};
inline constexpr ApiError kNotSupported{501, 211004};
// What a route that would open the PIN dialog answers on a platform without one.
inline constexpr ApiError kDialogNotImplemented{501, 112233};
inline constexpr ApiError kSandboxConnection{503, 111};
}  // namespace api_errors

// The exact text of the "data" member of a success answer, as it was signed
// (its key order); empty when there is none.
std::string data_text(const HttpAnswer& answer);

// The methods of journal lines, in their order.
std::vector<std::string> methods_of(const std::vector<nlohmann::json>& calls);

// The client marker vrk-api expects: VRK_CLIENT_MARKER, else "vrk-web-client".
std::string client_marker();

// One vrk-api in its own temporary user folder, with the simulator.
class ApiInstance {
public:
    explicit ApiInstance(ApiOptions options = {});
    ~ApiInstance();
    ApiInstance(const ApiInstance&) = delete;
    ApiInstance& operator=(const ApiInstance&) = delete;

    const std::filesystem::path& folder() const { return folder_->path(); }
    ApiProcess& process() { return *process_; }
    // The port it serves on; 0 when it never started.
    int port() { return process_->port(); }
    std::string url(const std::string& path) { return "https://localhost:" + std::to_string(port()) + path; }

    // Requests, with the client marker unless told otherwise.
    HttpAnswer get(const std::string& path, const RequestOptions& options = {});
    HttpAnswer post(const std::string& path, const nlohmann::json& body, const RequestOptions& options = {});
    // The body sent as it is (for bodies that are no valid JSON).
    HttpAnswer post_raw(const std::string& path, const std::string& body, const RequestOptions& options = {});
    HttpAnswer request(const std::string& method, const std::string& path, const std::string& body,
                       const RequestOptions& options = {});

    // The "data" of a success answer; the test fails unless the status is 200,
    // the body is {"success":true,"data":...,"signature":...} and the signature
    // verifies over the exact text of "data" with the user folder's "device.pub".
    // Null after a failure, and for the data-less {"success":true}.
    nlohmann::json data_of(const HttpAnswer& answer) const;
    // The status, code and description of an error answer; the test fails
    // unless the body is {"success":false,"code":N[,"description":"..."]}.
    static ErrorAnswer error_of(const HttpAnswer& answer);

    // Replaces the scenario; the simulator reads it before the next call.
    void set_scenario(const nlohmann::json& scenario);
    // The simulator's journal since the last mark_journal(): the calls of
    // `method`, or without it every call but the watchdog's getInfo.
    std::vector<nlohmann::json> journal(const std::string& method = {}) const;
    // Every journal line since the last mark, getInfo included.
    std::vector<nlohmann::json> journal_all() const;
    void mark_journal();
    // The simulator's record file (null while there is none).
    nlohmann::json sim_record() const;
    // vrk-api's standard output and error: its log, unless it goes to files.
    std::string output() { return process_->output(); }
    // Whether the output from `from` on shows `text`. The log is written by a
    // thread of its own, behind the answers: this waits up to 15 s for lines
    // still on their way out.
    bool logged(const std::string& text, std::size_t from = 0);
    // The daily log files of the user folder's "logs" (with the -f option), one after the other.
    std::string log_files() const;
    // The "device.pub" text of the user folder.
    std::string device_public_key() const;

private:
    // Starts the program in the folder.
    void launch(const ApiOptions& options);

    // Requests are sent as the account vrk-api runs as.
    bool unprivileged_ = false;
    std::optional<TempDir> folder_{std::in_place};
    std::unique_ptr<ApiProcess> process_;
    std::uintmax_t journal_mark_ = 0;
};

// One ApiInstance per test suite (see the example above). A suite's own
// SetUp must call ApiWithSimulator::SetUp() and return when it failed
// (HasFatalFailure()) or skipped (IsSkipped()).
//
// What the start reports in SetUpTestSuite is kept, not reported there (see
// support/suite_start.hpp): each test then fails with it and with vrk-api's
// last lines. A SetUpTestSuite with more steps than start() makes them in
// set_up_suite:
//
//     static void SetUpTestSuite() {
//         set_up_suite([] {
//             ASSERT_TRUE(prepare());
//             start({.scenario = kScenario});
//         });
//     }
class ApiWithSimulator : public testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    // Fails the test with what the suite's start reported, or when the API is
    // not serving; puts the suite's scenario back and starts this test's part
    // of the journal.
    void SetUp() override;

    // Starts the suite's instance (stopping one that runs).
    static void start(ApiOptions options = {});
    static void stop();
    // Makes the steps of a suite's start; what they report fails each test.
    template <class F>
    static void set_up_suite(F&& steps) {
        suite_start_.run(std::forward<F>(steps));
    }
    static ApiInstance& api() { return *instance_; }

    static HttpAnswer get(const std::string& path, const RequestOptions& options = {}) {
        return api().get(path, options);
    }
    static HttpAnswer post(const std::string& path, const nlohmann::json& body, const RequestOptions& options = {}) {
        return api().post(path, body, options);
    }
    static HttpAnswer post_raw(const std::string& path, const std::string& body,
                               const RequestOptions& options = {}) {
        return api().post_raw(path, body, options);
    }
    static nlohmann::json data_of(const HttpAnswer& answer) { return api().data_of(answer); }
    static ErrorAnswer error_of(const HttpAnswer& answer) { return ApiInstance::error_of(answer); }
    static void set_scenario(const nlohmann::json& scenario) { api().set_scenario(scenario); }
    static std::vector<nlohmann::json> journal(const std::string& method = {}) { return api().journal(method); }
    static nlohmann::json sim_record() { return api().sim_record(); }
    static std::string output() { return api().output(); }
    static bool logged(const std::string& text, std::size_t from = 0) { return api().logged(text, from); }
    // The usage counter of `module`'s `use_case` for requests without Origin
    // and with `tag`; 0 while there is none.
    static std::uint64_t count(const std::string& module, const std::string& use_case,
                               const std::string& tag = "_untagged_") {
        return usage_count(api().folder(), {.module = module, .use_case = use_case, .tag = tag});
    }
    // The instance's "ds-txs.json" as it stands; null while there is none.
    static nlohmann::json counters() { return usage_record(api().folder()); }

private:
    static inline std::unique_ptr<ApiInstance> instance_;
    static inline nlohmann::json suite_scenario_;
    static inline SuiteStart suite_start_;
};

}  // namespace vrk::test
