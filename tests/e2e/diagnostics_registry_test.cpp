// vrk-diagnostics' registry check against the registry stand-in
// (diagnostics_suite.hpp): scripted answers, and the check as the operator's
// guide describes it.
#include "diagnostics_suite.hpp"
#include "support/built_paths.hpp"

namespace {

using namespace vrk::test::diagnostics;

// The information check against the registry stand-in: scripted answers.
TEST_F(DiagnosticsTest, RegistryAnswers) {
    RegistryScene scene(json::object());
    auto& registry = scene.registry;
    const auto& config_dir = scene.config_dir;
    ASSERT_NE(registry.port(), 0);
    const std::string none =
        "Info { info_os: None, info_runtime: None, info_user: None, info_api: None, info_ext_fs: None }";
    const struct {
        const char* name;
        json reply;
        std::string shown;  // the record after "Successfully connected to API: ", empty for none
    } cases[] = {
        {"500 with data", {{"status", 500}, {"body", R"({"success":false,"data":{}})"}}, none},
        {"data only with the OS",
         {{"status", 200}, {"body", R"({"success":true,"data":{"vrkInfoOS":{"os":"linux"}}})"}},
         "Info { info_os: Some(InfoOS { architecture: None, platform: None, family: None, os: Some(\"linux\"), "
         "version: None }), info_runtime: None, info_user: None, info_api: None, info_ext_fs: None }"},
        {"success false, no data", {{"status", 200}, {"body", R"({"success":false})"}}, ""},
        {"no environment", {{"status", 200}, {"body", R"({"success":true,"data":{"vrkInfoAPI":{"uid":"x"}}})"}}, ""},
        {"mode in lower case",
         {{"status", 200}, {"body", R"({"success":true,"data":{"vrkInfoExtStorage":{"activated":true,"mode":"fs"}}})"}},
         ""},
        {"extra keys",
         {{"status", 200},
          {"body", R"({"success":true,"later":1,"data":{"vrkInfoNew":{},"vrkInfoOS":{"os":"linux","x":[1]}}})"}},
         "Info { info_os: Some(InfoOS { architecture: None, platform: None, family: None, os: Some(\"linux\"), "
         "version: None }), info_runtime: None, info_user: None, info_api: None, info_ext_fs: None }"},
        {"data {}", {{"status", 200}, {"body", R"({"success":true,"data":{}})"}}, none},
        {"not JSON", {{"status", 200}, {"body", "<html>"}}, ""},
        {"a listener that never answers", {{"action", "silence"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registry.set_script(json{{"paths", {{"/info", c.reply}}}});
        TempDir work;
        const auto run = run_diagnostics(work.path(), {"-c", config_dir.path().string()},
                                         {{"VRK_DIAG_DNS", dns_setting()}, {"SSL_CERT_FILE", certificate()}});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_LT(run.took, std::chrono::seconds(15));
        const auto all = messages(run.out);
        const auto connected = std::find_if(all.begin(), all.end(), [](const std::string& m) {
            return m.starts_with("Successfully connected to API: ");
        });
        if (c.shown.empty()) {
            EXPECT_EQ(connected, all.end()) << *connected;
        } else {
            ASSERT_NE(connected, all.end()) << run.out;
            EXPECT_EQ(*connected, "Successfully connected to API: " + c.shown);
        }
        EXPECT_TRUE(has_message(run.out, "| RESULT: 0 of 1 checks succeeded |"));
    }
    // Every request went to the root "/info", without headers of the check's own.
    for (const auto& request : registry.requests()) {
        EXPECT_EQ(request["path"], "/info");
        for (const auto& header : request["headers"]) {
            EXPECT_NE(header[0], "X-CSRF-Token");
            EXPECT_NE(header[0], "Authorization");
        }
    }
}

// The registry check as the operator's guide (docs/operations.md) describes
// it: it counts nothing in the summary and is not in the report, its success
// is one log line, and without a trusted certificate (SSL_CERT_FILE) it fails
// and leaves no trace.
TEST_F(DiagnosticsTest, TheRegistryCheckIsAsTheOperatorsGuideSays) {
    const std::string guide = std::regex_replace(read_text(fs::path(VRK_SOURCE_DIR) / "docs" / "operations.md"),
                                                 std::regex("\n"), " ");
    for (const char* words : {"check counts nothing in that summary and is not in the report",
                              "leaves no trace at all", "name it in `SSL_CERT_FILE`"})
        EXPECT_NE(guide.find(words), std::string::npos) << words;

    RegistryScene scene(json{{"paths", {{"/info", {{"status", 200}, {"body", R"({"success":true,"data":{}})"}}}}}});
    const auto& registry = scene.registry;
    const auto& config_dir = scene.config_dir;
    ASSERT_NE(registry.port(), 0);
    const auto summary = [](const std::string& out) {
        for (const auto& message : messages(out))
            if (message.starts_with("| RESULT: ")) return message;
        return std::string();
    };
    TempDir trusted_work, untrusted_work;
    const auto trusted = run_diagnostics(trusted_work.path(), {"-c", config_dir.path().string()},
                                         {{"VRK_DIAG_DNS", dns_setting()}, {"SSL_CERT_FILE", certificate()}});
    const auto untrusted = run_diagnostics(untrusted_work.path(), {"-c", config_dir.path().string()},
                                           {{"VRK_DIAG_DNS", dns_setting()}, {"SSL_CERT_FILE", ""}});
    ASSERT_EQ(trusted.status, 0) << trusted.err;
    ASSERT_EQ(untrusted.status, 0) << untrusted.err;
    const auto trusted_lines = messages(trusted.out);
    EXPECT_EQ(std::count_if(trusted_lines.begin(), trusted_lines.end(),
                            [](const std::string& m) { return m.starts_with("Successfully connected to API: "); }),
              1)
        << trusted.out;
    EXPECT_EQ(summary(trusted.out), summary(untrusted.out)) << trusted.out << "\n" << untrusted.out;
    EXPECT_FALSE(summary(trusted.out).empty()) << trusted.out;
    EXPECT_EQ(read_text(trusted_work / kReport), read_text(untrusted_work / kReport));
    const std::string port = std::to_string(registry.port());
    for (const auto& message : messages(untrusted.out)) {
        if (message.starts_with("Using config: ")) continue;  // the configuration read, port and all
        EXPECT_EQ(message.find("connect"), std::string::npos) << message;
        EXPECT_EQ(message.find(port), std::string::npos) << message;
    }
    // The machine's snapshot (its disks, networks, processes) is as the
    // machine is at that moment (another program's network device comes and
    // goes between the two runs): the runs are compared without it.
    const auto checks = [](const std::string& out) {
        std::string kept;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" process_dump: ") == std::string::npos) kept += line + "\n";
        return messages(kept).size();
    };
    EXPECT_EQ(checks(untrusted.out) + 1, checks(trusted.out))
        << "the trusted run's output:\n" << trusted.out << "\nthe untrusted run's output:\n" << untrusted.out;
}

}  // namespace
