// The log archive (which files, stored entries, names, UTC time) and the two
// log-service operations of both transports against the DS stand-in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "ds/ds_client.hpp"
#include "ds/ds_logs.hpp"
#include "ds/ds_standin.hpp"
#include "ds/run_to_end.hpp"
#include "ds/zip_maker.hpp"
#include "security/machine_id.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vrk::ds;
using nlohmann::json;
using vrk::VRKError;
using vrk::test::read_text;
using vrk::test::write_text;
using vrk::test::zip_entries;
namespace fs = std::filesystem;

std::vector<std::string> names_of(const json& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e["name"]);
    std::sort(names.begin(), names.end());
    return names;
}

// ---- the archive ---------------------------------------------------------------------

TEST(LogArchive, PacksTheLogFilesLyingDirectlyInTheFolder) {
    vrk::test::TempDir user;
    write_text(user / "a.log", "first log\n");
    write_text(user / "b.LOG", "upper case suffix");
    write_text(user / "c.log.1", "rotated");
    write_text(user / std::string("\xff\xfe.log"), "not UTF-8");
    fs::create_directories(user / "logs");
    write_text(user / "logs" / "vrk-api.log.2026-12-17", "own daily log");
    write_text(user / "logs" / "deep.log", "deeper");
    fs::create_directories(user / "folder.log");

    auto found = find_files_in_dir_by_predicate(user.path(), ".log");
    std::vector<std::string> found_names;
    for (const auto& f : found) found_names.push_back(f.filename().string());
    std::sort(found_names.begin(), found_names.end());
    EXPECT_EQ(found_names, (std::vector<std::string>{"a.log", "folder.log", std::string("\xff\xfe.log")}));

    // The entry times are UTC whatever the local zone.
    const char* zone = std::getenv("TZ");
    const std::optional<std::string> saved = zone ? std::optional<std::string>(zone) : std::nullopt;
    ::setenv("TZ", "UTC-5", 1);
    ::tzset();
    const std::time_t before = std::time(nullptr);
    const auto archive = create_zip_log_archive(user.path());
    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    ASSERT_TRUE(archive);
    ASSERT_TRUE(*archive);
    EXPECT_EQ(**archive, user / "vrk-logs.zip");

    const json entries = zip_entries(**archive);
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"a.log", "unknown.log"}));
    std::tm utc{};
    ::gmtime_r(&before, &utc);
    for (const auto& e : entries) {
        EXPECT_EQ(e["method"], 0) << e["name"];  // stored
        EXPECT_EQ(e["data"], e["name"] == "a.log" ? "first log\n" : "not UTF-8");
        EXPECT_EQ(e["time"][0], utc.tm_year + 1900);
        EXPECT_EQ(e["time"][2], utc.tm_mday);
        // Within the minute it was built (DOS times count in two seconds).
        const int built = e["time"][3].get<int>() * 60 + e["time"][4].get<int>();
        const int now = utc.tm_hour * 60 + utc.tm_min;
        EXPECT_LE((built - now + 1440) % 1440, 1) << e["time"];
    }
    // No temporary file stays behind.
    for (const auto& entry : fs::directory_iterator(user.path()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST(LogArchive, WithoutLogFilesTheArchiveIsEmptiedOrHasNoEntry) {
    vrk::test::TempDir user;
    write_text(user / "vrk-logs.zip", "an earlier archive");
    write_text(user / "notes.txt", "no log");
    const auto none = create_zip_log_archive(user.path());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(fs::file_size(user / "vrk-logs.zip"), 0u);

    // A folder whose name ends in ".log" is found and skipped.
    fs::create_directories(user / "old.log");
    const auto empty = create_zip_log_archive(user.path());
    ASSERT_TRUE(empty);
    ASSERT_TRUE(*empty);
    EXPECT_TRUE(zip_entries(**empty).empty());

    // An unreadable log file fails the archive and keeps the earlier one.
    write_text(user / "a.log", "log");
    const auto good = create_zip_log_archive(user.path());
    ASSERT_TRUE(good && *good);
    const std::string kept = read_text(user / "vrk-logs.zip");
    if (::geteuid() != 0) {
        fs::permissions(user / "a.log", fs::perms::none);
        const auto failed = create_zip_log_archive(user.path());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), VRKError::ReadAccessException);
        EXPECT_EQ(read_text(user / "vrk-logs.zip"), kept);
        fs::permissions(user / "a.log", fs::perms::owner_all);
    }
}

// ---- the log-service operations ----------------------------------------------------------

class LogService : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { ::setenv("VRK_DS_TIMEOUT", "2", 1); }
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", ds_.ca().c_str(), 1);
        settings_.root_url = "https://" + ds_.address();
        settings_.api_url = ds_.api_url();
        settings_.user_folder = user_.path();
        settings_.use_curl = GetParam();
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    bool curl() const { return GetParam(); }
    std::unique_ptr<DsClient> client() const { return resolve_client(settings_); }

    vrk::test::DsStandIn ds_;
    vrk::test::TempDir user_;
    vrk::commons::DsSettings settings_;
};

TEST_P(LogService, TheStatusCheckReadsTheWholeBodyAsTheLogServiceStatus) {
    const char* status = "/logs/v3_5/system/status";
    const std::string full =
        R"({"name":"n","version":"1","systemTime":"t","upTime":"U","hostName":"h","buildTime":"b"})";
    std::string no_uptime = full;
    no_uptime.replace(no_uptime.find(R"("upTime":"U",)"), 13, "");
    std::string empty_uptime = full;
    empty_uptime.replace(empty_uptime.find(R"("U")"), 3, R"("")");
    const struct {
        const char* what;
        json script;
        std::optional<bool> up;  // nothing: the check fails
    } cases[] = {
        {"the stand-in's answer", json::object(), true},
        {"503 with the whole record", {{status, {{"status", 503}, {"body", full}}}}, true},
        {"no upTime", {{status, {{"body", no_uptime}}}}, std::nullopt},
        {"an empty upTime", {{status, {{"body", empty_uptime}}}}, !curl()},
        {"not JSON", {{status, {{"status", 404}, {"body", "<html/>"}}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ds_.script(c.script);
        ds_.forget_requests();
        vrk::test::LogCapture log("vrk_api=debug");
        const auto alive = vrk::test::run_to_end(client()->ds_logs_check_alive(settings_));
        ASSERT_EQ(static_cast<bool>(alive), c.up.has_value()) << (alive ? "" : alive.error().text());
        if (c.up) {
            EXPECT_EQ(*alive, *c.up);
            EXPECT_NE(log.text().find("ds_logs_check_alive::DsLogsStatus { name: "), std::string::npos);
        }
        const auto sent = ds_.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["method"], "GET");
        EXPECT_EQ(sent[0]["path"], status);
        for (const char* header : {"User-Agent", "apikey", "Authorization", "Content-Type"})
            EXPECT_FALSE(vrk::test::has_header(sent[0], header)) << header;
    }
}

TEST_P(LogService, TheUploadSendsTheArchiveWholeAndCountsOnlyAnAcceptedAnswer) {
    // Bytes of every value, more than one read buffer of libcurl.
    std::string archive_bytes;
    for (int i = 0; i < 300000; ++i) archive_bytes += static_cast<char>(i * 7 % 256);
    write_text(user_ / "vrk-logs.zip", archive_bytes);
    const std::string upload = "/logs/v3_5/devices/" + vrk::security::get_vrk_machine_id() + "/upload";

    vrk::test::LogCapture log("vrk_api=debug");
    const auto pushed = vrk::test::run_to_end(client()->ds_push_logs(settings_, user_ / "vrk-logs.zip"));
    ASSERT_TRUE(pushed) << pushed.error().text();
    auto sent = ds_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "PUT");
    EXPECT_EQ(sent[0]["path"], upload);
    const json body = json::parse(sent[0]["body"].get<std::string>());
    EXPECT_EQ(body.size(), 1u);
    EXPECT_EQ(vrk::base64::decode(body["bytes"].get<std::string>()), archive_bytes);
    EXPECT_EQ(vrk::test::header_of(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(vrk::test::has_header(sent[0], "User-Agent"), !curl());
    const std::string text = log.text();
    if (curl()) {
        EXPECT_NE(text.find("DS Log Service response :: push logs :: {\"success\":true}"), std::string::npos);
    } else {
        EXPECT_NE(text.find("DS logs will be pushed using URI: https://" + ds_.address() + upload), std::string::npos);
        EXPECT_NE(text.find("REQ::DS Log Service response :: push logs :: Response { url: "), std::string::npos);
        EXPECT_NE(text.find("status: 200"), std::string::npos);
    }

    // Refused by the log service, unreachable, or no archive: failures.
    ds_.script({{upload, {{"status", 500}}}});
    const auto refused = vrk::test::run_to_end(client()->ds_push_logs(settings_, user_ / "vrk-logs.zip"));
    EXPECT_FALSE(refused);
    ds_.forget_requests();
    const auto missing = vrk::test::run_to_end(client()->ds_push_logs(settings_, user_ / "none.zip"));
    EXPECT_FALSE(missing);
    EXPECT_TRUE(ds_.requests().empty());
    settings_.root_url = "https://127.0.0.1:1";
    const auto unreachable = vrk::test::run_to_end(client()->ds_push_logs(settings_, user_ / "vrk-logs.zip"));
    EXPECT_FALSE(unreachable);
    EXPECT_EQ(log.text().find("REQ::DS Log Service push failed: ") != std::string::npos, !curl());
}

INSTANTIATE_TEST_SUITE_P(BothTransports, LogService, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("curl") : std::string("http"); });

}  // namespace
