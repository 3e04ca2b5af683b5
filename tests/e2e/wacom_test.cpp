// The signature-pad routes of the real vrk-api (one worker thread) against the
// card-access simulator: devices, system information and signatures as the
// service answers them, the request bytes of a signature, what is counted, and
// a signature that waits for the user without holding the worker.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/pin_dialog.hpp"
#include "token_routes_support.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using vrk::test::HttpAnswer;
using vrk::test::reply;
using vrk::test::data_text;
using namespace std::chrono_literals;

// Prefix of the pad routes; the tests add "/devices", "/system-info" or "/sign".
const std::string kW = "/v3/modules/wacom-stu";
// With the method added, this is both the key of a scripted answer and the name the journal is
// filtered by, for example "/wacom.G_Wacom_Service/sign".
const std::string kWacom = "/wacom.G_Wacom_Service/";
const std::string kList = "/rawprint.G_RawPrint_Service/list";

// This and the texts below are whole answer bodies, compared character by character.
const std::string kReaderError =
    R"({"success":false,"code":111,"description":"Reader error, are you sure the reader is connected and/or card is inserted?"})";
const std::string kPinBlocked = R"({"success":false,"code":206046,"description":"PIN blocked"})";
// One code, 701010, has three texts, one for each route. They are expected when the service does
// not offer the method, with status 404 for the devices and the system information but 417 for a
// signature.
const std::string kListDeviceFailed =
    R"({"success":false,"code":701010,"description":"Can not connect to the Wacom device"})";
// The delimiter x is needed because the text itself contains a parenthesis followed by a quote,
// which would end a plain raw string too early.
const std::string kSysInfoFailed =
    R"x({"success":false,"code":701010,"description":"Can not connect to the Wacom device (check if driver has been installed)"})x";
const std::string kSignFailed =
    R"({"success":false,"code":701010,"description":"Can not proceed the sign operation, although all parameters are provided"})";
const std::string kJsonError = R"({"success":false,"code":106997,"description":"Invalid JSON Body"})";
const std::string kCertificateNotFound = R"({"success":false,"code":113140,"description":"Certificate not found"})";

json unimplemented() { return {{"status", {{"code", "UNIMPLEMENTED"}}}}; }

// Scripts one pad method together with the printer list, which the held-signature test asks for
// while its signature is still open.
json scenario_with(const std::string& method, const json& answer) {
    return {{"methods", {{kWacom + method, answer}, {kList, reply({{"data", {"P1"}}})}}}};
}

// One row: the service's answer, and the route's answer: the exact data text
// (signature verified) or the exact error answer.
struct ReplyCase {
    const char* name;
    json answer;
    std::string data;
    // Selects the check in run: with 200 only `data` is compared, with any other status only
    // `error`.
    long status = 200;
    std::string error{};
};

class WacomRoutes : public vrk::test::PinRoutesTest {
protected:
    // The single worker is what gives the held-signature test its meaning: with a second one,
    // another request could be served even if the signature blocked its worker. The scenario
    // starts empty because each test sets its own.
    static void SetUpTestSuite() { start({.scenario = json::object(), .args = {"--workers", "1"}}); }

    static std::uint64_t counted(const std::string& use_case) { return count("wacom", use_case); }

    // Runs the rows against `method` through `call`; each good reply counts
    // `use_case` once, a failure nothing.
    template <class Call>
    static void run(const std::string& method, const std::vector<ReplyCase>& cases, Call call,
                    const std::string& use_case = {}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Replaced before every call, so that no row is answered with the reply of the row
            // before it.
            set_scenario(scenario_with(method, c.answer));
            // Without a use case nothing is counted here, and the caller has to compare the
            // counters itself.
            const auto before = use_case.empty() ? 0 : counted(use_case);
            const HttpAnswer answer = call();
            if (c.status == 200) {
                EXPECT_FALSE(data_of(answer).is_null());
                EXPECT_EQ(data_text(answer), c.data);
            } else {
                EXPECT_EQ(answer.status, c.status);
                EXPECT_EQ(answer.body, c.error);
            }
            if (!use_case.empty()) {
                EXPECT_EQ(counted(use_case), before + (c.status == 200 ? 1 : 0));
            }
        }
    }
};

TEST_F(WacomRoutes, DevicesAsThePageGetsThemAndEveryGoErrorFails) {
    // The texts of a pad are trimmed, and a member that the service did not send is left out, down
    // to an empty object. The width -1 comes out as 18446744073709551615, which is 2^64 - 1, the
    // same bits read as unsigned. An error fails the answer even if it says success with code 0,
    // or if pads come with it.
    const std::vector<ReplyCase> cases = {
        {"two pads", reply({{"devices", {{{"device_id", " STU-540\n"}, {"model", "M"}, {"width", -1}, {"height", 480}},
                                         json::object()}}}),
         R"([{"name":"STU-540","model":"M","width":18446744073709551615,"height":480},{}])"},
        {"none", reply(json::object()), "[]"},
        {"error that says success", reply({{"error", {{"success", true}, {"error_code", 0}}}}), "", 417, kReaderError},
        {"error without code", reply({{"error", {{"success", true}}}}), "", 417, kReaderError},
        {"pads beside an error", reply({{"devices", {{{"model", "M"}}}}, {"error", {{"error_code", 105}}}}), "", 400,
         kPinBlocked},
        {"not offered", unimplemented(), "", 404, kListDeviceFailed},
    };
    const auto reads_before = counted("READ");
    run("listDevices", cases, [] { return get(kW + "/devices"); });
    const auto calls = journal(kWacom + "listDevices");
    // One call for each case, the failed ones included, so a failure is not tried again.
    ASSERT_EQ(calls.size(), cases.size());
    for (const auto& call : calls) EXPECT_EQ(call["request_hex"], "");
    EXPECT_EQ(counted("READ"), reads_before);  // the device list counts nothing
}

TEST_F(WacomRoutes, SystemInformationCountsOneReadForWacom) {
    // Device texts stay as they came, blanks and empty ones included, while the component and
    // version of a package are trimmed. Missing lists become empty arrays, but missing package
    // members are left out.
    const std::vector<ReplyCase> cases = {
        {"texts and packages",
         reply({{"device_list", {" d1 ", ""}},
                {"package_list", {{{"component", " c "}, {"version", "1.0\t"}}, {{"version", "2"}}, json::object()}}}),
         R"({"deviceList":[" d1 ",""],"packageList":[{"component":"c","version":"1.0"},{"version":"2"},{}]})"},
        {"nothing", reply(json::object()), R"({"deviceList":[],"packageList":[]})"},
        {"error beside the information", reply({{"device_list", {"d"}}, {"error", {{"error_code", 999}}}}), "", 417,
         kReaderError},
        {"not offered", unimplemented(), "", 404, kSysInfoFailed},
    };
    // The pad module answers the path, not the YubiKey stub (501).
    run("deviceInfo", cases, [] { return get(kW + "/system-info"); }, "READ");
    EXPECT_EQ(journal(kWacom + "deviceInfo").size(), cases.size());
}

// Shows the order inside the route: the service is asked first, then the use is counted, and if
// the count fails its error takes the place of an answer that was already there.
TEST_F(WacomRoutes, AFailedCountReplacesTheSystemInformation) {
    set_scenario(scenario_with("deviceInfo", reply(json::object())));
    ASSERT_EQ(get(kW + "/system-info").status, 200);  // the usage-counter file exists
    const auto before = counted("READ");
    const std::filesystem::path cert = api().folder() / "device_x509_der.pub";
    const std::string cert_text = vrk::test::read_text(cert);
    std::filesystem::remove(cert);
    const HttpAnswer answer = get(kW + "/system-info");
    // Put back before the checks, because the later tests of this suite use the same vrk-api and
    // its folder.
    vrk::test::write_text(cert, cert_text);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, kCertificateNotFound);
    // One call from the good request and one from the failed one: the failure came after the
    // service had answered.
    EXPECT_EQ(journal(kWacom + "deviceInfo").size(), 2u);
    EXPECT_EQ(counted("READ"), before);
}

TEST_F(WacomRoutes, ASignatureSendsTheBodyAsItCame) {
    set_scenario(scenario_with("sign", reply({{"image", "i"}})));
    // An array is read by position, and a null in its third place is allowed. A null signer, an
    // unknown member and the hash "zz!" do not stop the call. Refused are an array of two, a name
    // given twice and an object without a reason.
    const struct {
        const char* body;
        const char* bytes;  // nullptr: refused, no call
    } cases[] = {
        {R"({"name":"","reason":"B","signer":null})", "0a0012030a0142"},
        {R"(["A","B",null,"H"])", "0a030a014112030a014222030a0148"},
        {R"({"name":"A","reason":"B","hash":"zz!","x":1})", "0a030a014112030a014222050a037a7a21"},
        {R"(["A","B"])", nullptr},
        {R"({"name":"A","reason":"B","name":"C"})", nullptr},
        {R"({"name":"A"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Without a new mark, a refused body would seem to have made the calls of the bodies
        // before it.
        api().mark_journal();
        const HttpAnswer answer = post_raw(kW + "/sign", c.body);
        const auto calls = journal(kWacom + "sign");
        if (c.bytes) {
            EXPECT_EQ(data_text(answer), R"({"image":"i","metadata":{}})");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0]["request_hex"], c.bytes);
        } else {
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(answer.body, kJsonError);
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST_F(WacomRoutes, ASignatureAsThePageGetsItCountsOneSign) {
    // An image of blanks only is trimmed to "" but still present, whereas an image that was never
    // sent is left out. Metadata is always there, {} if need be, with its keys in order: b and a
    // go in, a and b come out.
    const std::vector<ReplyCase> cases = {
        {"image and metadata", reply({{"image", "\n img  "}, {"metadata", {{"b", "2"}, {"a", "1"}}}}),
         R"({"image":"img","metadata":{"a":"1","b":"2"}})"},
        {"blank image", reply({{"image", "  "}}), R"({"image":"","metadata":{}})"},
        {"nothing", reply(json::object()), R"({"metadata":{}})"},
        {"code 999", reply({{"image", "i"}, {"error", {{"success", true}, {"error_code", 999}}}}), "", 417,
         kReaderError},
        {"code 105", reply({{"error", {{"error_code", 105}}}}), "", 400, kPinBlocked},
        {"not offered", unimplemented(), "", 417, kSignFailed},
    };
    run("sign", cases, [] { return post(kW + "/sign", {{"name", "A"}, {"reason", "B"}}); }, "SIGN");
}

// A POST whose client can be closed while the answer is still out.
class HeldRequest {
public:
    HeldRequest(const std::string& url, const std::string& body)
        : multi_(curl_multi_init()), easy_(curl_easy_init()), body_(body) {
        headers_ = curl_slist_append(headers_, ("X-CSRF-Token: " + vrk::test::client_marker()).c_str());
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        // libcurl keeps only the pointer, so the text must outlive the transfer; that is why the
        // body is copied into a member.
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
        // The answer is thrown away, but the callback has to report all bytes as taken, or libcurl
        // aborts the transfer. The plus turns the lambda into the plain function pointer that a
        // variadic call needs.
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
        // Nothing is sent yet; the request moves only while pump is called.
        curl_multi_add_handle(multi_, easy_);
    }
    // The order matters: the easy handle leaves the multi handle and is freed first, and the
    // header list that it points to goes last.
    ~HeldRequest() {
        close();
        curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
    }
    // A copy would free the same handles a second time.
    HeldRequest(const HeldRequest&) = delete;
    HeldRequest& operator=(const HeldRequest&) = delete;

    // Moves the request on for a while; false once it has been answered.
    bool pump() {
        int running = 0;
        curl_multi_perform(multi_, &running);
        // Waits at most 50 ms for activity, which keeps the caller's loop from spinning. An answer
        // that arrives during this wait is noticed by the next call.
        if (running) curl_multi_poll(multi_, nullptr, 0, 50, nullptr);
        return running > 0;
    }
    // Closes the connection without waiting for the answer.
    void close() {
        // The destructor calls this again after a test has closed the request itself.
        if (!easy_) return;
        curl_multi_remove_handle(multi_, easy_);
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }

private:
    CURLM* multi_;
    CURL* easy_;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

TEST_F(WacomRoutes, ASignatureWaitsForTheUserWithoutTheWorkerAndEndsWhenThePageGoes) {
    set_scenario(scenario_with("sign", {{"hold", "sign"}, {"reply", {{"image", "i"}}}}));
    const auto signs_before = counted("SIGN");
    HeldRequest signing(api().url(kW + "/sign"), R"({"name":"A","reason":"B"})");
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool open = true;
    // Pumps until the simulator has noted the call, the request is answered or 15 seconds are
    // over. The body is empty because pump does both the work and the waiting.
    while ((open = signing.pump()) && journal(kWacom + "sign").empty() && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(open) << "a held signature was answered";
    ASSERT_EQ(journal(kWacom + "sign").size(), 1u);

    // The one worker serves others meanwhile.
    EXPECT_EQ(data_text(get("/v3/modules/rawprint/apps/print/printer-list")), R"({"data":["P1"]})");
    // Still open after another request was served in full, so the two did overlap.
    EXPECT_TRUE(signing.pump());

    // The page goes: the held call is cancelled.
    signing.close();
    std::vector<json> lines;
    const auto cancel_deadline = std::chrono::steady_clock::now() + 15s;
    // The cancellation reaches the simulator some time after the close, so the journal is polled
    // every 50 ms until its second line appears or the time runs out.
    do {
        std::this_thread::sleep_for(50ms);
        lines = journal(kWacom + "sign");
    } while (lines.size() < 2 && std::chrono::steady_clock::now() < cancel_deadline);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].value("cancelled", false), true);
    // The same client port ties the cancellation to the call that was held.
    EXPECT_EQ(lines[1]["client_port"], lines[0]["client_port"]);
    // A signature given up by the page is not counted.
    EXPECT_EQ(counted("SIGN"), signs_before);
}

}  // namespace
