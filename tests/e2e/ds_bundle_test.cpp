// A running vrk-api against the DS stand-in and the recording launcher: the
// certificate bundle the DS announces (first pass, checked installation,
// restart, refused bundles, a key rotation meeting a cycle run) and the log
// upload behind GET "/logs/push".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "ds/ds_standin.hpp"
#include "ds/zip_maker.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/json_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vrk::test::ApiInstance;
using vrk::test::ApiOptions;
using vrk::test::DsStandIn;
using vrk::test::make_zip;
using vrk::test::read_text;
using vrk::test::sha256_of;
using vrk::test::wait_until;
using vrk::test::write_text;

// Serves twice: as the key under which a test scripts the DS's answer, and as the recorded path by
// which runs are counted. Both uses match the whole string, so it must equal the path vrk-api
// requests.
constexpr const char* kSync = "/v3_5/device/synchronise/all";
constexpr const char* kLogStatus = "/logs/v3_5/system/status";

// Counts occurrences by searching again one character past each hit, so overlapping matches count
// too: "aa" is found twice in "aaa". Tests compare these counts to tell a new log line from an
// earlier one.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The copies keep the order of arrival, so at(0) is the earliest request for that path. The match
// is on the whole path, and a recorded request must have a "path" member because a const json
// cannot add a missing one.
std::vector<json> with_path(const std::vector<json>& requests, const std::string& path) {
    std::vector<json> out;
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(out),
                 [&](const json& r) { return r["path"] == path; });
    return out;
}

// Builds the exact text expected in ds-ssl.json. Tests compare it as a string, not as parsed JSON,
// so an added space or newline would fail them. The digest goes in unescaped, which is fine for
// hex.
std::string record_of(const std::string& digest) { return R"({"digest":")" + digest + R"("})"; }

// The recording launcher, copied into a launcher folder of its own.
class Launcher {
public:
    // dir_ already exists when this body runs, since members are initialised first. A failed copy
    // throws and so ends the test here. The script tells the launcher where to write its journal;
    // it reaches the launcher through VRK_LAUNCH_SCRIPT, set in online().
    Launcher() {
        fs::copy_file(VRK_LAUNCH_STANDIN, folder() / "vrk-launch");
        write_text(dir_ / "script.json", json{{"journal", (dir_ / "journal.jsonl").string()}}.dump());
    }
    fs::path folder() const { return dir_.path(); }
    fs::path script() const { return dir_ / "script.json"; }
    // Reads the journal afresh on each call, so a test can look again after more DS runs. Tests
    // take an empty result to mean that no restart was asked for.
    std::vector<json> runs() const { return vrk::test::read_json_lines(dir_ / "journal.jsonl"); }

private:
    vrk::test::TempDir dir_;
};

// Plain text, not a zip archive: for the installed bundle the tests need only its bytes and their
// digest. It also makes an unwanted replacement of vrk.zip easy to see.
constexpr const char* kInstalled = "the installed bundle";

// vrk-api online with the launcher, `cycle` seconds between DS runs, and
// "vrk.zip" holding kInstalled when `installed`.
ApiOptions online(const DsStandIn& ds, const Launcher& launcher, const std::string& cycle, bool installed = false) {
    // The returned options hold paths inside `ds` and `launcher`. Tests therefore declare both
    // before the ApiInstance, so that they are destroyed after it.
    ApiOptions options;
    options.log = "vrk_api_main=debug,vrk_api=debug";
    // A cycle of "3600" leaves a test with the start-up pass alone, while "1" gives it periodic
    // runs to wait for. runs_pass() needs the short one, or it runs into its 15 second bound.
    options.args = {"--ds.server_address", ds.address(), "--ds.cycle", cycle, "--root.launcher.path",
                    launcher.folder().string(), "--launcher.bin_name", "vrk-launch"};
    options.env = {{"SSL_CERT_FILE", ds.ca().string()}, {"VRK_LAUNCH_SCRIPT", launcher.script().string()}};
    options.files = {{"vrkds.pub", read_text(ds.ds_public_key())}};
    if (installed) options.files["vrk.zip"] = kInstalled;
    return options;
}

json announcing(const std::string& digest, const std::string& uri, json more = json::object()) {
    // `more` is a by-value copy, so adding "sslConfig" beside the other settings leaves the
    // caller's object as it was. An "sslConfig" already in it would be replaced.
    more["sslConfig"] = {{"digest", digest}, {"uri", uri}};
    return {{kSync, {{"vrk", more}}}};
}

// Waits for `n` more full synchronisations than there are now, so that at
// least one whole run saw the current script.
bool runs_pass(const DsStandIn& ds, std::size_t n = 2) {
    // With 5 synchronisations recorded and n = 2, the wait ends at 7. The sixth request came after
    // the count was taken, and the seventh shows that a further run has started since. Set the
    // script before calling this, not after.
    const std::size_t before = with_path(ds.requests(), kSync).size();
    return wait_until([&] { return with_path(ds.requests(), kSync).size() >= before + n; }, 15s);
}

TEST(DsBundle, TheFirstPassRecordsTheInstalledBundleOnly) {
    DsStandIn ds;
    Launcher launcher;
    ds.serve_file("bundle.zip", "any bundle");
    ds.script(announcing(sha256_of("any bundle"), ds.file_url("bundle.zip")));
    ApiInstance api(online(ds, launcher, "3600", true));
    ASSERT_GT(api.port(), 0) << api.output();

    const fs::path folder = api.folder();
    // The start-up pass keeps a copy of the installed bundle and records its digest, although the
    // DS announces a different one. The announced bundle is left for a later run, which the 3600
    // second cycle keeps out of this test.
    EXPECT_EQ(read_text(folder / "vrk-bck.zip"), kInstalled);
    EXPECT_EQ(read_text(folder / "ds-ssl.json"), record_of(sha256_of(kInstalled)));
    // 11 characters of {"digest":" plus 64 hex digits plus 2 closing characters make 77, so the
    // file has no trailing newline.
    EXPECT_EQ(fs::file_size(folder / "ds-ssl.json"), 77u);
    EXPECT_TRUE(api.logged("=> SSL hash has been persisted to ds-ssl.json"));
    EXPECT_TRUE(with_path(ds.requests(), "/file/bundle.zip").empty());
    EXPECT_TRUE(launcher.runs().empty());
}

TEST(DsBundle, WithoutABundleEveryRunAppliesTheOriginsButNotTheInterval) {
    DsStandIn ds;
    Launcher launcher;
    const json more = {{"corsConfig", {{"config", {{"cors", {"https://ds.example"}}, {"wildcardsAllowed", false}}}}},
                       {"generalConfig", {{"syncIntervalSeconds", 3600}}}};
    // Sixty-four letters have the shape of a SHA-256 digest. With no vrk.zip installed there is
    // nothing to compare it with, and the run stops short of a download.
    ds.script(announcing(std::string(64, 'a'), ds.file_url("bundle.zip"), more));
    ApiInstance api(online(ds, launcher, "1"));
    ASSERT_GT(api.port(), 0) << api.output();
    // Runs go on every second: the DS's hour was never taken.
    ASSERT_TRUE(runs_pass(ds, 3)) << api.output();
    // Three warnings show that the missing bundle is met again by later runs, not just at
    // start-up. The wait is separate because a synchronisation request can be recorded before its
    // run has logged the warning.
    EXPECT_TRUE(wait_until([&] { return count_of(api.output(), "Could not calculate the file digest from the vrk.zip") >= 3; }, 15s));
    const std::string out = api.output();
    EXPECT_EQ(out.find("DS cycle set[mutex]: 3600 seconds"), std::string::npos);
    // The origin is known to this instance from the DS's corsConfig, so a 200 here shows that this
    // part of the answer was applied even though the bundle part could not be.
    EXPECT_EQ(api.get("/alive/ds", {.marker = false, .headers = {{"Origin", "https://ds.example"}}}).status, 200);
    EXPECT_FALSE(fs::exists(api.folder() / "ds-ssl.json"));
    EXPECT_TRUE(with_path(ds.requests(), "/file/bundle.zip").empty());
}

TEST(DsBundle, AnAnnouncedBundleIsCheckedUnpackedInstalledAndTheApiRestarted) {
    DsStandIn ds;
    Launcher launcher;
    vrk::test::TempDir scratch;
    write_text(scratch / "outside.txt", "outside");
    // Members are numbered from 0 in this order, and the log lines below rely on it. 0 to 4 must
    // be unpacked: a plain file, a directory, then deflate (8), bzip2 (12) and zstd (93) data. 5
    // to 7 must be skipped without failing the bundle: a path climbing out of the folder, an
    // absolute path and a symbolic link.
    make_zip(scratch / "bundle.zip",
             json::array({{{"name", "vrk.pem"}, {"data", "new key"}},
                          {{"name", "certs/"}},
                          {{"name", "certs/ca.cer"}, {"data", "new ca, deflated"}, {"method", 8}},
                          {{"name", "b.bin"}, {"data", "bzip2 member"}, {"method", 12}},
                          {{"name", "z.bin"}, {"data", "zstd member"}, {"method", 93}},
                          {{"name", "../evil.txt"}, {"data", "evil"}},
                          {{"name", "/evil.txt"}, {"data", "evil"}},
                          {{"name", "link"}, {"data", (scratch / "outside.txt").string()}, {"link", true}}}));
    const std::string bundle = read_text(scratch / "bundle.zip");
    const std::string digest = sha256_of(bundle);
    ds.serve_file("bundle.zip", bundle);
    ds.script(announcing(digest, ds.file_url("bundle.zip")));
    ApiInstance api(online(ds, launcher, "1", true));
    ASSERT_GT(api.port(), 0) << api.output();
    const fs::path folder = api.folder();

    // Installed by a periodic run, then recorded by the next one.
    ASSERT_TRUE(wait_until([&] { return read_text(folder / "ds-ssl.json") == record_of(digest); }, 20s))
        << api.output();
    EXPECT_EQ(read_text(folder / "vrk.zip"), bundle);
    EXPECT_EQ(read_text(folder / "vrk.pem"), "new key");
    EXPECT_EQ(read_text(folder / "certs" / "ca.cer"), "new ca, deflated");
    EXPECT_EQ(read_text(folder / "b.bin"), "bzip2 member");
    EXPECT_EQ(read_text(folder / "z.bin"), "zstd member");
    // symlink_status looks at the link itself. Plain exists() would follow it and could miss a
    // link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link")));
    EXPECT_FALSE(fs::exists(folder.parent_path() / "evil.txt"));
    EXPECT_FALSE(fs::exists("/evil.txt"));
    EXPECT_EQ(read_text(scratch / "outside.txt"), "outside");

    const std::string at = folder.string();
    // The byte counts are unpacked sizes: "new ca, deflated" is 16 bytes whatever its compressed
    // length. The directory's line has no count and loses its trailing slash.
    const std::vector<std::string> lines = {
        "File 0 extracted to \"" + at + "/vrk.pem\" (7 bytes)\n",
        "File 1 extracted to \"" + at + "/certs\"\n",
        "File 2 extracted to \"" + at + "/certs/ca.cer\" (16 bytes)\n",
        "File 3 extracted to \"" + at + "/b.bin\" (12 bytes)\n",
        "File 4 extracted to \"" + at + "/z.bin\" (11 bytes)\n",
    };
    EXPECT_TRUE(api.logged(lines.back()));
    const std::string out = api.output();
    // Exactly one of each line also shows that the bundle was unpacked once, although runs go on
    // every second.
    for (const auto& line : lines) EXPECT_EQ(count_of(out, line), 1u) << line << out;
    for (const char* skipped : {"File 5 ", "File 6 ", "File 7 "}) EXPECT_EQ(out.find(skipped), std::string::npos);

    const auto runs = launcher.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json({"--env", "prod", "--restart"}));
    // The temporary folder's path may contain symbolic links, while a process's working directory
    // is reported resolved. Canonicalising the expected path keeps the two comparable.
    EXPECT_EQ(runs[0]["cwd"], fs::canonical(launcher.folder()).string());
    // Current from now on: no second download, no second restart.
    ASSERT_TRUE(runs_pass(ds));
    EXPECT_EQ(with_path(ds.requests(), "/file/bundle.zip").size(), 1u);
    EXPECT_EQ(launcher.runs().size(), 1u);
}

TEST(DsBundle, ABundleThatFailsACheckChangesNothing) {
    DsStandIn ds;
    Launcher launcher;
    vrk::test::TempDir scratch;
    make_zip(scratch / "good.zip", json::array({{{"name", "vrk.pem"}, {"data", "new key"}}}));
    // The encrypted member comes second on purpose. If members were written as they were read,
    // vrk.pem would already be replaced when vrk.cer is refused, so the whole archive has to be
    // checked before the first write.
    make_zip(scratch / "locked.zip", json::array({{{"name", "vrk.pem"}, {"data", "new key"}},
                                                  {{"name", "vrk.cer"}, {"data", "new"}, {"encrypted", true}}}));
    const std::string good = read_text(scratch / "good.zip");
    const std::string locked = read_text(scratch / "locked.zip");
    ds.serve_file("good.zip", good);
    ds.serve_file("locked.zip", locked);
    // Recorded at start-up; the DS announces the installed bundle.
    ds.script(announcing(sha256_of(kInstalled), ds.file_url("good.zip")));
    ApiInstance api(online(ds, launcher, "1", true));
    ASSERT_GT(api.port(), 0) << api.output();
    const fs::path folder = api.folder();
    const std::string recorded = record_of(sha256_of(kInstalled));
    ASSERT_EQ(read_text(folder / "ds-ssl.json"), recorded);
    // The contents before any case runs, used as the baseline that a partly installed bundle would
    // disturb.
    const std::string pem = read_text(folder / "vrk.pem");

    // Each row breaks one condition and leaves the others good. The "http" row has the right file
    // and digest, so just the scheme can refuse it; "another digest" serves good.zip under
    // locked.zip's digest. The encrypted row's digest matches, so it passes the download step and
    // fails at installation, hence its different warning.
    const struct {
        const char* what;
        std::string digest, uri;
        const char* warning;
    } cases[] = {
        {"404", sha256_of(good), ds.file_url("missing.zip"), "DS SSL config could not be downloaded"},
        {"http", sha256_of(good), "http://" + ds.address() + "/file/good.zip", "DS SSL config could not be downloaded"},
        {"another digest", sha256_of(locked), ds.file_url("good.zip"), "DS SSL config could not be downloaded"},
        {"encrypted member", sha256_of(locked), ds.file_url("locked.zip"), "DS SSL config could not be installed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Three rows share one warning text, so the count before the new script is the baseline.
        // Looking merely for the text would be satisfied by the row before.
        const std::size_t warned = count_of(api.output(), c.warning);
        ds.script(announcing(c.digest, c.uri));
        ASSERT_TRUE(runs_pass(ds));
        EXPECT_TRUE(wait_until([&] { return count_of(api.output(), c.warning) > warned; }, 15s));
        EXPECT_EQ(read_text(folder / "vrk.zip"), kInstalled);
        EXPECT_EQ(read_text(folder / "ds-ssl.json"), recorded);
        EXPECT_EQ(read_text(folder / "vrk.pem"), pem);
        EXPECT_TRUE(launcher.runs().empty());
    }
}

TEST(DsBundle, ACycleRunAndARotationsRegistrationInstallOneBundleOnce) {
    DsStandIn ds;
    Launcher launcher;
    vrk::test::TempDir scratch;
    make_zip(scratch / "bundle.zip", json::array({{{"name", "vrk.pem"}, {"data", "new key"}}}));
    const std::string bundle = read_text(scratch / "bundle.zip");
    ds.serve_file("bundle.zip", bundle);
    // Started before the bundle is announced, so the start-up pass records the installed bundle
    // and the download falls to a cycle run.
    ApiInstance api(online(ds, launcher, "1", true));
    ASSERT_GT(api.port(), 0) << api.output();

    // A slow download, so that the rotation's synchronisation meets a cycle run's.
    json script = announcing(sha256_of(bundle), ds.file_url("bundle.zip"));
    script["/file/bundle.zip"] = {{"delay", 1.5}};
    ds.script(script);
    // Once this request is recorded, the answer is still held back for 1.5 seconds. Rotating the
    // key before this point could let the rotation's synchronisation finish before any download
    // began.
    ASSERT_TRUE(wait_until([&] { return !with_path(ds.requests(), "/file/bundle.zip").empty(); }, 10s));
    const auto rotated = api.get("/device-key-rotate");
    EXPECT_EQ(api.data_of(rotated), true);
    ASSERT_TRUE(wait_until([&] { return read_text(api.folder() / "ds-ssl.json") == record_of(sha256_of(bundle)); },
                           15s)) << api.output();
    ASSERT_TRUE(runs_pass(ds));

    // The rotation's synchronisation was answered while the cycle run's download went on.
    const auto sent = ds.requests();
    const auto registration = std::find_if(sent.begin(), sent.end(),
                                           [](const json& r) { return r["path"] == "/v3_5/registration/device"; });
    ASSERT_NE(registration, sent.end());
    // Searching from the registration onwards passes over the cycle synchronisations that came
    // before it.
    const auto rotation_sync = std::find_if(registration, sent.end(), [](const json& r) { return r["path"] == kSync; });
    ASSERT_NE(rotation_sync, sent.end());
    // Times are in seconds, like the delay. A download recorded at 10.0 is answered no earlier
    // than 11.5, so a synchronisation recorded before 11.5 overlapped it.
    const double download_at = with_path(sent, "/file/bundle.zip").at(0)["time"];
    EXPECT_LT((*rotation_sync)["time"].get<double>(), download_at + 1.5);

    // Both synchronisations were told of the same new bundle, yet one download and one restart
    // must result. A second of either would mean that the later run did not notice the earlier
    // one's work.
    EXPECT_EQ(with_path(sent, "/file/bundle.zip").size(), 1u);
    EXPECT_EQ(launcher.runs().size(), 1u);
    EXPECT_EQ(read_text(api.folder() / "vrk.zip"), bundle);
    EXPECT_EQ(read_text(api.folder() / "vrk.pem"), "new key");
}

// ---- the log upload ---------------------------------------------------------------------

std::string today() {
    // Uses local time, and the reentrant localtime_r fills a caller-owned struct. The text takes
    // 10 characters and a terminator, which fits in the 16 bytes; strftime leaves the buffer
    // unspecified when it does not fit.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// The entries of an archive's bytes: [name, method, data] each.
json entries_of(const std::string& bytes) {
    // zip_entries reads from a path, so the bytes go through a file first. The method is kept in
    // the result so that a test can tell stored data (0) from compressed.
    vrk::test::TempDir scratch;
    write_text(scratch / "a.zip", bytes);
    json out = json::array();
    for (const auto& e : vrk::test::zip_entries(scratch / "a.zip")) out.push_back({e["name"], e["method"], e["data"]});
    return out;
}

// The parameter chooses the DS transport: true adds --enable.curl, false keeps the built-in HTTP
// client.
class LogPush : public ::testing::TestWithParam<bool> {};

TEST_P(LogPush, UploadsTheArchiveOfTheLogFilesOnlyWhenTheLogServiceIsUp) {
    DsStandIn ds;
    Launcher launcher;
    // The long cycle matters here: the test counts requests exactly, and a periodic run would add
    // its own.
    ApiOptions options = online(ds, launcher, "3600");
    if (GetParam()) options.args.push_back("--enable.curl");
    options.files["a.log"] = "the card-access service's log\n";
    ApiInstance api(options);
    ASSERT_GT(api.port(), 0) << api.output();
    const fs::path folder = api.folder();
    fs::create_directories(folder / "logs");
    // Today's own log, in logs/, must stay out of the archive; the entries checked below hold
    // a.log alone.
    write_text(folder / "logs" / ("vrk-api.log." + today()), "vrk-api's own log\n");
    // The device id is taken from a start-up request, so this has to happen before
    // forget_requests(). The header name's case differs between the two transports.
    const std::string agent = vrk::test::header_of(with_path(ds.requests(), "/v3_5/tokens/registration").at(0),
                                                   GetParam() ? "user-agent" : "User-Agent");
    ASSERT_TRUE(std::regex_match(agent, std::regex(R"(vrk-api/3\.7\.9 \([0-9a-f]{64}\))"))) << agent;
    // "vrk-api/3.7.9 (" is 15 characters long, so the 64 hex digits start at index 15. The pattern
    // check above guarantees that they are there.
    const std::string upload = "/logs/v3_5/devices/" + agent.substr(15, 64) + "/upload";

    ds.forget_requests();
    auto pushed = api.get("/logs/push", {.marker = false});
    EXPECT_EQ(pushed.status, 202);
    EXPECT_EQ(pushed.body, "");
    auto sent = ds.requests();
    ASSERT_EQ(sent.size(), 2u) << api.output();
    EXPECT_EQ(sent[0]["method"].get<std::string>() + " " + sent[0]["path"].get<std::string>(),
              std::string("GET ") + kLogStatus);
    EXPECT_EQ(sent[1]["method"].get<std::string>() + " " + sent[1]["path"].get<std::string>(), "PUT " + upload);
    const std::string archive = read_text(folder / "vrk-logs.zip");
    // A failed decode yields an empty optional, which is unequal to the archive, so bad base64
    // fails this comparison too.
    EXPECT_EQ(vrk::base64::decode(json::parse(sent[1]["body"].get<std::string>())["bytes"].get<std::string>()),
              archive);
    EXPECT_EQ(entries_of(archive), json::array({json::array({"a.log", 0, "the card-access service's log\n"})}));
    EXPECT_TRUE(api.logged("Log files pushed with success to the Distribution Server"));

    // Two pushes at once: one after the other, each upload whole.
    ds.forget_requests();
    // Holding each upload for half a second makes the two pushes overlap unless vrk-api runs them
    // in turn. Interleaved pushes would show as GET, GET, PUT, PUT.
    ds.script({{upload, {{"delay", 0.5}}}});
    std::vector<std::thread> clients;
    // Each thread writes its own element and the values are read after the joins, so no lock is
    // needed.
    long statuses[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
        clients.emplace_back([&, i] { statuses[i] = api.get("/logs/push", {.marker = false}).status; });
    for (auto& t : clients) t.join();
    EXPECT_EQ(statuses[0], 202);
    EXPECT_EQ(statuses[1], 202);
    sent = ds.requests();
    ASSERT_EQ(sent.size(), 4u);
    std::vector<std::string> order;
    for (const auto& r : sent) order.push_back(r["method"]);
    EXPECT_EQ(order, (std::vector<std::string>{"GET", "PUT", "GET", "PUT"}));
    // Both pushes go through the same vrk-logs.zip. Opening each uploaded copy shows that neither
    // was sent while the other was rewriting the file.
    for (const auto& put : with_path(sent, upload)) {
        const auto bytes = vrk::base64::decode(json::parse(put["body"].get<std::string>())["bytes"].get<std::string>());
        ASSERT_TRUE(bytes);
        EXPECT_EQ(entries_of(*bytes).size(), 1u);
    }

    // A status answer without "upTime": no upload.
    ds.forget_requests();
    ds.script({{kLogStatus,
                {{"body", R"({"name":"n","version":"1","systemTime":"t","hostName":"h","buildTime":"b"})"}}}});
    // Still 202: the status does not tell the caller whether anything was uploaded, so the log
    // line and the missing PUT carry the proof.
    EXPECT_EQ(api.get("/logs/push", {.marker = false}).status, 202);
    EXPECT_TRUE(api.logged("push_logs::DS Logging Service NOT available"));
    EXPECT_TRUE(with_path(ds.requests(), upload).empty());

    // No log file: an empty archive and no request at all.
    ds.forget_requests();
    // With a.log gone, today's own log is the one left, and it does not count.
    fs::remove(folder / "a.log");
    EXPECT_EQ(api.get("/logs/push", {.marker = false}).status, 202);
    EXPECT_TRUE(api.logged("No zip reference found or created (prep send vrk-logs.zip to DS)"));
    // Zero bytes, not a zip without members, which would still hold a 22 byte end record. The
    // status request is not made either.
    EXPECT_EQ(fs::file_size(folder / "vrk-logs.zip"), 0u);
    EXPECT_TRUE(ds.requests().empty());
}

// The generated names replace the default index in the test's name, and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothTransports, LogPush, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("curl") : std::string("http"); });

}  // namespace
