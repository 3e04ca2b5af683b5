// The usage counters and the store of "ds-txs.json".
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking_pool.hpp"

#include "ds/ds_utils.hpp"
#include "security/device_keys.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vrk::ds;
using vrk::VRKError;
namespace fs = std::filesystem;

// Covers usage counting from the rules in memory up to the file and its concurrent writers. The
// first tests apply add_count to records and extract agent, origin and tag from request headers.
// The fixtures then run update_counters on a temporary directory with device keys: it reads the
// store, adds the count and writes it back, and the tests read the file again to judge the result.
// The last group splits a SIGN count in two: a stage prepares the new store in a temporary file,
// and a later call takes it into place or, if the store has changed, counts afresh.
DeviceTransactions entry(std::optional<std::string> label, std::optional<std::uint64_t> counter,
                         std::optional<std::string> module, std::optional<DsUseCase> use_case,
                         std::optional<std::string> tag, std::optional<std::string> date = "2026-01-01") {
    return DeviceTransactions{std::move(label), counter, std::move(module), use_case, std::move(date), std::move(tag)};
}

TEST(UsageCounters, CountingRules) {
    const std::string today = "2026-12-17";
    const auto read = DsUseCase::READ;
    const struct {
        const char* name;
        std::vector<DeviceTransactions> before;
        std::string module, origin, tag;
        std::vector<DeviceTransactions> after;
    } cases[] = {
        {"first count", {}, "beid", "o", "t", {entry("o", 1, "beid", read, "t", today)}},
        {"same key again",
         {entry("o", 1, "beid", read, "t")}, "beid", "o", "t", {entry("o", 2, "beid", read, "t", today)}},
        {"other tag: new entry at the end",
         {entry("o", 1, "beid", read, "t")}, "beid", "o", "u",
         {entry("o", 1, "beid", read, "t"), entry("o", 1, "beid", read, "u", today)}},
        {"entry without tag never matches",
         {entry("o", 5, "beid", read, std::nullopt)}, "beid", "o", "t",
         {entry("o", 5, "beid", read, std::nullopt), entry("o", 1, "beid", read, "t", today)}},
        {"matching entry without counter becomes 1",
         {entry("o", std::nullopt, "beid", read, "t")}, "beid", "o", "t", {entry("o", 1, "beid", read, "t", today)}},
        {"module compared exactly",
         {entry("o", 1, "BEID", read, "t")}, "beid", "o", "t",
         {entry("o", 1, "BEID", read, "t"), entry("o", 1, "beid", read, "t", today)}},
        {"only the first match counts",
         {entry("o", 1, "beid", read, "t"), entry("o", 7, "beid", read, "t")}, "beid", "o", "t",
         {entry("o", 2, "beid", read, "t", today), entry("o", 7, "beid", read, "t")}},
        {"empty tag is a key of its own",
         {entry("o", 1, "beid", read, "_untagged_")}, "beid", "o", "",
         {entry("o", 1, "beid", read, "_untagged_"), entry("o", 1, "beid", read, "", today)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRequest record = new_sync_request("C");
        // For the first case the list stays absent, so add_count has to create it.
        if (!c.before.empty()) record.txs = c.before;
        // An entry matches when label, module, use case and tag are all equal. The date is not
        // part of the key: a match moves it to today.
        add_count(record, "agent", read, c.module, c.origin, c.tag, today);
        ASSERT_TRUE(record.txs);
        // The comparison includes dates, so it also shows that entries which were not counted keep
        // their old "2026-01-01".
        EXPECT_EQ(*record.txs, c.after);
        EXPECT_EQ(record.user_agents->items, std::vector<std::string>{"agent"});
    }
}

// Both lists are filled exactly to the bound, so a known key still finds its place while a new one
// has to go to the shared overflow entry. Agent and transaction overflow independently, which is
// why the cases combine them.
TEST(UsageCounters, PastTheBoundNewEntriesAndAgentsAreCountedAsOverflow) {
    const std::string today = "2026-12-17";
    const auto read = DsUseCase::READ;
    SyncRequest full = new_sync_request("C");
    full.txs.emplace();
    full.user_agents.emplace();
    for (std::size_t i = 0; i < kMaxCountedEntries; ++i) {
        full.txs->push_back(entry("o", 1, "beid", read, "t" + std::to_string(i)));
        full.user_agents->items.push_back("agent" + std::to_string(i));
    }
    const std::string overflow(kOverflowTag);
    const struct {
        const char* name;
        std::string agent, tag;
        bool overflows;
        std::string counted_tag, kept_agent;
    } cases[] = {
        {"known agent and entry", "agent0", "t0", false, "t0", "agent0"},
        {"new tag", "agent1", "fresh", true, overflow, "agent1"},
        {"new agent", "stranger", "t1", true, "t1", overflow},
        {"both new", "stranger", "fresh", true, overflow, overflow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncRequest record = full;
        // The return value tells the caller that at least one of the two lists overflowed; a new
        // agent is enough, even if its transaction entry is known.
        EXPECT_EQ(add_count(record, c.agent, read, "beid", "o", c.tag, today), c.overflows);
        // One place above the bound is for the overflow entry itself. With 1000 entries stored, a
        // fresh tag makes 1001, and later ones must not add more.
        EXPECT_LE(record.txs->size(), kMaxCountedEntries + 1);
        EXPECT_LE(record.user_agents->items.size(), kMaxCountedEntries + 1);
        // The prepared entries carry the default date "2026-01-01", so the only one dated today is
        // the entry that was just counted.
        const auto counted = std::find_if(record.txs->begin(), record.txs->end(),
                                          [](const DeviceTransactions& tx) { return tx.tx_date == "2026-12-17"; });
        ASSERT_NE(counted, record.txs->end());
        EXPECT_EQ(counted->tag, c.counted_tag);
        EXPECT_NE(std::find(record.user_agents->items.begin(), record.user_agents->items.end(), c.kept_agent),
                  record.user_agents->items.end());
        // A second stranger shares the overflow entry.
        add_count(record, "other stranger", read, "beid", "o", "other fresh", today);
        // In the "both new" case this second call found the overflow entries already there and had
        // to reuse them. In the first case it was the one that created them.
        EXPECT_LE(record.txs->size(), kMaxCountedEntries + 1);
        EXPECT_LE(record.user_agents->items.size(), kMaxCountedEntries + 1);
    }
}

// Header names match without regard to case, and the first of two equal names wins. A value with a
// non-ASCII byte or a DEL character is replaced by the default, while a tab is accepted. A billing
// tag that is present but empty stays empty and so differs from a missing one, and its spaces are
// not trimmed.
TEST(UsageCounters, HeaderValues) {
    const struct {
        std::vector<vrk::http::Header> headers;
        std::string agent, origin, tag;
    } cases[] = {
        {{}, "unknown_user_request", "unknown_origin", "_untagged_"},
        {{{"user-agent", "Mozilla/5.0\t(X11)"}, {"ORIGIN", "https://a.example"}, {"X-VRK-Billing-Tag", ""}},
         "Mozilla/5.0\t(X11)", "https://a.example", ""},
        {{{"User-Agent", "caf\xC3\xA9"}, {"Origin", "a\x7F"}, {"x-vrk-billing-tag", " t "}},
         "unknown_user_request", "unknown_origin", " t "},
        {{{"Origin", "first"}, {"Origin", "second"}}, "unknown_user_request", "first", "_untagged_"},
    };
    for (const auto& c : cases) {
        vrk::http::Request request;
        request.headers.items = c.headers;
        EXPECT_EQ(get_http_req_user_agent(request), c.agent);
        EXPECT_EQ(get_http_req_origin(request), c.origin);
        EXPECT_EQ(get_http_req_vrk_billing_tag(request), c.tag);
    }
}

// In early March Brussels is one hour ahead of UTC, so 23:30 becomes 00:30 on the next day; a day
// taken from UTC would give "2026-03-06". tzset makes the C library take up the changed variable,
// and it runs again at the end so that the zone does not leak into other tests.
TEST(UsageCounters, LocalDayFollowsTheTimeZone) {
    const char* saved = std::getenv("TZ");
    ::setenv("TZ", "Europe/Brussels", 1);
    ::tzset();
    // 2026-03-06T23:30:00Z is already 7 March in Brussels.
    EXPECT_EQ(local_day(1772839800), "2026-03-07");
    if (saved) ::setenv("TZ", saved, 1); else ::unsetenv("TZ");
    ::tzset();
}

class CounterStore : public ::testing::Test {
protected:
    // The store needs the device certificate for its record, so the keys must exist before the
    // first count.
    void SetUp() override { ASSERT_TRUE(vrk::security::init_device_keys(dir_.path())); }
    fs::path file() const { return dir_ / "ds-txs.json"; }
    // Runs one READ count to its end and returns its result. Agent, module and tag are fixed, so
    // calls with the same origin add to the same entry and another origin opens a new one.
    vrk::Result<void> count(std::string origin = "https://a.example") {
        return vrk::test::run_awaitable(
            update_counters(dir_.path(), "agent", DsUseCase::READ, "beid", std::move(origin), "tag"));
    }
    vrk::test::TempDir dir_;
};

TEST_F(CounterStore, MissingFileIsCreatedByTheFirstCount) {
    vrk::test::LogCapture capture;
    ASSERT_FALSE(is_registered(dir_.path()));
    ASSERT_TRUE(count());
    EXPECT_TRUE(is_registered(dir_.path()));
    // Parses the file directly instead of going through the store's own read, which would create a
    // missing file and hide that the count had not written one.
    const auto record = read_sync_request(vrk::test::read_text(file()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->certificate, *vrk::security::get_device_x509_cert(dir_.path()));
    ASSERT_TRUE(record->txs);
    ASSERT_EQ(record->txs->size(), 1u);
    EXPECT_EQ(record->txs->front().counter, 1u);
    EXPECT_EQ(record->txs->front().tx_date, local_day(std::time(nullptr)));
    const std::string log = capture.text();
    EXPECT_NE(log.find("DS Transaction file does not exist, creating new one: \"" + file().string() + "\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DS sync file created"), std::string::npos);
}

TEST_F(CounterStore, UnreadableFileIsLeftAlone) {
    vrk::test::write_text(file(), "x");
    vrk::test::LogCapture capture;
    // The count reports success although nothing was counted: a store that does not parse must not
    // fail the operation being counted. The error shows only in the log, and the content stays for
    // someone to look at.
    EXPECT_TRUE(count());
    EXPECT_EQ(vrk::test::read_text(file()), "x");
    EXPECT_NE(capture.text().find("ERROR update_counters: vrk_api::ds::ds_utils: DS Transaction file not found: \"" +
                                  dir_.path().string() + "\""),
              std::string::npos)
        << capture.text();
}

TEST_F(CounterStore, MissingCertificateFailsAndWritesNothing) {
    // The file exists before the certificate goes, so this covers an update of an existing store,
    // which needs the certificate as much as creating one does.
    ASSERT_TRUE(count());
    const std::string before = vrk::test::read_text(file());
    fs::remove(dir_ / "device_x509_der.pub");
    const auto counted = count();
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error(), VRKError::CertificateNotFoundError);
    EXPECT_EQ(vrk::test::read_text(file()), before);
}

TEST_F(CounterStore, NoFileAndNoCertificateFailsTheRead) {
    fs::remove(dir_ / "device_x509_der.pub");
    vrk::test::LogCapture capture;
    // Reading a missing store normally registers the device by creating the file. Without a
    // certificate there is nothing to register with, so the read fails and must not leave a file
    // behind.
    EXPECT_FALSE(read_ds_sync_request_to_object(dir_.path()));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_NE(capture.text().find("Device X509 certificate is missing, not able to register to DS (as DS is activated)"),
              std::string::npos);
}

TEST_F(CounterStore, LongValuesAreCutOnACharacterBoundaryAndTheFileStaysSmall) {
    // One byte followed by two-byte characters puts each character boundary at an odd length. The
    // text has 1 + 200 * 2 = 401 bytes; a cut after 256 would split a character, while 255 = 1 +
    // 127 * 2 ends on a whole one.
    const std::string accents = [] {
        std::string text = "a";
        for (int i = 0; i < 200; ++i) text += "\xC3\xA9";  // "é": 2 bytes
        return text;
    }();
    ASSERT_TRUE(vrk::test::run_awaitable(update_counters(dir_.path(), accents, DsUseCase::READ, "beid", accents, accents)));
    auto record = read_sync_request(vrk::test::read_text(file()));
    ASSERT_TRUE(record);
    // Tag, origin and agent are cut in the same way. Half a character would leave invalid UTF-8 in
    // the file.
    EXPECT_EQ(record->txs->front().tag, accents.substr(0, 255));
    EXPECT_EQ(record->txs->front().label, accents.substr(0, 255));
    EXPECT_EQ(record->user_agents->items, std::vector<std::string>{accents.substr(0, 255)});

    // 300 counts, each with its own 30 KB tag and agent.
    for (int i = 0; i < 300; ++i) {
        // The number comes first so that the values still differ after the cut. With the number at
        // the end they would shrink to the same text and fall into one entry.
        const std::string value = std::to_string(i) + std::string(30 * 1024, 'x');
        ASSERT_TRUE(vrk::test::run_awaitable(
            update_counters(dir_.path(), value, DsUseCase::READ, "beid", "https://a.example", value)));
    }
    // Uncut, the tags and agents alone would take about 300 * 2 * 30 KB, or 18 MB. Every count
    // reads and rewrites the whole file, so its size sets the cost of each one.
    EXPECT_LT(fs::file_size(file()), 1u << 20);
    record = read_sync_request(vrk::test::read_text(file()));
    ASSERT_TRUE(record);
    // The 300 counts here plus the one with the accents.
    EXPECT_EQ(record->txs->size(), 301u);
    for (const auto& tx : *record->txs) EXPECT_LE(tx.tag->size(), kMaxCountedBytes);
}

TEST_F(CounterStore, AFullStoreWarnsOnceAndKeepsCounting) {
    // Builds the full store directly, which saves a thousand counts. It uses the device's own
    // certificate, as the store would.
    SyncRequest full = new_sync_request(*vrk::security::get_device_x509_cert(dir_.path()));
    full.txs.emplace();
    for (std::size_t i = 0; i < kMaxCountedEntries; ++i)
        full.txs->push_back(entry("https://a.example", 1, "beid", DsUseCase::READ, "t" + std::to_string(i)));
    ASSERT_TRUE(write_ds_sync_request_json_to_file(dir_.path(), full));
    vrk::test::LogCapture capture;
    // The new origin matches none of the stored entries. The first count opens the overflow entry
    // and the next two add to it, which gives the 3 expected below.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(count("https://new.example"));
    const auto record = read_sync_request(vrk::test::read_text(file()));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->txs->size(), kMaxCountedEntries + 1);
    // Only the tag is replaced on overflow; origin, module and use case keep their values, so
    // overflow entries can still be told apart by them.
    EXPECT_EQ(record->txs->back(), entry("https://new.example", 3, "beid", DsUseCase::READ, std::string(kOverflowTag),
                                         local_day(std::time(nullptr))));
    const std::string warning = "WARN update_counters: vrk_api::ds::ds_utils: Usage counters hold 1000 entries: new ones are counted "
                                "under the tag \"_overflow_\"";
    const std::string log = capture.text();
    const auto first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching again from just behind the first hit shows that the second and third count did not
    // repeat the warning.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

TEST_F(CounterStore, StaleTemporariesOfTheStoreAreRemoved) {
    const std::vector<std::string> stale = {".ds-txs.json.a1B2c3.tmp", ".ds-txs.json.x.tmp"};
    // Each name misses the pattern in its own way: the temporary of another file, no leading dot,
    // a longer ending, and a plain .tmp file. Cleaning up must not reach beyond the store's own
    // leftovers.
    const std::vector<std::string> kept = {".device.pem.a1B2c3.tmp", "ds-txs.json.a.tmp", ".ds-txs.json.a.tmpx",
                                           "notes.tmp"};
    for (const auto& name : stale) vrk::test::write_text(dir_ / name, "{");
    for (const auto& name : kept) vrk::test::write_text(dir_ / name, "{");
    // This name fits the pattern but is a directory, and the clean-up removes files only.
    fs::create_directory(dir_ / ".ds-txs.json.folder.tmp");
    remove_stale_ds_txs_temporaries(dir_.path());
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_TRUE(fs::exists(dir_ / ".ds-txs.json.folder.tmp"));
}

TEST_F(CounterStore, ConcurrentCountsAllArrive) {
    ASSERT_TRUE(count());  // the file exists: every count below is a read, change and write
    constexpr int kCounts = 50;
    boost::asio::thread_pool loops(8);
    std::atomic<int> ok{0};
    for (int i = 0; i < kCounts; ++i) {
        // The agents rotate through three names while the transaction key stays the same. The
        // counts therefore compete for one entry, and any lost update shows in its counter.
        boost::asio::co_spawn(loops, update_counters(dir_.path(), "agent-" + std::to_string(i % 3), DsUseCase::READ,
                                                     "beid", "https://a.example", "tag"),
                              [&](std::exception_ptr e, vrk::Result<void> r) {
                                  if (!e && r) ++ok;
                              });
    }
    // Every handler has run once join returns, so the tally and the file can be read without
    // further waiting.
    loops.join();
    EXPECT_EQ(ok.load(), kCounts);
    const auto record = read_sync_request(vrk::test::read_text(file()));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->txs->size(), 1u);
    // The 50 counts here plus the one that created the file.
    EXPECT_EQ(record->txs->front().counter, std::uint64_t{kCounts + 1});
    // "agent" from the first count and "agent-0" to "agent-2".
    EXPECT_EQ(record->user_agents->items.size(), 4u);
}

// Counts run on a thread of their own: a blocking pool whose every thread is
// busy (held logins, slow files) does not hold them back, and counts waiting
// for the store's lock do not take the pool's threads.
TEST_F(CounterStore, CountsGoOnWhileEveryBlockingPoolThreadIsBusy) {
    ASSERT_TRUE(count());
    // Shared with the pool's jobs, which may outlive this body.
    struct Hold {
        // Set by the test to let the jobs end; until then each one keeps its thread.
        std::atomic<bool> release{false};
        // Jobs that have started. It equals the pool size once no thread is left free.
        std::atomic<std::size_t> busy{0};
        // Jobs that have finished, so that the test can give the pool back before it ends.
        std::atomic<std::size_t> done{0};
    };
    const auto hold = std::make_shared<Hold>();
    const std::size_t threads = vrk::core::blocking_pool_size();
    // One job per thread: as none returns before the release, each must occupy a thread of its
    // own.
    for (std::size_t i = 0; i < threads; ++i) {
        boost::asio::post(vrk::core::blocking_pool(), [hold] {
            ++hold->busy;
            while (!hold->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++hold->done;
        });
    }
    // Returns when the condition holds or after 15 seconds, without saying which. The caller has
    // to check the state itself afterwards.
    auto wait_for = [](auto condition) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!condition() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    wait_for([&] { return hold->busy.load() == threads; });

    // The count resumes on a loop of its own, so its completion does not depend on a pool thread
    // either.
    boost::asio::io_context loop;
    std::optional<vrk::Result<void>> counted;
    boost::asio::co_spawn(loop, update_counters(dir_.path(), "agent", DsUseCase::READ, "beid", "https://a.example", "tag"),
                          [&](std::exception_ptr e, vrk::Result<void> r) {
                              // Stays empty if the count has not finished, which keeps "never came
                              // back" apart from "came back with an error".
                              if (!e) counted = r;
                          });
    // Returns as soon as the loop has no work left. The limit turns a count that is stuck behind
    // the pool into a failed check instead of a test that hangs.
    loop.run_for(std::chrono::seconds(15));
    // Read before the release: a job that started only afterwards would raise the number and hide
    // that a thread had been free during the count.
    const std::size_t busy = hold->busy.load();
    // The release comes before the assertions. A fatal one returns from the body at once, and the
    // jobs would then hold the shared pool's threads for good.
    hold->release = true;
    wait_for([&] { return hold->done.load() == threads; });

    ASSERT_EQ(busy, threads) << "pool threads busy";
    ASSERT_TRUE(counted) << "the count waited for the blocking pool";
    EXPECT_TRUE(*counted);
    const auto record = read_sync_request(vrk::test::read_text(file()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->txs->front().counter, std::uint64_t{2});
}

// A SIGN count staged while the signature is made, then taken into place.
class StagedCounts : public CounterStore {
protected:
    // Carries no billing tag, so its counts go under the default tag.
    static vrk::http::Request page_request() {
        vrk::http::Request request;
        request.headers.items = {{"Origin", "https://a.example"}, {"User-Agent", "agent"}};
        return request;
    }
    // Prepares the count and hands back the stage. It tests true when a new store is waiting in a
    // temporary file, and false when there was nothing that could be prepared.
    StagedCount stage() {
        return vrk::test::run_awaitable(stage_counters_sign(request_, "safenet", dir_.path()).outcome());
    }
    // Takes the stage by value, so it is used up by this call. An empty stage is allowed and leads
    // to an ordinary count.
    vrk::Result<void> count_sign(StagedCount staged) {
        return vrk::test::run_awaitable(
            start_counters_sign(request_, "safenet", dir_.path(), std::move(staged)).outcome());
    }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename().string();
            // The leading dot keeps the store file itself out of the list; only names derived from
            // it match.
            if (name.rfind(".ds-txs.json.", 0) == 0) names.push_back(name);
        }
        return names;
    }
    // A dropped stage's temporary goes on the counting thread.
    bool temporaries_gone() const {
        // The removal happens on another thread, so the directory is polled for up to ten seconds
        // rather than checked once.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!temporaries().empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return temporaries().empty();
    }
    // Gives 0 for an unreadable file, a missing list, a missing entry and an entry without
    // counter, so the tests can compare numbers directly.
    std::uint64_t counter_of(const std::string& module, DsUseCase use_case) const {
        const auto record = read_sync_request(vrk::test::read_text(file()));
        if (!record || !record->txs) return 0;
        for (const auto& tx : *record->txs)
            if (tx.module == module && tx.use_case == use_case) return tx.counter.value_or(0);
        return 0;
    }
    // The lines of a capture without their time stamps.
    static std::string lines_of(vrk::test::LogCapture& capture) {
        std::string out;
        std::istringstream in(capture.text());
        // Drops everything up to the first space. A line without a space is kept whole, as npos +
        // 1 wraps round to 0.
        for (std::string line; std::getline(in, line);) out += line.substr(line.find(' ') + 1) + "\n";
        return out;
    }

    vrk::http::Request request_ = page_request();
};

TEST_F(StagedCounts, AStagedCountWritesWhatACountWritesAndOnlyWhenTaken) {
    ASSERT_TRUE(count());
    const std::string before = vrk::test::read_text(file());

    // Declared outside the block so that the results of the staged run outlive its capture and can
    // be compared with the plain run below.
    std::string staged_text, staged_lines;
    {
        // At debug level the comparison also covers the detailed lines, so a staged count cannot
        // be told from a plain one by its log.
        vrk::test::LogCapture capture("debug");
        StagedCount staged = stage();
        ASSERT_TRUE(staged);
        EXPECT_EQ(vrk::test::read_text(file()), before) << "a reader sees the store as it was";
        EXPECT_EQ(temporaries().size(), 1u);
        ASSERT_TRUE(count_sign(std::move(staged)));
        staged_text = vrk::test::read_text(file());
        staged_lines = lines_of(capture);
    }
    EXPECT_TRUE(temporaries_gone());

    // Puts the store back to its state before the staged count, so that both ways start from the
    // same content and have to end with the same bytes.
    vrk::test::write_text(file(), before);
    vrk::test::LogCapture capture("debug");
    // The empty stage makes this the plain count that serves as the yardstick.
    ASSERT_TRUE(count_sign(StagedCount()));
    EXPECT_EQ(staged_text, vrk::test::read_text(file()));
    EXPECT_EQ(staged_lines, lines_of(capture));
    EXPECT_EQ(counter_of("safenet", DsUseCase::SIGN), 1u);
}

TEST_F(StagedCounts, WhatChangedTheStoreMeanwhileIsKept) {
    const struct {
        const char* name;
        // Runs between staging and taking, when the prepared file already holds a copy of the
        // older store.
        std::function<void()> meanwhile;
        // The READ counter expected at the end. It comes from the changed store; a stale stage
        // moved into place would bring back the 1 it was made from.
        std::uint64_t reads_after;
    } cases[] = {
        {"another count", [this] { ASSERT_TRUE(count()); }, 2},
        {"the file edited by hand",
         [this] {
             SyncRequest edited = new_sync_request(*vrk::security::get_device_x509_cert(dir_.path()));
             edited.txs.emplace();
             edited.txs->push_back(entry("https://a.example", 41, "beid", DsUseCase::READ, "tag"));
             vrk::test::write_text(file(), to_json(edited));
         },
         41},
        {"the file removed", [this] { fs::remove(file()); }, 0},
        {"the file rewritten in place, the same size",
         [this] {
             std::string text = vrk::test::read_text(file());
             const auto at = text.find("\"counter\":1");
             ASSERT_NE(at, std::string::npos) << text;
             // Overwrites the one digit behind the member name, so the file keeps its length and a
             // comparison of sizes alone would miss the change.
             text[at + std::string("\"counter\":").size()] = '7';
             vrk::test::write_text(file(), text);
         },
         7},
        {"the device keys rotated", [this] { ASSERT_TRUE(vrk::security::rotate_device_cert(dir_.path())); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new store with a single READ count, whatever the case before
        // left behind.
        fs::remove(file());
        ASSERT_TRUE(count());
        StagedCount staged = stage();
        ASSERT_TRUE(staged);
        c.meanwhile();
        ASSERT_TRUE(count_sign(std::move(staged)));
        EXPECT_EQ(counter_of("beid", DsUseCase::READ), c.reads_after);
        // Exactly one: the signature must be counted even though its stage was out of date, and it
        // must not be counted twice.
        EXPECT_EQ(counter_of("safenet", DsUseCase::SIGN), 1u);
        const auto record = read_sync_request(vrk::test::read_text(file()));
        ASSERT_TRUE(record);
        // Compared with the certificate file as it is now. After the rotation this is the new
        // certificate, while the stage was made with the old one.
        EXPECT_EQ(record->certificate, vrk::test::read_text(dir_ / "device_x509_der.pub"));
        EXPECT_TRUE(temporaries_gone());
    }
}

TEST_F(StagedCounts, ADroppedStageLeavesTheStoreAsItWas) {
    ASSERT_TRUE(count());
    const std::string before = vrk::test::read_text(file());
    { StagedCount staged = stage(); ASSERT_TRUE(staged); }
    // Dropping the stage without taking it has to clean up its temporary, or each failed signature
    // would leave a file behind.
    EXPECT_TRUE(temporaries_gone());
    EXPECT_EQ(vrk::test::read_text(file()), before);
}

TEST_F(StagedCounts, NothingIsStagedWhereACountWouldWriteALineOrFail) {
    const struct {
        const char* name;
        // Brings about the state in which staging has to decline. In these states a count would
        // log a line, create the store or fail, and that is left to the count itself.
        std::function<void()> make;
    } cases[] = {
        {"no store yet", [] {}},
        {"an unreadable store", [this] { vrk::test::write_text(file(), "x"); }},
        {"no device certificate",
         [this] {
             ASSERT_TRUE(count());
             fs::remove(dir_ / "device_x509_der.pub");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file());
        ASSERT_TRUE(vrk::security::init_device_keys(dir_.path()));
        c.make();
        // Noted after the setup, as the first case has no store and the other two do. Staging must
        // neither create one nor remove one.
        const bool had_store = fs::exists(file());
        const std::string before = had_store ? vrk::test::read_text(file()) : std::string();
        // Starts after the setup, because the count in the last case creates the store and logs
        // that.
        vrk::test::LogCapture capture("debug");
        EXPECT_FALSE(stage());
        // Even at debug level staging stays silent. The later count writes these lines, and they
        // would otherwise appear twice.
        EXPECT_EQ(lines_of(capture), "");
        EXPECT_TRUE(temporaries().empty());
        EXPECT_EQ(fs::exists(file()), had_store);
        if (had_store) {
            EXPECT_EQ(vrk::test::read_text(file()), before);
        }
    }
}

}  // namespace
