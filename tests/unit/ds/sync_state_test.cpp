// The reset after a synchronisation and the removal of "ds-txs.json".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ds/ds_utils.hpp"
#include "security/device_keys.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vrk::ds;
using vrk::VRKError;
namespace fs = std::filesystem;

// Checks how counts that were sent leave the stored record, and how the store file is reset and
// deleted. The first test calls subtract_sent on records in memory; the others run on a temporary
// directory with real device keys, where a reset reads the file, takes off what was sent and
// writes the rest back with the current certificate. The caller has to pass the record exactly as
// it was read for sending, because that is what gets subtracted. The last test runs this cycle
// against counts made at the same time.
const auto kRead = DsUseCase::READ;
const auto kSign = DsUseCase::SIGN;

// The date is fixed and label and tag have defaults, so two entries built with the same module,
// use case and counter compare equal.
DeviceTransactions tx(std::string module, DsUseCase use_case, std::optional<std::uint64_t> counter,
                      std::string label = "o", std::string tag = "t") {
    return DeviceTransactions{std::move(label), counter, std::move(module), use_case, "2026-12-17", std::move(tag)};
}

// An empty argument leaves the list absent instead of present and empty. The two are different
// states of the optional, and the expectations below tell them apart.
SyncRequest with(std::vector<std::string> agents, std::vector<DeviceTransactions> txs) {
    SyncRequest record = new_sync_request("C");
    if (!agents.empty()) record.user_agents = UserAgents{std::move(agents)};
    if (!txs.empty()) record.txs = std::move(txs);
    return record;
}

TEST(SubtractSent, RemovesExactlyWhatWasSent) {
    const struct {
        const char* name;
        SyncRequest stored, sent;
        std::optional<std::vector<std::string>> agents_left;
        std::optional<std::vector<DeviceTransactions>> txs_left;
    } cases[] = {
        {"nothing counted meanwhile", with({"a", "b"}, {tx("beid", kRead, 3), tx("beid", kSign, 1)}),
         with({"a", "b"}, {tx("beid", kRead, 3), tx("beid", kSign, 1)}), std::nullopt, std::nullopt},
        {"counts made meanwhile stay", with({"a", "b", "c"}, {tx("beid", kRead, 5), tx("beid", kSign, 1), tx("x", kRead, 2)}),
         with({"a"}, {tx("beid", kRead, 3), tx("beid", kSign, 1)}), std::vector<std::string>{"b", "c"},
         std::vector<DeviceTransactions>{tx("beid", kRead, 2), tx("x", kRead, 2)}},
        {"label and tag take part in the match", with({}, {tx("m", kRead, 2, "o1"), tx("m", kRead, 4, "o2", "t2")}),
         with({}, {tx("m", kRead, 2, "o2", "t2")}), std::nullopt,
         std::vector<DeviceTransactions>{tx("m", kRead, 2, "o1"), tx("m", kRead, 2, "o2", "t2")}},
        {"never below zero", with({}, {tx("m", kRead, 1)}), with({}, {tx("m", kRead, 9)}), std::nullopt, std::nullopt},
        {"an entry without counter, sent, is gone", with({}, {DeviceTransactions{}}), with({}, {DeviceTransactions{}}),
         std::nullopt, std::nullopt},
        {"nothing sent keeps everything", with({"a"}, {tx("m", kRead, 1)}), with({}, {}),
         std::vector<std::string>{"a"}, std::vector<DeviceTransactions>{tx("m", kRead, 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // subtract_sent changes its first argument in place, and the cases are const, so it works
        // on a copy.
        SyncRequest stored = c.stored;
        // In the second case READ on "beid" goes from 5 to 5 - 3 = 2, SIGN goes from 1 to 0 and
        // its entry disappears, and "x" was not sent and keeps its 2. A sent count of 9 against a
        // stored 1 removes the entry instead of wrapping the unsigned counter round.
        subtract_sent(stored, c.sent);
        if (c.agents_left) {
            ASSERT_TRUE(stored.user_agents);
            EXPECT_EQ(stored.user_agents->items, *c.agents_left);
        } else {
            // A list that has lost its last item has to become absent, not stay as an empty one.
            EXPECT_FALSE(stored.user_agents);
        }
        EXPECT_EQ(stored.txs, c.txs_left);
    }
}

class SyncState : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so the bodies can rely on
    // the key files being there.
    void SetUp() override { ASSERT_TRUE(vrk::security::init_device_keys(dir_.path())); }
    fs::path file() const { return dir_ / "ds-txs.json"; }
    // Dereferences the result unchecked, so it may be called only while the certificate file is in
    // place.
    std::string certificate() const { return *vrk::security::get_device_x509_cert(dir_.path()); }
    vrk::test::TempDir dir_;
};

TEST_F(SyncState, ResetKeepsIdentityAndTakesTheCurrentCertificate) {
    SyncRequest stored = with({"a", "late"}, {tx("beid", kRead, 4)});
    stored.id = "ID";
    stored.ctx_user = "someone";
    stored.certificate = "OLD";
    stored.dns_rebind_issue = false;
    ASSERT_TRUE(write_ds_sync_request_json_to_file(dir_.path(), stored));
    SyncRequest sent = stored;
    // "late" is left out of what was sent, as if that agent had arrived after the read. It must
    // survive the reset, while 4 - 4 = 0 makes the transactions vanish from the expected text.
    sent.user_agents = UserAgents{{"a"}};
    sent.txs = std::vector<DeviceTransactions>{tx("beid", kRead, 4)};

    ASSERT_TRUE(reset_ds_sync_request(dir_.path(), sent));
    std::string expected = R"({"id":"ID","vrkVersion":"3.7.9","ctxUser":"someone","certificate":)";
    // Adds the quotes and any escapes, so the certificate is compared in the same form as the
    // writer gives it.
    vrk::json::append_string(expected, certificate());
    expected += R"(,"status":"ACTIVE","deviceType":"DEVICE","userAgents":["late"],"dnsRebindIssue":false})";
    EXPECT_EQ(vrk::test::read_text(file()), expected);
}

TEST_F(SyncState, ResetRecoversAnUnreadableFile) {
    vrk::test::write_text(file(), "not json");
    // Nothing can be subtracted from a file that does not parse, so the reset replaces it with a
    // new record and still succeeds.
    ASSERT_TRUE(reset_ds_sync_request(dir_.path(), with({"a"}, {})));
    const auto record = read_sync_request(vrk::test::read_text(file()));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->certificate, certificate());
    EXPECT_FALSE(record->txs);
}

TEST_F(SyncState, ResetWithoutCertificateKeepsTheCounters) {
    const SyncRequest stored = with({"a"}, {tx("beid", kRead, 4)});
    ASSERT_TRUE(write_ds_sync_request_json_to_file(dir_.path(), stored));
    const std::string before = vrk::test::read_text(file());
    // Without the certificate the new record cannot be completed. The reset has to fail before it
    // touches the file, or the counters would be lost.
    fs::remove(dir_ / "device_x509_der.pub");
    const auto reset = reset_ds_sync_request(dir_.path(), stored);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), VRKError::CertificateNotFoundError);
    EXPECT_EQ(vrk::test::read_text(file()), before);

    // Now both the file and the certificate are unusable. Recovery fails too, with a different
    // error from the one above, and the broken file stays as it is.
    vrk::test::write_text(file(), "{");
    vrk::test::LogCapture capture;
    const auto recovery = reset_ds_sync_request(dir_.path(), stored);
    ASSERT_FALSE(recovery);
    EXPECT_EQ(recovery.error(), VRKError::FileNotFoundException);
    EXPECT_EQ(vrk::test::read_text(file()), "{");
    EXPECT_NE(capture.text().find("DS Transaction file not found, recovery by creating new ds-txs.json file failed: \"" +
                                  dir_.path().string() + "\""),
              std::string::npos)
        << capture.text();
}

TEST_F(SyncState, DeleteIsQuietAndRepeatable) {
    ASSERT_TRUE(read_ds_sync_request_to_object(dir_.path()));
    ASSERT_TRUE(is_registered(dir_.path()));
    // The capture starts after the file was created, because creating it logs a line with its
    // path, which would match the search for "ds-txs" below.
    vrk::test::LogCapture capture;
    delete_ds_txs(dir_.path());
    EXPECT_FALSE(is_registered(dir_.path()));
    // The file is already gone here; a second removal must neither fail nor log.
    delete_ds_txs(dir_.path());
    EXPECT_FALSE(is_registered(dir_.path()));
    EXPECT_EQ(capture.text().find("ds-txs"), std::string::npos) << capture.text();
}

TEST_F(SyncState, CountsRacingResetsAreNeverLost) {
    // Creates the file first, so that the counts and resets below start from an existing store.
    ASSERT_TRUE(read_ds_sync_request_to_object(dir_.path()));
    constexpr int kCounts = 64;
    boost::asio::thread_pool loops(8);
    std::atomic<int> counted{0};
    for (int i = 0; i < kCounts; ++i) {
        boost::asio::co_spawn(loops, update_counters(dir_.path(), "agent", kRead, "beid", "o", "t"),
                              [&](std::exception_ptr e, vrk::Result<void> r) {
                                  if (!e && r) ++counted;
                              });
    }
    // Meanwhile, synchronisations: each sends what it read and resets it.
    std::uint64_t sent_total = 0;
    for (int i = 0; i < 16; ++i) {
        const auto read = read_ds_sync_request_to_object(dir_.path());
        ASSERT_TRUE(read) << read.error();
        // The counts share one key, so there is at most one entry and front() holds the whole sum.
        // The list is absent when no count has arrived since the last reset.
        if (read->txs) sent_total += read->txs->front().counter.value_or(0);
        // Subtracts just what was read. If the read gave 5 and two more counts came in before this
        // call, 2 must remain for the next round.
        ASSERT_TRUE(reset_ds_sync_request(dir_.path(), *read));
        std::this_thread::yield();
    }
    // Waits until the counts and their handlers have finished; before that, neither the tally nor
    // the file is final.
    loops.join();
    EXPECT_EQ(counted.load(), kCounts);
    const auto last = read_ds_sync_request_to_object(dir_.path());
    ASSERT_TRUE(last);
    const std::uint64_t left = last->txs ? last->txs->front().counter.value_or(0) : 0;
    // Each count must end up either in one of the sent records or in the file. A smaller sum means
    // an update was overwritten, a larger one that something was sent twice.
    EXPECT_EQ(sent_total + left, std::uint64_t{kCounts});
}

}  // namespace
