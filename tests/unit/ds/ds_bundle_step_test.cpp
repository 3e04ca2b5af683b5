// The certificate bundle step of a full synchronisation against the DS
// stand-in: the first pass that records the installed bundle, the comparison
// with the announced digest, a checked installation with the launcher's
// restart, the failures that change nothing, and two updates meeting one new
// bundle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ds/ds_standin.hpp"
#include "ds/ds_sync.hpp"
#include "ds/zip_maker.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vrk::ds;
using nlohmann::json;
using vrk::VRKError;
using vrk::test::listing;
using vrk::test::make_zip;
using vrk::test::read_text;
using vrk::test::sha256_of;
using vrk::test::write_text;
namespace fs = std::filesystem;

std::string record_of(const std::string& digest) { return R"({"digest":")" + digest + R"("})"; }

// The launcher starts the step asked for.
struct Restarts {
    // Guards calls, because the restart callback runs on whichever thread drives the step, and the
    // last test drives two at once.
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;  // folder, program, environment

    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

class BundleStep : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", ds_.ca().c_str(), 1);
        settings_.user_folder = user_.path();
        launcher_.program = "vrk-launch";
        launcher_.environment = "acc";
        launcher_.launcher_folder = user_ / "launcher";
        // Stands in for starting a process: the call is written down, so a test can count restarts
        // and compare their arguments.
        launcher_.restart = [this](const fs::path& folder, const std::string& program, const std::string& env) {
            std::lock_guard lock(restarts_.mutex);
            restarts_.calls.push_back({folder.string(), program, env});
        };
        // Three kinds of member: a stored file, a folder entry (a name ending in a slash, without
        // data) and a deflated file (method 8) inside that folder.
        make_zip(bundle_, json::array({{{"name", "vrk.pem"}, {"data", "new key and certificate"}},
                                       {{"name", "certs/"}},
                                       {{"name", "certs/ca.cer"}, {"data", "new ca"}, {"method", 8}}}));
        // The archive is read back so that the bytes served, the digest announced and the content
        // expected in vrk.zip all come from one file.
        bundle_bytes_ = read_text(bundle_);
        bundle_digest_ = sha256_of(bundle_bytes_);
        ds_.serve_file("bundle.zip", bundle_bytes_);
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // Runs one step to its end on the calling thread. An empty optional is a field the DS left out
    // of its answer. Success does not mean that a bundle was installed: a refused download or a
    // failed unpacking also returns success, so tests must look at the folder and the log too.
    vrk::Result<void> step(std::optional<std::string> digest, std::optional<std::string> uri) {
        DsSyncAllResponse answer;
        answer.ssl_config = SSLDigestResponse{std::move(digest), std::move(uri)};
        return vrk::test::run_awaitable(ds_sync_ssl_helper(answer, settings_, launcher_));
    }

    // An installed bundle whose digest is recorded.
    void installed() {
        // Plain text will do as the installed bundle, since the step hashes this file and does not
        // unpack it. The record below holds the digest of exactly this text; the two must change
        // together.
        write_text(user_ / "vrk.zip", "installed bundle");
        write_text(user_ / "vrk.pem", "installed key");
        write_text(user_ / "ds-ssl.json", record_of(sha256_of("installed bundle")));
    }
    void expect_installed_unchanged(const std::string& what) {
        EXPECT_EQ(read_text(user_ / "vrk.zip"), "installed bundle") << what;
        EXPECT_EQ(read_text(user_ / "vrk.pem"), "installed key") << what;
        EXPECT_EQ(read_text(user_ / "ds-ssl.json"), record_of(sha256_of("installed bundle"))) << what;
        // The full listing also catches leftovers such as a partial download, an unpacking folder
        // or a vrk-bck.zip that should not have been made.
        EXPECT_EQ(listing(user_.path()), (std::set<std::string>{"vrk.zip", "vrk.pem", "ds-ssl.json"})) << what;
        // Restarts add up over a whole test, so this helper fits only tests in which no restart
        // has happened yet.
        EXPECT_EQ(restarts_.count(), 0u) << what;
    }

    vrk::test::DsStandIn ds_;
    vrk::test::TempDir user_;
    vrk::test::TempDir scratch_;
    // Initialised from scratch_, so it must stay declared after it. The archive lies outside user_
    // to keep it out of the folder listings.
    fs::path bundle_ = scratch_ / "bundle.zip";
    std::string bundle_bytes_;
    std::string bundle_digest_;
    DsSettings settings_;
    LauncherState launcher_;
    Restarts restarts_;
};

TEST_F(BundleStep, TheFirstPassRecordsTheInstalledBundleAndDownloadsNothing) {
    write_text(user_ / "vrk.zip", "installed bundle");
    // An older backup is put in place to show that recording overwrites it.
    write_text(user_ / "vrk-bck.zip", "an older backup");
    vrk::test::LogCapture log("vrk_api=debug");
    // The announced digest differs from the installed bundle's, and still nothing is fetched:
    // without a record the step does not get as far as comparing.
    ASSERT_TRUE(step(bundle_digest_, ds_.file_url("bundle.zip")));
    const std::string digest = sha256_of("installed bundle");
    EXPECT_EQ(read_text(user_ / "ds-ssl.json"), record_of(digest));
    // 11 characters before the digest, 64 hex digits and 2 after it make 77, so there is no
    // trailing newline.
    EXPECT_EQ(fs::file_size(user_ / "ds-ssl.json"), 77u);
    EXPECT_EQ(read_text(user_ / "vrk-bck.zip"), "installed bundle");
    EXPECT_EQ(read_text(user_ / "vrk.zip"), "installed bundle");
    EXPECT_TRUE(ds_.requests().empty());
    EXPECT_EQ(restarts_.count(), 0u);
    EXPECT_NE(log.text().find("=> SSL hash has been persisted to ds-ssl.json"), std::string::npos);

    // Without "vrk.zip": every run fails the step and records nothing.
    fs::remove(user_ / "vrk.zip");
    fs::remove(user_ / "ds-ssl.json");
    // Two runs, because a failure that left a record behind would turn the second run into a
    // comparison and hide the error.
    for (int run = 0; run < 2; ++run) {
        const auto failed = step(bundle_digest_, ds_.file_url("bundle.zip"));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), VRKError::ConfigurationError);
        EXPECT_FALSE(fs::exists(user_ / "ds-ssl.json"));
    }
    EXPECT_NE(log.text().find("Could not calculate the file digest from the vrk.zip"), std::string::npos);
    EXPECT_TRUE(ds_.requests().empty());
}

TEST_F(BundleStep, ARecordedBundleIsReplacedOnlyForAnotherDigestWithAnAddress) {
    installed();
    const std::string recorded = sha256_of("installed bundle");
    std::string upper = recorded;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        const char* what;
        std::optional<std::string> digest, uri;
        const char* logged;
        std::size_t requests;
    } cases[] = {
        {"same digest", recorded, ds_.file_url("bundle.zip"),
         "==> No update needed of SSL: DS[", 0},
        {"no digest", std::nullopt, ds_.file_url("bundle.zip"), "[DS] ==> [SSLDigestResponse]", 0},
        {"no address", bundle_digest_, std::nullopt,
         "No URI is provided from the DS for the SSL download: SSLDigestResponse", 0},
        {"the recorded digest in upper case names no bundle", upper, ds_.file_url("bundle.zip"),
         "DS SSL config could not be downloaded, the local device is not in sync for the SSL configuration: ", 1},
        {"404", bundle_digest_, ds_.file_url("missing.zip"), "DS SSL config could not be downloaded", 1},
        {"http", bundle_digest_, "http://" + ds_.address() + "/file/bundle.zip", "DS SSL config could not be downloaded",
         0},
        {"another digest", std::string(64, 'f'), ds_.file_url("bundle.zip"), "DS SSL config could not be downloaded",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ds_.forget_requests();
        vrk::test::LogCapture log("vrk_api=debug");
        // Every row succeeds, even where the download is refused; the refusal shows only in the
        // log.
        ASSERT_TRUE(step(c.digest, c.uri));
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_EQ(ds_.requests().size(), c.requests);
        // Since each row has to leave the folder untouched, the next one starts from the same
        // state without calling installed() again.
        expect_installed_unchanged(c.what);
    }

    // A record that does not read: success, and never an update.
    write_text(user_ / "ds-ssl.json", "not a record");
    ds_.forget_requests();
    // The file exists, so the step does not treat this as a first pass, yet it yields no digest to
    // compare. The unreadable record is left as it is rather than rewritten.
    ASSERT_TRUE(step(bundle_digest_, ds_.file_url("bundle.zip")));
    EXPECT_TRUE(ds_.requests().empty());
    EXPECT_EQ(read_text(user_ / "ds-ssl.json"), "not a record");
}

TEST_F(BundleStep, ABundleThatDoesNotUnpackChangesNothing) {
    // In the first case the readable vrk.pem comes before the encrypted member, so unpacking
    // straight into the user folder would already have replaced the installed key when the failure
    // came.
    const struct {
        const char* what;
        json members;
    } cases[] = {
        {"encrypted member", json::array({{{"name", "vrk.pem"}, {"data", "new"}},
                                          {{"name", "vrk.cer"}, {"data", "new"}, {"encrypted", true}}})},
        {"unknown method", json::array({{{"name", "vrk.pem"}, {"data", "new"}, {"method", 14}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installed();
        make_zip(scratch_ / "bad.zip", c.members);
        const std::string bytes = read_text(scratch_ / "bad.zip");
        ds_.serve_file("bad.zip", bytes);
        vrk::test::LogCapture log("vrk_api=debug");
        // The digest is that of the bad archive itself, so the download check passes and the
        // failure comes from the unpacking.
        ASSERT_TRUE(step(sha256_of(bytes), ds_.file_url("bad.zip")));
        EXPECT_NE(log.text().find("DS SSL config could not be installed, the local device is not in sync for the SSL "
                                  "configuration: SSLDigestResponse"),
                  std::string::npos);
        expect_installed_unchanged(c.what);
    }
    // Not a zip at all, with its digest: the same.
    installed();
    ds_.serve_file("page.html", "<html>not found</html>");
    ASSERT_TRUE(step(sha256_of("<html>not found</html>"), ds_.file_url("page.html")));
    expect_installed_unchanged("not a zip");
}

TEST_F(BundleStep, ACheckedBundleIsInstalledTheLauncherStartedAndTheNextRunRecordsIt) {
    installed();
    vrk::test::LogCapture log("vrk_api=debug");
    ASSERT_TRUE(step(bundle_digest_, ds_.file_url("bundle.zip")));
    EXPECT_EQ(read_text(user_ / "vrk.zip"), bundle_bytes_);
    EXPECT_EQ(read_text(user_ / "vrk.pem"), "new key and certificate");
    EXPECT_EQ(read_text(user_ / "certs" / "ca.cer"), "new ca");
    // Installing removes the old record, which no longer describes vrk.zip. The listing below also
    // shows that no backup is made at this point; that happens when the new bundle is recorded.
    EXPECT_FALSE(fs::exists(user_ / "ds-ssl.json"));
    EXPECT_EQ(listing(user_.path()), (std::set<std::string>{"vrk.zip", "vrk.pem", "certs", "certs/ca.cer"}));
    ASSERT_EQ(restarts_.count(), 1u);
    EXPECT_EQ(restarts_.calls[0], (std::vector<std::string>{(user_ / "launcher").string(), "vrk-launch", "acc"}));
    for (const char* line : {"==> Triggering an update for a new SSL certificate: DS[", "Restarting with new launcher"})
        EXPECT_NE(log.text().find(line), std::string::npos) << line;

    // The next run records the new bundle's digest, and then it is current.
    ds_.forget_requests();
    // This run takes the first-pass path, writing record and backup; the one after it finds equal
    // digests. Neither sends a request or restarts the launcher.
    ASSERT_TRUE(step(bundle_digest_, ds_.file_url("bundle.zip")));
    EXPECT_EQ(read_text(user_ / "ds-ssl.json"), record_of(bundle_digest_));
    EXPECT_EQ(read_text(user_ / "vrk-bck.zip"), bundle_bytes_);
    ASSERT_TRUE(step(bundle_digest_, ds_.file_url("bundle.zip")));
    EXPECT_TRUE(ds_.requests().empty());
    EXPECT_EQ(restarts_.count(), 1u);

    // Without a launcher folder the bundle is installed and nothing restarts.
    installed();
    // The count stays at 1 from the first installation: the missing folder is logged as an error,
    // but the step still succeeds and the bundle stays installed.
    launcher_.launcher_folder.reset();
    ASSERT_TRUE(step(bundle_digest_, ds_.file_url("bundle.zip")));
    EXPECT_EQ(read_text(user_ / "vrk.zip"), bundle_bytes_);
    EXPECT_EQ(restarts_.count(), 1u);
    EXPECT_NE(log.text().find("Error in Launcher configuration used - check launcher root_path or binary name"),
              std::string::npos);
}

TEST_F(BundleStep, TwoUpdatesMeetingOneNewBundleInstallItOnce) {
    installed();
    // The slowed answer keeps the first download open long enough for the second update to arrive
    // while it is running.
    ds_.script({{"/file/bundle.zip", {{"delay", 0.3}}}});
    // Two event loops, as the DS cycle's and a server worker's.
    std::vector<std::thread> loops;
    // Each thread writes its own element and the array is read after both joins, so it needs no
    // lock.
    int ok[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        loops.emplace_back([this, i, &ok] {
            DsSyncAllResponse answer;
            answer.ssl_config = SSLDigestResponse{bundle_digest_, ds_.file_url("bundle.zip")};
            ok[i] = vrk::test::run_awaitable(ds_sync_ssl_helper(answer, settings_, launcher_)) ? 1 : 0;
        });
    }
    for (auto& t : loops) t.join();
    EXPECT_EQ(ok[0] + ok[1], 2);
    EXPECT_EQ(restarts_.count(), 1u);
    std::size_t downloads = 0;
    for (const auto& r : ds_.requests()) downloads += r["path"] == "/file/bundle.zip" ? 1 : 0;
    // One download and one restart show that the updates did not overlap: had both compared
    // against the old record, there would be two of each.
    EXPECT_EQ(downloads, 1u);
    EXPECT_EQ(read_text(user_ / "vrk.zip"), bundle_bytes_);
    // The later one found no record and recorded the new bundle.
    EXPECT_EQ(read_text(user_ / "ds-ssl.json"), record_of(bundle_digest_));
}

}  // namespace
