// The Belgian eID card reads of both generations against the card-access
// simulator: what goes on the wire, in which order, and what comes back.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json_writer.hpp"
#include "modules/mod_beid/beid_card.hpp"
#include "support/run_awaitable.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace mb = vrk::modules::mod_beid;
namespace rows = mb::rows;
using vrk::Result;
using vrk::VRKError;
using nlohmann::json;
using Filter = std::optional<std::vector<std::string>>;

// Runs one coroutine to its end and hands back its result. The result travels inside an optional,
// which can exist empty before there is a T, and the dereference at the end takes the T out again.
template <class T>
T run(boost::asio::awaitable<T> task) {
    // The lambda captures nothing and takes the task by value, so the task lives in the wrapping
    // coroutine's own frame for as long as it is awaited.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return *vrk::test::run_awaitable(wrapped(std::move(task)));
}

// A record's JSON text, or the error's name.
template <class T>
std::string text_of(const Result<T>& r) {
    // Success and failure both become one string, so a test can check either with a plain
    // EXPECT_EQ and a mismatch prints the whole answer.
    if (!r) return std::string("error ") + std::string(vrk::name(r.error()));
    return vrk::json::to_string(*r);
}

// The reads of one generation, by their row names.
template <class G, const char* Service>
struct Generation {
    static constexpr const char* kService = Service;
    // Row is a reference template argument, so each row below picks its own instance of card_read
    // at compile time. The result is an awaitable, and no call goes out until it is run or
    // awaited.
    template <const auto& Row>
    static auto read(std::string t, std::string r) {
        return vrk::modules::frames::card_read<Row>(std::move(t), std::move(r));
    }
    static auto read_version(std::string t, std::string r) { return read<rows::kVersion<G>>(t, r); }
    static auto read_token_info(std::string t, std::string r) { return read<rows::kTokenInfo<G>>(t, r); }
    static auto read_supported_algorithms(std::string t, std::string r) {
        return read<rows::kSupportedAlgorithms<G>>(t, r);
    }
    static auto read_address(std::string t, std::string r) { return read<rows::kAddress<G>>(t, r); }
    static auto read_picture(std::string t, std::string r) { return read<rows::kPicture<G>>(t, r); }
    static auto read_biometric(std::string t, std::string r) { return read<rows::kBiometric<G>>(t, r); }
    static auto read_root_certificate(std::string t, std::string r) { return read<rows::kRootCertificate<G>>(t, r); }
    static auto read_authentication_certificate(std::string t, std::string r) {
        return read<rows::kAuthenticationCertificate<G>>(t, r);
    }
    // The method names on the wire differ from the names here: this read calls
    // readCitizenCertificate, the encryption one readRrnCertificate, and read_biometric calls
    // readRnData.
    static auto read_intermediate_certificate(std::string t, std::string r) {
        return read<rows::kIntermediateCertificate<G>>(t, r);
    }
    static auto read_encryption_certificate(std::string t, std::string r) {
        return read<rows::kEncryptionCertificate<G>>(t, r);
    }
    static auto read_non_repudiation_certificate(std::string t, std::string r) {
        return read<rows::kNonRepudiationCertificate<G>>(t, r);
    }
    // The filter has two kinds of nothing: nullopt reads all the parts, while an empty list reads
    // none and gives {}.
    static auto read_all_data(std::string t, std::string r, Filter f) {
        return mb::read_all_data<G>(std::move(t), std::move(r), std::move(f));
    }
    static auto read_all_certs(std::string t, std::string r, Filter f) {
        return mb::read_all_certs<G>(std::move(t), std::move(r), std::move(f));
    }
};
// These are named arrays because a pointer template argument may not point at a string literal.
// The trailing slash belongs to the prefix, so prefix plus method name gives the full method path.
constexpr char kService17[] = "/beid.G_Beid_Service/";
constexpr char kService18[] = "/beidv18.G_BeidV18_Service/";
using Gen17 = Generation<mb::Beid17, kService17>;
using Gen18 = Generation<mb::Beid18, kService18>;

const json kErrorReport = {{"error_code", 101}, {"error_description", "card said no"}};

// Every read answered, each beside an error report, on both services.
json full_scenario() {
    // The padding is there to be seen in the answers: text fields come back trimmed, so "  1.8 \t"
    // gives "1.8" and a blank zip_code gives an empty string, while the entries of ref keep their
    // spaces, blanks and duplicates.
    const std::pair<const char*, json> replies[] = {
        {"readVersion", {{"version", "  1.8 \t"}}},
        {"readTokenInfo", {{"label", " BELPIC\n"}}},
        {"getSupportedAlgorithmReferences", {{"ref", {"a ", "", "a "}}}},
        {"readAddress", {{"street_and_number", "\tKerkstraat 5 "}, {"zip_code", " "}, {"raw_data", "AA=="}}},
        {"readPicture", {{"response", " UElD\n"}}},
        {"readRnData", {{"name", " Peeters "}, {"nationality", "Belg"}}},
        {"readRootCertificate", {{"response", " root\n"}}},
        {"readAuthenticationCertificate", {{"response", "auth"}}},
        {"readCitizenCertificate", {{"response", "citizen"}}},
        {"readRrnCertificate", {{"response", "rrn"}}},
        {"readNonRepudiationCertificate", json::object()},  // only the error report
    };
    json methods = json::object();
    for (const char* service : {"/beid.G_Beid_Service/", "/beidv18.G_BeidV18_Service/"}) {
        for (const auto& [method, reply] : replies) {
            // A copy, so that adding the error report leaves the table unchanged for the second
            // service.
            json r = reply;
            r["error"] = kErrorReport;
            methods[std::string(service) + method] = {{"reply", r}};
        }
    }
    return {{"methods", methods}};
}

template <class G>
class BeidReads : public ::testing::Test {
protected:
    // The scenario file has to be written before the simulator starts, since the process learns
    // its path from the environment. Changes a test makes to its scenario must therefore come
    // before this call. The port is asked for only once the simulator listens.
    void start(const json& scenario) {
        vrk::test::write_text(dir_ / "scenario.json", scenario.dump());
        sim_ = std::make_unique<vrk::test::SimProcess>(
            dir_, std::map<std::string, std::string>{{"VRK_SIM_SCENARIO", (dir_ / "scenario.json").string()},
                                                     {"VRK_SIM_JOURNAL", (dir_ / "journal.jsonl").string()}});
        ASSERT_TRUE(sim_->wait_listening());
        target_ = "http://127.0.0.1:" + std::to_string(sim_->port());
    }

    // The journal lines written since the last look.
    std::vector<json> new_calls() {
        // The journal is reopened and read from the top each time, and seen_ says how many lines
        // to pass over. With seen_ at 2 and three lines in the file, the first two are skipped,
        // the third is parsed and seen_ becomes 3. If the file can't be opened, the list is empty.
        std::ifstream in(dir_ / "journal.jsonl");
        std::vector<json> out;
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line)) {
            // The test for an empty line comes first, so blank lines do not advance n and the
            // count stays one per call.
            if (line.empty() || n++ < seen_) continue;
            out.push_back(json::parse(line));
        }
        seen_ = n;
        return out;
    }
    // The methods called since the last look, without the service prefix, each
    // checked to be on this generation's service.
    std::vector<std::string> new_methods() {
        std::vector<std::string> out;
        for (const auto& call : new_calls()) {
            const std::string m = call.at("method");
            // Neither prefix begins the other, as "/beid." and "/beidv18." part at the sixth
            // character, so a call to the wrong generation's service fails here.
            EXPECT_TRUE(m.starts_with(G::kService)) << m;
            out.push_back(m.substr(m.rfind('/') + 1));
        }
        return out;
    }

    // Declared before sim_ and so destroyed after it: the simulator object goes away while the
    // directory with its scenario and journal still exists.
    vrk::test::TempDir dir_;
    std::unique_ptr<vrk::test::SimProcess> sim_;
    std::string target_;
    std::size_t seen_ = 0;
};

using Generations = ::testing::Types<Gen17, Gen18>;
// Each TYPED_TEST below runs twice, once for each generation, with a new fixture and so a new
// simulator and journal each time.
TYPED_TEST_SUITE(BeidReads, Generations);

TYPED_TEST(BeidReads, EachReadMakesOneCallAndIgnoresTheErrorReport) {
    using G = TypeParam;
    this->start(full_scenario());
    const std::string t = this->target_;
    // Elements of a braced list are evaluated from first to last, so the reads run in the order
    // written. That is what lets calls[i] be matched with cases[i] further down.
    const struct {
        std::string method;
        std::string answer;
    } cases[] = {
        {"readVersion", text_of(run(G::read_version(t, "R8")))},
        {"readTokenInfo", text_of(run(G::read_token_info(t, "R8")))},
        {"getSupportedAlgorithmReferences", text_of(run(G::read_supported_algorithms(t, "R8")))},
        {"readAddress", text_of(run(G::read_address(t, "R8")))},
        {"readPicture", text_of(run(G::read_picture(t, "R8")))},
        {"readRnData", text_of(run(G::read_biometric(t, "R8")))},
        {"readRootCertificate", text_of(run(G::read_root_certificate(t, "R8")))},
        {"readAuthenticationCertificate", text_of(run(G::read_authentication_certificate(t, "R8")))},
        {"readCitizenCertificate", text_of(run(G::read_intermediate_certificate(t, "R8")))},
        {"readRrnCertificate", text_of(run(G::read_encryption_certificate(t, "R8")))},
        {"readNonRepudiationCertificate", text_of(run(G::read_non_repudiation_certificate(t, "R8")))},
    };
    // The module block and infoType of the token answer are not in the reply; the read adds them.
    // A certificate reply that holds only the error report still gives one entry, an empty object.
    const std::string expected[] = {
        R"({"version":"1.8"})",
        R"({"module":{"name":"beid","isHashedByToken":false},"info":{"label":"BELPIC"},"infoType":"Token"})",
        R"(["a ","","a "])",
        R"({"rawData":"AA==","streetAndNumber":"Kerkstraat 5","zipcode":""})",
        R"({"picture":"UElD"})",
        R"({"name":"Peeters","nationality":"Belg"})",
        R"([{"certificate":"root"}])",
        R"([{"certificate":"auth"}])",
        R"([{"certificate":"citizen"}])",
        R"([{"certificate":"rrn"}])",
        R"([{}])",
    };
    const std::vector<json> calls = this->new_calls();
    // This has to be an ASSERT, because the loop indexes calls by the position in cases.
    ASSERT_EQ(calls.size(), std::size(cases));
    std::set<int> ports;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].method);
        EXPECT_EQ(cases[i].answer, expected[i]);
        EXPECT_EQ(calls[i].at("method"), std::string(G::kService) + cases[i].method);
        // Byte by byte: 0a 04 opens field 1 with four bytes, inside it 0a 02 opens field 1 with
        // two bytes, and 52 38 is the text R8.
        EXPECT_EQ(calls[i].at("request_hex"), "0a040a025238");  // field 1: StringValue "R8"
        // The set drops repeats, so its size equals the number of cases only if no two reads came
        // from the same client port.
        ports.insert(calls[i].at("client_port").get<int>());
    }
    EXPECT_EQ(ports.size(), std::size(cases)) << "one connection per read";
}

TYPED_TEST(BeidReads, AllDataReadsTheNamedPartsInItsOwnOrder) {
    using G = TypeParam;
    this->start(full_scenario());
    const std::string picture = R"("picture":{"picture":"UElD"})";
    const std::string biometric = R"("biometric":{"name":"Peeters","nationality":"Belg"})";
    const std::string address = R"("address":{"rawData":"AA==","streetAndNumber":"Kerkstraat 5","zipcode":""})";
    // The calls go address, picture, rn, while the answer lists picture, biometric, address; the
    // order of the filter changes neither. Names must match exactly, including case, so "Address"
    // selects nothing, and a name given twice causes one read. Unknown names are ignored, not
    // refused.
    const struct {
        Filter filter;
        std::vector<std::string> methods;
        std::string data;
    } cases[] = {
        {std::nullopt, {"readAddress", "readPicture", "readRnData"}, "{" + picture + "," + biometric + "," + address + "}"},
        {Filter{{"rn", "picture", "Address"}}, {"readPicture", "readRnData"}, "{" + picture + "," + biometric + "}"},
        {Filter{{"picture", "address"}}, {"readAddress", "readPicture"}, "{" + picture + "," + address + "}"},
        {Filter{{"biometric", "rn", "rn"}}, {"readRnData"}, "{" + biometric + "}"},
        {Filter{{"address,picture", " address", "ADDRESS", "addresss", ""}}, {}, "{}"},
        {Filter{std::vector<std::string>{}}, {}, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // The read must come before new_methods, which reports only the calls since the last look
        // and so shows this case's calls alone.
        EXPECT_EQ(text_of(run(G::read_all_data(this->target_, "R8", c.filter))), c.data);
        EXPECT_EQ(this->new_methods(), c.methods);
    }
}

TYPED_TEST(BeidReads, CertListReadsTheNamedCertificatesInItsOwnOrder) {
    using G = TypeParam;
    this->start(full_scenario());
    // Here too the two orders differ: readNonRepudiationCertificate is called last, but its
    // certificate stands third in the answer. The names are those of the answer's keys, so the
    // singular "intermediateCertificate" selects nothing and "intermediateCertificates" does.
    const struct {
        Filter filter;
        std::vector<std::string> methods;
        std::string data;
    } cases[] = {
        {std::nullopt,
         {"readRootCertificate", "readAuthenticationCertificate", "readCitizenCertificate", "readRrnCertificate",
          "readNonRepudiationCertificate"},
         R"({"rootCertificate":{"certificates":[{"certificate":"root"}]},)"
         R"("authenticationCertificate":{"certificates":[{"certificate":"auth"}]},)"
         R"("nonRepudiationCertificate":{"certificates":[{}]},)"
         R"("intermediateCertificates":{"certificates":[{"certificate":"citizen"}]},)"
         R"("encryptionCertificate":{"certificates":[{"certificate":"rrn"}]}})"},
        {Filter{{"nonRepudiationCertificate", "rootCertificate", "rootCertificate"}},
         {"readRootCertificate", "readNonRepudiationCertificate"},
         R"({"rootCertificate":{"certificates":[{"certificate":"root"}]},)"
         R"("nonRepudiationCertificate":{"certificates":[{}]}})"},
        {Filter{{"intermediateCertificate", "issuerCertificate", "ICCPublicCertificate"}}, {}, "{}"},
        {Filter{{"intermediateCertificates", "encryptionCertificate"}},
         {"readCitizenCertificate", "readRrnCertificate"},
         R"({"intermediateCertificates":{"certificates":[{"certificate":"citizen"}]},)"
         R"("encryptionCertificate":{"certificates":[{"certificate":"rrn"}]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(text_of(run(G::read_all_certs(this->target_, "R8", c.filter))), c.data);
        EXPECT_EQ(this->new_methods(), c.methods);
    }
}

TYPED_TEST(BeidReads, TheFirstFailingReadEndsAGatheringRead) {
    using G = TypeParam;
    json scenario = full_scenario();
    // Assigning replaces the whole entry, so the good reply from full_scenario is gone and only
    // the status is left.
    scenario["methods"][std::string(G::kService) + "readPicture"] = {{"status", {{"code", "UNAVAILABLE"}}}};
    scenario["methods"][std::string(G::kService) + "readAuthenticationCertificate"] = {
        {"status", {{"code", "NOT_FOUND"}, {"message", "no such file"}}}};
    this->start(scenario);
    // The address was already read when the picture fails, yet the answer is the error alone, and
    // readRnData is not called. The certificates below behave the same, and a different status
    // code gives the same error.
    EXPECT_EQ(text_of(run(G::read_all_data(this->target_, "R8", std::nullopt))), "error SandboxConnectionError");
    EXPECT_EQ(this->new_methods(), (std::vector<std::string>{"readAddress", "readPicture"}));
    EXPECT_EQ(text_of(run(G::read_all_certs(this->target_, "R8", std::nullopt))), "error SandboxConnectionError");
    EXPECT_EQ(this->new_methods(), (std::vector<std::string>{"readRootCertificate", "readAuthenticationCertificate"}));
}

TYPED_TEST(BeidReads, AnyBrokenReplyIsASandboxConnectionError) {
    using G = TypeParam;
    // 4 MiB plus 16 bytes is 4194320 characters, so the picture reply is larger than 4 MiB even
    // before its field headers are counted.
    const std::string big(4 * 1024 * 1024 + 16, 'A');
    const std::string s = G::kService;
    // Each entry breaks in its own way. In the address reply, 12 05 promises five bytes for field
    // 2 but only three follow. The last entry is not broken: status OK without a reply is a valid
    // empty message.
    json scenario = {{"methods",
                      {{s + "readVersion", {{"reply_hex", "1001"}}},  // field 2 as a varint
                       {s + "readPicture", {{"reply", {{"response", big}}}}},
                       {s + "readAddress", {{"reply_hex", "12 05 0a 03 41"}}},  // cut short
                       {s + "readRnData", {{"status", {{"code", "OK"}}}}}}}};
    this->start(scenario);
    EXPECT_EQ(text_of(run(G::read_version(this->target_, "R8"))), "error SandboxConnectionError");
    EXPECT_EQ(text_of(run(G::read_picture(this->target_, "R8"))), "error SandboxConnectionError");
    EXPECT_EQ(text_of(run(G::read_address(this->target_, "R8"))), "error SandboxConnectionError");
    // Not in the scenario: UNIMPLEMENTED.
    EXPECT_EQ(text_of(run(G::read_token_info(this->target_, "R8"))), "error SandboxConnectionError");
    // An empty reply is a reply with nothing in it.
    EXPECT_EQ(text_of(run(G::read_biometric(this->target_, "R8"))), "{}");
    // Each failed read still reached the service and did so exactly once, so a failure is not
    // tried again.
    EXPECT_EQ(this->new_methods(),
              (std::vector<std::string>{"readVersion", "readPicture", "readAddress", "readTokenInfo", "readRnData"}));
    // The service still answers after all that.
    EXPECT_EQ(text_of(run(G::read_biometric(this->target_, "R8"))), "{}");

    // Nothing listens.
    EXPECT_EQ(text_of(run(G::read_address("http://127.0.0.1:1", "R8"))), "error SandboxConnectionError");
    EXPECT_EQ(text_of(run(G::read_all_data("http://127.0.0.1:1", "R8", std::nullopt))),
              "error SandboxConnectionError");
}

TYPED_TEST(BeidReads, AnEmptyReaderIdIsRefusedBeforeAnyCallABlankOneIsSent) {
    using G = TypeParam;
    this->start(full_scenario());
    const std::string t = this->target_;
    // The reader id is checked before the filter and before the connection. Otherwise the empty
    // filter would give {} and the address without a service would give SandboxConnectionError,
    // not InvalidInput.
    const std::string answers[] = {
        text_of(run(G::read_version(t, ""))),
        text_of(run(G::read_token_info(t, ""))),
        text_of(run(G::read_supported_algorithms(t, ""))),
        text_of(run(G::read_address(t, ""))),
        text_of(run(G::read_picture(t, ""))),
        text_of(run(G::read_biometric(t, ""))),
        text_of(run(G::read_root_certificate(t, ""))),
        text_of(run(G::read_authentication_certificate(t, ""))),
        text_of(run(G::read_intermediate_certificate(t, ""))),
        text_of(run(G::read_encryption_certificate(t, ""))),
        text_of(run(G::read_non_repudiation_certificate(t, ""))),
        text_of(run(G::read_all_data(t, "", std::nullopt))),
        text_of(run(G::read_all_data(t, "", Filter{std::vector<std::string>{}}))),
        text_of(run(G::read_all_certs(t, "", std::nullopt))),
        text_of(run(G::read_all_certs(t, "", Filter{{"nothing"}}))),
        // Even with no service at all.
        text_of(run(G::read_address("http://127.0.0.1:1", ""))),
    };
    for (const auto& a : answers) EXPECT_EQ(a, "error InvalidInput");
    EXPECT_TRUE(this->new_calls().empty());

    EXPECT_EQ(text_of(run(G::read_version(t, " "))), R"({"version":"1.8"})");
    const std::vector<json> calls = this->new_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The single space goes out untrimmed: 0a 03 holds 0a 01 20, a one-byte text of value 20.
    EXPECT_EQ(calls[0].at("request_hex"), "0a030a0120");
}

// Two reads on one event loop are in progress at once, each on its own
// connection: neither waits for the other nor holds the loop while it waits.
TYPED_TEST(BeidReads, ReadsInProgressTogetherOnOneLoop) {
    using G = TypeParam;
    // A held call is answered only after the signal sent further down, which keeps both reads
    // waiting for as long as the test needs.
    json scenario = full_scenario();
    for (const char* m : {"readVersion", "readAddress"})
        scenario["methods"][std::string(G::kService) + m]["hold"] = true;
    this->start(scenario);

    boost::asio::io_context io;
    std::optional<std::string> version, address;
    // The coroutine reaches its captures through the lambda object, so the lambda must outlive it.
    // Both lambdas are named locals that stay in scope until after the join.
    auto take_version = [&]() -> boost::asio::awaitable<void> {
        auto r = co_await G::read_version(this->target_, "R8");
        version = text_of(r);
    };
    auto take_address = [&]() -> boost::asio::awaitable<void> {
        auto r = co_await G::read_address(this->target_, "R7");
        address = text_of(r);
    };
    // Both coroutines are queued before the loop thread starts, since run() returns at once when
    // there is no work. Nothing comes back through detached; the results are left in version and
    // address.
    boost::asio::co_spawn(io, take_version(), boost::asio::detached);
    boost::asio::co_spawn(io, take_address(), boost::asio::detached);
    std::thread loop([&] { io.run(); });

    std::vector<json> calls;
    // new_calls gives each line only once, so the calls are gathered across polls. Two calls in
    // the journal while both replies are held means the second read began without waiting for the
    // first to finish.
    const bool both_held = vrk::test::eventually([&] {
        for (auto& c : this->new_calls()) calls.push_back(std::move(c));
        return calls.size() == 2;
    });
    this->sim_->signal(SIGUSR2);  // releases every hold
    // The release and the join come before the ASSERT. Without the release the held reads could
    // keep run() going, and returning from the test with the thread still joinable would end the
    // process. After the join, version and address can be read without a lock.
    loop.join();
    ASSERT_TRUE(both_held);
    // Either read may reach the service first, so only the ports are compared, not which call is
    // which.
    EXPECT_NE(calls[0].at("client_port"), calls[1].at("client_port"));
    EXPECT_EQ(version, R"({"version":"1.8"})");
    EXPECT_EQ(address, R"({"rawData":"AA==","streetAndNumber":"Kerkstraat 5","zipcode":""})");
}

}  // namespace
