/*
 * Checks how the JSON answer of an info request is read into a record with five optional sections,
 * and how that record is printed. Both tests go through outcome, which turns a result into one
 * string. The first runs a table of small bodies along the border between accepted and refused;
 * the second fills all five sections at once and compares the whole text. A renamed field or a
 * changed notation in the debug output therefore breaks these tests as well.
 */
#include "diagnostic/api.hpp"

#include <gtest/gtest.h>

#include "core/debug_text.hpp"

namespace {

using vrk::diagnostic::read_info_answer;

// Folds success and failure into one string, so that a table row needs a single expected value.
// The record is dereferenced just when the result holds one; otherwise the error text is taken.
std::string outcome(std::string_view body) {
    const auto info = read_info_answer(body);
    return info ? vrk::debug_text::of(*info) : "refused: " + info.error();
}

TEST(DiagInfoAnswerTest, ReadsTheEnvelopeStrictlyByTypeAndLenientlyByKey) {
    // What an empty "data" object gives: no section is required.
    const std::string none =
        "Info { info_os: None, info_runtime: None, info_user: None, info_api: None, info_ext_fs: None }";
    // Types and required keys are strict, unknown keys are not. "success" must be there, once and
    // as a boolean, though false is accepted; the string "true" is refused. A null section counts
    // as absent, but a null "data" is refused. "newer", "other" and "kernel" are skipped at three
    // different depths. Enum names are case-sensitive, so "fs" and "Device" fail.
    const struct {
        const char* body;
        std::string shown;  // the debug notation, or "refused" for a failure
    } cases[] = {
        {R"({"success":true,"data":{}})", none},
        {R"({"success":false,"data":{},"signature":"x"})", none},  // success and signature are not used
        {R"({"success":true,"data":{"vrkInfoOS":{"os":"linux"}}})",
         "Info { info_os: Some(InfoOS { architecture: None, platform: None, family: None, os: Some(\"linux\"), "
         "version: None }), info_runtime: None, info_user: None, info_api: None, info_ext_fs: None }"},
        {R"({"success":true,"newer":[1,{"x":null}],"data":{"vrkInfoExtStorage":null,"other":{},
            "vrkInfoOS":{"os":"linux","kernel":"6"}}})",
         "Info { info_os: Some(InfoOS { architecture: None, platform: None, family: None, os: Some(\"linux\"), "
         "version: None }), info_runtime: None, info_user: None, info_api: None, info_ext_fs: None }"},
        {R"({"success":false})", "refused"},
        {R"({"success":true,"data":null})", "refused"},
        {R"({"data":{}})", "refused"},
        {R"({"success":"true","data":{}})", "refused"},
        {R"({"success":true,"success":true,"data":{}})", "refused"},
        {R"({"success":true,"data":{"vrkInfoAPI":{"apiDns":"x"}}})", "refused"},  // no environment
        {R"({"success":true,"data":{"vrkInfoExtStorage":{"activated":true,"mode":"fs"}}})", "refused"},
        {R"({"success":true,"data":{"vrkInfoExtStorage":{"mode":"FS"}}})", "refused"},  // no activated
        {R"({"success":true,"data":{"vrkInfoAPI":{"environment":"prod","service":{"deviceType":"Device"}}}})",
         "refused"},
        {R"({"success":true,"data":{"vrkInfoExtStorage":{"activated":true,"poll":-1}}})", "refused"},
        {"not json", "refused"},
        {"", "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto shown = outcome(c.body);
        // These rows pin the refusal and not its wording: the reason after the prefix is not
        // compared.
        if (c.shown == "refused") {
            EXPECT_TRUE(shown.starts_with("refused: ")) << shown;
        } else {
            EXPECT_EQ(shown, c.shown);
        }
    }
}

TEST(DiagInfoAnswerTest, ShowsEveryRecordUnderItsDebugNames) {
    // A raw string, so the \t in "path" reaches the JSON reader as a backslash and a "t". The
    // reader makes a tab of it, and the debug text writes it as \t again.
    const auto shown = outcome(R"({"success":true,"data":{
        "vrkInfoOS":{"architecture":"x86_64","platform":"Linux","family":"unix","os":"linux","version":"Linux 6"},
        "vrkInfoRuntime":{"runtime":"native","desktop":"d","version":"1","dateTime":"2026-12-17"},
        "vrkInfoUser":{"name":"N","username":"u","hostName":"h","timezone":"UTC","home":"/h","tempdir":"/t",
                       "installedDir":"/i"},
        "vrkInfoAPI":{"apiDns":"localhost","service":{"deviceType":"PROXY","distributionServiceUrl":"https://ds",
                      "dsRegistryActivated":false,"curlEnabled":true,"curlFeatures":"f"},
                      "activated":true,"status":"ok","environment":"prod","uid":"u1","modules":["beid","emv"],
                      "cors":[],"version":"3.7.9","logLevel":"info","jwtEnabled":false,"optionalConsent":true},
        "vrkInfoExtStorage":{"activated":true,"mode":"VAULT","path":"/x\ty","overwrite":false,"format":"XML",
                             "poll":5}}})");
    // Debug names do not always follow the JSON keys: "dateTime" shows as data_time,
    // "installedDir" as installation_dir. Two values have no Some, environment and the storage's
    // activated, and these are the ones their sections cannot leave out. An empty "cors" list is
    // Some([]), which differs from None.
    EXPECT_EQ(shown,
              "Info { info_os: Some(InfoOS { architecture: Some(\"x86_64\"), platform: Some(\"Linux\"), "
              "family: Some(\"unix\"), os: Some(\"linux\"), version: Some(\"Linux 6\") }), "
              "info_runtime: Some(InfoRuntime { runtime: Some(\"native\"), desktop: Some(\"d\"), "
              "version: Some(\"1\"), data_time: Some(\"2026-12-17\") }), "
              "info_user: Some(InfoUser { name: Some(\"N\"), username: Some(\"u\"), host_name: Some(\"h\"), "
              "timezone: Some(\"UTC\"), home: Some(\"/h\"), tempdir: Some(\"/t\"), installation_dir: Some(\"/i\") }), "
              "info_api: Some(InfoApi { api_dns: Some(\"localhost\"), info_service: Some(InfoService { "
              "device_type: Some(PROXY), ds_url: Some(\"https://ds\"), ds_registry_activated: Some(false), "
              "curl_enabled: Some(true), curl_features: Some(\"f\") }), activated: Some(true), "
              "status: Some(\"ok\"), environment: \"prod\", uid: Some(\"u1\"), modules: Some([\"beid\", \"emv\"]), "
              "cors: Some([]), version: Some(\"3.7.9\"), log_level: Some(\"info\"), jwt_enabled: Some(false), "
              "optional_consent: Some(true) }), "
              "info_ext_fs: Some(ExtStorageStatus { activated: true, mode: Some(VAULT), path: Some(\"/x\\ty\"), "
              "overwrite: Some(false), format: Some(XML), poll: Some(5) }) }");
}

}  // namespace
