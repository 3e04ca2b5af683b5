// What the end-to-end tests of the PKCS#11 vendor modules share: the vendor
// table and each vendor's pinned answers, the token's keys, and vrk-api with
// the vendor modules against SoftHSM2.
// The PKCS#11 vendor modules (SafeNet, Camerfirma, Certigna, Certinomis,
// ChamberSign, eHerkenning) in vrk-api, against SoftHSM2: a token with two key
// pairs, 01 (a digitalSignature certificate) and 02 (a nonRepudiation
// certificate with CKA_URL and both public-key hashes), a root (10) and an
// intermediate (11) CA certificate. Readers: "HSM" (the token's slot name) and
// "ELSE" (no slot).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <future>
#include <thread>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "core/base64.hpp"
#include "modules/mod_pkcs11_vendors/pkcs11_vendors.hpp"
#include "pkcs11/fake_module.hpp"
#include "pkcs11/softhsm.hpp"
#include "support/api_with_simulator.hpp"
#include "support/pin_dialog.hpp"

namespace vrk::test::pkcs11_vendors {

namespace fs = std::filesystem;
using nlohmann::json;
using vrk::VRKError;
using vrk::test::ApiError;

inline constexpr const char* kConfig = "/v3/modules/pkcs11/apps/token/config";
// Every vendor of the vendor table: the shared cases below drive a new one too.
inline const std::vector<std::string> kVendors = [] {
    std::vector<std::string> names;
    for (const auto& vendor : vrk::modules::mod_pkcs11_vendors::kVendors) names.emplace_back(vendor.name);
    return names;
}();
// Where the vendors' answers differ, each vendor's answers: the token
// information's "isHashedByToken", the names supported-algorithms answers,
// and whether the token checks signatures (without, validate answers 501 and
// counts nothing). The vendors below are pinned here apart from the vendor
// table, so a wrong descriptor of theirs fails here too. A vendor of the table
// without a row here is held to its own descriptor, whose answers its module
// line in tests/unit/api/route_rows.txt holds (RouteRows.EveryRowAsCheckedIn
// fails when they change).
struct PinnedAnswers {
    std::string vendor;
    bool hashed;
    json algorithms;
    bool validates = true;
};
inline const json kSha2 = json::array({"sha256", "sha384", "sha512"});
inline const PinnedAnswers kPinnedAnswers[] = {
    {"safenet", false, kSha2},
    {"camerfirma", false, kSha2},
    {"certigna", true, kSha2},
    {"certinomis", true, kSha2},
    {"chambersign", true, json::array({"sha256"}), false},
    {"eherkenning", false, kSha2},
};
inline PinnedAnswers pinned(const std::string& vendor) {
    for (const auto& row : kPinnedAnswers)
        if (row.vendor == vendor) return row;
    const auto& descriptor = vrk::modules::mod_pkcs11_vendors::vendor(vendor);
    json algorithms = json::array();
    for (const std::string_view name : descriptor.algorithms) algorithms.push_back(name);
    return {vendor, descriptor.is_hashed_by_token, algorithms, descriptor.validates};
}
// The token's keys: 01 signs for its digitalSignature certificate ("id"
// "AQ=="), 02 for the nonRepudiation one, which a row without "id" takes.
inline constexpr const char* kAuthKey = "key.pem";
inline constexpr const char* kSignerKey = "key2.pem";
inline constexpr const char* kAuthId = "AQ==";
inline constexpr const char* kSignerId = "Ag==";

inline ApiError error(VRKError e) { return {long(vrk::info(e).status), vrk::info(e).code}; }
inline json patched(json body, const json& patch) {
    body.merge_patch(patch);
    return body;
}
inline std::string token(const std::string& vendor) { return "/v3/modules/" + vendor + "/apps/token/"; }
inline std::string reader(const std::string& vendor, const std::string& id) {
    return token(vendor) + "readers/" + id + "/";
}

inline json sign_body(const std::string& data, std::optional<std::string> pin, const std::string& algorithm = "sha256") {
    json body = {{"algorithm", algorithm}, {"data", vrk::base64::encode(data)}, {"osDialog", false}};
    if (pin) body["pin"] = *pin;
    return body;
}

class Pkcs11Vendors : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { start_with({"--workers", "2", "-k"}); }
    static void start_with(std::vector<std::string> args) {
        set_up_suite([&] {
            auto& hsm = vrk::test::SoftHsm::instance();
            hsm.add_ca_certificates();
            hsm.split_signers();
            start({.scenario = {{"readers",
                                 {{{"id", "HSM"}, {"name", hsm.slot_description()}},
                                  {{"id", "ELSE"}, {"name", "No Such Slot"}}}}},
                   .args = std::move(args),
                   .log = "vrk_api_main=info,vrk_api=debug",
                   .env = {{"SOFTHSM2_CONF", hsm.conf().string()}}});
        });
    }
    static void use_softhsm() {
        const std::string path = vrk::test::kSoftHsmLibrary;
        ASSERT_EQ(data_of(post(kConfig, {{"linux", path}})), json({{"linux", path}}));
    }
    // The signature of `data` made by openssl with one of the token's keys,
    // after `digest_first` the digest's bytes signed under the same algorithm.
    static std::string openssl_signature(const std::string& data, const std::string& digest,
                                         bool digest_first = false, const std::string& key = kSignerKey) {
        const fs::path d = vrk::test::SoftHsm::instance().folder();
        vrk::test::write_text(d / "input.bin", data);
        std::string input = (d / "input.bin").string();
        if (digest_first) {
            EXPECT_EQ(std::system(("openssl dgst -" + digest + " -binary -out " + input + ".d " + input).c_str()), 0);
            input += ".d";
        }
        const std::string command = "openssl dgst -" + digest + " -sign " + (d / key).string() + " -out " +
                                    (d / "expected.sig").string() + " " + input;
        EXPECT_EQ(std::system(command.c_str()), 0);
        return vrk::base64::encode(vrk::test::read_text(d / "expected.sig"));
    }
    static json validate_body(const std::string& hash, const std::string& signed_hash, std::optional<std::string> pin) {
        json body = {{"algorithm", "sha256"}, {"hash", hash}, {"signedHash", signed_hash}, {"osDialog", false}};
        if (pin) body["pin"] = *pin;
        return body;
    }
    // How often `text` stands in the server's output.
    static std::size_t count_of(const std::string& text) {
        const std::string all = output();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // Whether a line of `module`'s log target holds `text` (waited for: the
    // log is written by its own thread).
    static bool logged_by(const std::string& module, const std::string& text) {
        const std::string target = "vrk_api::modules::mod_" + module + "::" + module + ":";
        return vrk::test::wait_until([&] {
            std::istringstream lines(output());
            for (std::string line; std::getline(lines, line);)
                if (line.find(target) != std::string::npos && line.find(text) != std::string::npos) return true;
            return false;
        });
    }
    static json transactions() { return vrk::test::usage_counters(api().folder()); }
    // The uses counted so far, by module and use case.
    using Uses = std::map<std::pair<std::string, std::string>, int>;
    static Uses uses() {
        Uses entries;
        for (const auto& tx : transactions())
            entries[{tx.value("module", ""), tx.value("useCase", "")}] += tx.value("counter", 1);
        return entries;
    }
    // The uses of `module` and `use_case` counted since `before`.
    static int counted_since(Uses before, const std::string& module, const std::string& use_case) {
        Uses after = uses();
        return after[{module, use_case}] - before[{module, use_case}];
    }
};

}  // namespace vrk::test::pkcs11_vendors
