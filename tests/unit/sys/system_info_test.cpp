// The pieces of the information answer and the registry's records that have
// exact forms: host and time texts, the registry credential, the external
// storage view and the registration record.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commons/agent.hpp"
#include "core/json_writer.hpp"
#include "ext_storage/ext_storage.hpp"
#include "http/message.hpp"
#include "sys/host_info.hpp"
#include "sys/root_routes.hpp"

namespace {

using vrk::ext_storage::ExtStorageConfig;

TEST(HostInfo, NetbiosForm) {
    const struct {
        const char* host;
        const char* expected;
    } cases[] = {
        {"WORKSTATION-7", "workstation-7"},
        {"Build.Example.COM", "build"},
        {"h\xC3\x84st", "h\xC3\x84st"},  // non-ASCII letters kept
        {"h\xFFst", "h\xEF\xBF\xBDst"},  // bad UTF-8 becomes U+FFFD
        {"", "localhost"},
        {".local", "localhost"},
    };
    for (const auto& c : cases) EXPECT_EQ(vrk::sys::netbios_form(c.host), c.expected) << c.host;
}

// One instant is written in two forms. The UTC form has nine fraction digits even when they are
// zero. The local form drops a zero fraction and otherwise uses three, six or nine digits, the
// fewest of these that lose nothing.
TEST(HostInfo, TimeTexts) {
    // 2026-12-17T02:28:53 UTC
    const std::int64_t t = 1797474533;
    EXPECT_EQ(vrk::sys::utc_time_text(t, 0), "2026-12-17T02:28:53.000000000Z");
    EXPECT_EQ(vrk::sys::utc_time_text(t, 5), "2026-12-17T02:28:53.000000005Z");
    const struct {
        // Nanoseconds within the second: 120000000 is written .120, 120500000 needs six digits and
        // becomes .120500, and 123456789 needs all nine.
        std::uint32_t ns;
        // Seconds east of UTC. With -16200, four and a half hours behind, 02:28:53 on the 17th
        // becomes 21:58:53 on the 16th, so the date has to move along with the hour.
        long offset;
        const char* expected;
    } cases[] = {
        {0, 0, "2026-12-17T02:28:53+00:00"},
        {120000000, 3600, "2026-12-17T03:28:53.120+01:00"},
        {120500000, -16200, "2026-12-16T21:58:53.120500-04:30"},
        {123456789, 19800, "2026-12-17T07:58:53.123456789+05:30"},
    };
    for (const auto& c : cases) EXPECT_EQ(vrk::sys::local_time_text(t, c.ns, c.offset), c.expected);
}

// The header value must equal the scheme, one space and the token, byte for byte. A lower-case
// scheme, a second space, a trailing space, and a token one character too long or too short are
// each refused.
TEST(RegistryCredential, OnlyTheExactBearerTokenPasses) {
    const struct {
        // No value means the header is not added at all, which is a different case from a header
        // that holds the scheme without a token.
        std::optional<std::string> header;
        bool passes;
    } cases[] = {
        {"Bearer t0k", true},   {std::nullopt, false},   {"Bearer t0kx", false}, {"bearer t0k", false},
        {"Bearer  t0k", false}, {"Bearer t0", false},    {"t0k", false},         {"Bearer ", false},
        {"Basic t0k", false},   {"Bearer t0k ", false},
    };
    for (const auto& c : cases) {
        vrk::http::Request request;
        if (c.header) request.headers.add("Authorization", *c.header);
        EXPECT_EQ(vrk::sys::has_registry_credential(request, "t0k"), c.passes) << c.header.value_or("<none>");
    }
    vrk::http::Request request;
    // With an empty token this header is exactly the scheme, the space and the token, so a plain
    // comparison would let it pass. The empty token therefore needs its own refusal.
    request.headers.add("Authorization", "Bearer ");
    EXPECT_FALSE(vrk::sys::has_registry_credential(request, "")) << "an empty token admits nothing";
}

// Mode and format are matched in lower case and written in upper case. An unknown mode, such as FS
// already in capitals, loses its key, while an unknown format such as yaml falls back to JSON. An
// empty path is left out, and the deactivated rows show no format.
TEST(ExtStorage, ResolvedView) {
    const struct {
        ExtStorageConfig config;
        const char* json;
    } cases[] = {
        {{}, R"({"activated":false,"mode":"NONE","overwrite":false,"poll":5})"},
        {{true, "fs", "/srv/out", false, "json", 5},
         R"({"activated":true,"mode":"FS","path":"/srv/out","overwrite":false,"format":"JSON","poll":5})"},
        {{true, "vault", "", true, "xml", 9}, R"({"activated":true,"mode":"VAULT","overwrite":true,"format":"XML","poll":9})"},
        {{true, "FS", "p", false, "yaml", 1}, R"({"activated":true,"path":"p","overwrite":false,"format":"JSON","poll":1})"},
        {{false, "none", "", false, "yaml", 5}, R"({"activated":false,"mode":"NONE","overwrite":false,"poll":5})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vrk::json::to_string(vrk::ext_storage::resolve_ext_storage_settings(c.config)), c.json);
    }
}

TEST(AgentRecords, RegistrationRecordKeepsEveryKeyInOrder) {
    // The record is filled by position, so a field inserted or moved in the struct shifts the
    // values here. The empty list at the end is written as [], and the token without a value as
    // null, not left out.
    vrk::commons::AgentRequest r{"u", "h", "127.0.0.1", "1", "2", "127.0.0.1", "3", "4", std::nullopt, "ab",
                                 std::vector<std::string>{}};
    EXPECT_EQ(vrk::json::to_string(r),
              R"({"username":"u","hostname":"h","api_ip":"127.0.0.1","api_port":"1","api_pid":"2",)"
              R"("sandbox_ip":"127.0.0.1","sandbox_port":"3","sandbox_pid":"4","consent_token":null,)"
              R"("machine_id":"ab","cors":[]})");
    // A list without a value must come out as null, distinct from the [] of the empty list above.
    r.cors = std::nullopt;
    r.consent_token = "::bbl::oojhn::s3cr3t";
    const std::string text = vrk::json::to_string(r);
    EXPECT_NE(text.find(R"("cors":null)"), std::string::npos);
    // The description names every key of the record but must not contain the secret part of the
    // consent token, since it is looked for in the whole line.
    const std::string line = vrk::commons::describe(r);
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    for (const char* key : {"username", "hostname", "api_ip", "api_port", "api_pid", "sandbox_ip", "sandbox_port",
                            "sandbox_pid", "consent_token", "machine_id", "cors"})
        EXPECT_NE(line.find(key), std::string::npos) << key;
    EXPECT_EQ(vrk::json::to_string(std::vector<vrk::commons::ConnectionState>{
                  vrk::commons::ConnectionState::ONLINE, vrk::commons::ConnectionState::CONSENT,
                  vrk::commons::ConnectionState::ERRORED}),
              R"(["ONLINE","CONSENT","ERRORED"])");
}

TEST(RegistryInfo, ApiPartKeepsItsKeysInOrderWithoutUidOrModules) {
    vrk::commons::DsSettings ds;
    ds.api_url = "https://ds.example/v3_5";
    ds.central_registry = true;
    ds.use_curl = true;  // the registry reports no transport
    const struct {
        std::optional<vrk::commons::DsSettings> ds;
        const char* service;
    } cases[] = {
        {std::nullopt, R"({"deviceType":"PROXY"})"},
        {ds, R"({"deviceType":"PROXY","distributionServiceUrl":"https://ds.example/v3_5","dsRegistryActivated":true})"},
    };
    for (const auto& c : cases) {
        // The whole text is compared, so an added key, a missing one or a changed order fails the
        // test. Without settings the service part shrinks to its device type, with no null keys.
        // The version is spelled out here and again in the agent name test, so both must follow a
        // version change.
        EXPECT_EQ(vrk::json::to_string(vrk::sys::info_api_reg("vrk.example", "acc", c.ds, true)),
                  std::string(R"({"apiDns":"vrk.example","service":)") + c.service +
                      R"(,"activated":true,"status":"ACTIVATED","environment":"acc","cors":[],"version":"3.7.9",)"
                      R"("logLevel":"INFO","jwtEnabled":false,"optionalConsent":true})");
    }
}

}  // namespace
