/*
 * Checks the state shared by the request handlers: platform lookup, fixed settings, the PKCS#11
 * path overrides, the bulk PIN and the SecretString type that holds PINs. The path slots are
 * tested with real threads, since replacing and reading them must act on all three slots together.
 * The bulk PIN sits behind an awaitable lock: a coroutine awaits lock_bulk_pin, works through the
 * guard it gets, and lets go when the guard is destroyed or unlocked. Most of those tests drive
 * coroutines on one io_context and record events, so the order of the recorded strings proves who
 * waited for whom.
 */
#include "gen_api/gen_state/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gen_api/gen_state/platform.hpp"

#include "support/signal.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vrk::core::SecretString;
using vrk::gen_api::AppState;
using vrk::gen_api::get_os;
using vrk::gen_api::Pkcs11PathOverrides;
using vrk::gen_api::PlatformKind;
using vrk::gen_api::SharedAppState;
using namespace std::chrono_literals;



// Completion handler for co_spawn. An exception that leaves a coroutine is thrown again out of the
// running io_context, so in the single-threaded tests it reaches the test and fails it instead of
// being lost.
auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
};

// Lets every coroutine of the loop that is ready run once more.
asio::awaitable<void> yield_a_few(int n = 5) {
    auto ex = co_await asio::this_coro::executor;
    // Posting puts the rest of this coroutine behind the handlers already queued, so each turn of
    // the loop lets them go first.
    for (int i = 0; i < n; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Names match in any letter case but only as a whole, without trimming: "LiNuX" is Linux, while
// "linux " with a trailing space is not. Whatever matches nothing, the empty string included,
// falls back to Windows.
TEST(AppStatePlatform, GetOsTable) {
    const struct {
        const char* name;
        PlatformKind kind;
    } cases[] = {
        {"macos", PlatformKind::MacOS},   {"linux", PlatformKind::Linux},
        {"windows", PlatformKind::Windows}, {"", PlatformKind::Windows},
        {"MacOS", PlatformKind::MacOS},   {"MACOS", PlatformKind::MacOS},
        {"Linux", PlatformKind::Linux},   {"LiNuX", PlatformKind::Linux},
        {"Windows", PlatformKind::Windows}, {"linux ", PlatformKind::Windows},
        {" macos", PlatformKind::Windows}, {"freebsd", PlatformKind::Windows},
    };
    // The quotes in the message make leading and trailing spaces visible in a failure.
    for (const auto& c : cases) EXPECT_EQ(get_os(c.name), c.kind) << '"' << c.name << '"';
}

TEST(AppStateFixed, HoldsItsValues) {
    auto state = std::make_shared<const AppState>(AppState{
        .grpc_url = "http://127.0.0.1:50051",
        .reg_url = "https://127.0.0.1:9443",
        .sandbox_bin_name = "sandbox",
        .reg_bin_name = "vrk-reg",
        .insecure = true,
    });
    EXPECT_EQ(state->grpc_url, "http://127.0.0.1:50051");
    EXPECT_EQ(state->reg_url, "https://127.0.0.1:9443");
    EXPECT_EQ(state->sandbox_bin_name, "sandbox");
    EXPECT_EQ(state->reg_bin_name, "vrk-reg");
    EXPECT_TRUE(state->insecure);
}

TEST(AppStatePkcs11Paths, StartAbsent) {
    SharedAppState shared;
    EXPECT_EQ(shared.pkcs11_paths(), Pkcs11PathOverrides{});
    for (auto kind : {PlatformKind::MacOS, PlatformKind::Windows, PlatformKind::Linux})
        EXPECT_EQ(shared.pkcs11_path(kind), std::nullopt);
}

TEST(AppStatePkcs11Paths, ReplaceReadAndClear) {
    SharedAppState shared;
    // The initialisers stand in the order macOS, Windows, Linux; the reads by kind below confirm
    // that each path lands in its own slot.
    const Pkcs11PathOverrides first{fs::path("/Library/mac.dylib"), fs::path("C:/win.dll"),
                                    fs::path("/usr/lib/linux.so")};
    // The call returns the set now in force, not the one it replaced: the slots were empty before,
    // yet the result equals first.
    EXPECT_EQ(shared.replace_pkcs11_paths(first), first);
    EXPECT_EQ(shared.pkcs11_paths(), first);
    EXPECT_EQ(shared.pkcs11_path(PlatformKind::MacOS), fs::path("/Library/mac.dylib"));
    EXPECT_EQ(shared.pkcs11_path(PlatformKind::Windows), fs::path("C:/win.dll"));
    EXPECT_EQ(shared.pkcs11_path(PlatformKind::Linux), fs::path("/usr/lib/linux.so"));
    EXPECT_EQ(shared.pkcs11_path(get_os("linux")), fs::path("/usr/lib/linux.so"));

    // Absent in the new value clears that slot; the others are replaced.
    const Pkcs11PathOverrides second{std::nullopt, fs::path("D:/other.dll"), std::nullopt};
    EXPECT_EQ(shared.replace_pkcs11_paths(second), second);
    EXPECT_EQ(shared.pkcs11_path(PlatformKind::MacOS), std::nullopt);
    EXPECT_EQ(shared.pkcs11_path(PlatformKind::Windows), fs::path("D:/other.dll"));
    EXPECT_EQ(shared.pkcs11_path(PlatformKind::Linux), std::nullopt);

    // Fills all three slots again, so that the clear has something to remove in each.
    shared.replace_pkcs11_paths(first);
    shared.clear_pkcs11_paths();
    EXPECT_EQ(shared.pkcs11_paths(), Pkcs11PathOverrides{});
}

// Readers and writers of the path slots from several threads never see a mix
// of two replacements (the all-three operations hold all three locks).
TEST(AppStatePkcs11Paths, ConcurrentReplaceIsAllOrNothing) {
    SharedAppState shared;
    // Each writer's set carries its letter in all three paths: 'a' gives "am", "aw" and "al". One
    // path is therefore enough to tell what the other two must be.
    auto set_of = [](char c) {
        return Pkcs11PathOverrides{fs::path(std::string(1, c) + "m"), fs::path(std::string(1, c) + "w"),
                                   fs::path(std::string(1, c) + "l")};
    };
    std::atomic<bool> mixed{false};
    std::vector<std::thread> threads;
    for (char c : {'a', 'b', 'c'}) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < 500; ++i) shared.replace_pkcs11_paths(set_of(c));
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            auto paths = shared.pkcs11_paths();
            // The reader may run before any writer has stored a set; the slots are then empty and
            // there is nothing to compare.
            if (!paths.pkcs11_path_macos) continue;
            const char c = paths.pkcs11_path_macos->string()[0];
            // Rebuilds the whole set from the letter of the macOS path. After "bm" the others must
            // be "bw" and "bl"; an "aw" in between would mean that two replacements were mixed.
            if (paths != set_of(c)) mixed = true;
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(mixed);
}

TEST(AppStateBulkPin, StoredPinIsSeenByTheNextHolderUntilReset) {
    asio::io_context context;
    SharedAppState shared;
    std::vector<std::string> seen;

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        {
            // The braces matter: the guard's destructor lets the lock go at the end of the block.
            // Were it still alive, the next lock_bulk_pin would wait for a guard this same
            // coroutine holds.
            auto guard = co_await shared.lock_bulk_pin();
            seen.push_back(guard.has_pin() ? "pin" : "none");
            guard.replace(SecretString("1234"));
        }
        {  // a signature through another module
            auto guard = co_await shared.lock_bulk_pin();
            seen.push_back(guard.has_pin() ? std::string(guard.pin()->view()) : "none");
            guard.replace(SecretString("5678"));
            // The new PIN is visible through the same guard at once, not just to the next holder.
            seen.push_back(std::string(guard.pin()->view()));
        }
        co_await shared.clear_bulk_pin();
        co_await shared.clear_bulk_pin();  // nothing stored: still completes
        auto guard = co_await shared.lock_bulk_pin();
        seen.push_back(guard.has_pin() ? "pin" : "none");
    }, rethrow);

    // Returns as soon as no work is left; the duration is only an upper limit. A coroutine stuck
    // on the lock would then show as missing entries and not as a test that never ends.
    context.run_for(vrk::test::kHangGuard);
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "1234", "5678", "none"}));
}

TEST(AppStateBulkPin, GuardRefusesUseAfterUnlock) {
    asio::io_context context;
    SharedAppState shared;
    bool refused = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await shared.lock_bulk_pin();
        guard.replace(SecretString("1234"));
        guard.unlock();
        // After unlock the guard object still exists but no longer owns the lock. Reading the PIN
        // through it must throw std::logic_error, as another holder could be changing the PIN by
        // then.
        EXPECT_FALSE(guard.owns_lock());
        try {
            (void)guard.pin();
        } catch (const std::logic_error&) {
            refused = true;
        }
    }, rethrow);
    context.run_for(vrk::test::kHangGuard);
    EXPECT_TRUE(refused);
}

// One worker: a signature holds the bulk-PIN lock while it waits for the card;
// a reset waits for it, other requests on the same worker go on, and the
// signature's write-back lands before the reset clears the PIN.
TEST(AppStateBulkPin, ResetDuringSignatureCompletesAfterIt) {
    asio::io_context context;
    SharedAppState shared;
    // Stands for the card's answer: the signing coroutine stays suspended on it, with the lock
    // held, until the third coroutine fires it.
    vrk::test::Signal card(context.get_executor());
    std::vector<std::string> events;

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // Spawned first on a single-threaded context, so this coroutine takes the lock before the
        // reset asks for it.
        auto guard = co_await shared.lock_bulk_pin();
        events.push_back("sign: locked");
        co_await card.wait();
        guard.replace(SecretString("1234"));
        events.push_back("sign: wrote back");
    }, rethrow);

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // clear_bulk_pin takes the same lock, so it suspends here until the signing coroutine ends
        // and its guard is destroyed.
        co_await shared.clear_bulk_pin();
        events.push_back("reset: done");
    }, rethrow);

    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // Gives the reset time to reach the lock and queue there, so that it is already waiting
        // when the card answers.
        co_await yield_a_few();
        events.push_back("other request served");
        card.fire();
    }, rethrow);

    context.run_for(vrk::test::kHangGuard);
    EXPECT_EQ(events, (std::vector<std::string>{"sign: locked", "other request served",
                                                "sign: wrote back", "reset: done"}));
    // The event order alone does not show what is stored. If the clear had come before the
    // write-back, "1234" would still be here.
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto guard = co_await shared.lock_bulk_pin();
        EXPECT_FALSE(guard.has_pin());
    }, rethrow);
    // The first run ended because the context ran out of work, which leaves it stopped. Without
    // restart the next run_for would return at once and the check above would not run.
    context.restart();
    context.run_for(vrk::test::kHangGuard);
}

// Two signing requests at once on the same worker run one after the other.
TEST(AppStateBulkPin, TwoSignaturesOnOneWorkerAreSerialised) {
    asio::io_context context;
    SharedAppState shared;
    std::vector<std::string> events;
    // A plain int is enough: both coroutines run on the one thread that calls run_for and switch
    // only where they await.
    int inside = 0;
    bool overlapped = false;

    // The name is taken by value and so lives in the coroutine's own frame. The captured
    // references belong to the lambda object, which must therefore outlive the run below.
    auto sign = [&](std::string name) -> asio::awaitable<void> {
        auto guard = co_await shared.lock_bulk_pin();
        // Counts the coroutines between lock and release. The count is 1 when they take turns; a
        // second one entering while the first is suspended would make it 2.
        if (++inside != 1) overlapped = true;
        events.push_back(name + " start");
        co_await yield_a_few();  // the card call: the worker runs others meanwhile
        // A finds no PIN and stores one; B then finds it and skips the store.
        if (!guard.has_pin()) guard.replace(SecretString("0000"));
        events.push_back(name + " end");
        --inside;
    };
    std::string first = "A";
    std::string second = "B";
    asio::co_spawn(context, sign(first), rethrow);
    asio::co_spawn(context, sign(second), rethrow);

    context.run_for(vrk::test::kHangGuard);
    EXPECT_FALSE(overlapped);
    // A keeps the lock across its five yields, so B, though ready, cannot start before "A end".
    EXPECT_EQ(events, (std::vector<std::string>{"A start", "A end", "B start", "B end"}));
}

// A request on another worker waiting for the bulk PIN resumes on its own
// worker's thread once the holder lets go.
TEST(AppStateBulkPin, WaiterOnOtherWorkerResumesOnItsOwnThread) {
    auto shared = std::make_shared<SharedAppState>();
    std::promise<void> holder_locked;
    std::promise<std::thread::id> waiter_resumed;
    std::promise<std::thread::id> waiter_thread;

    asio::io_context worker_a;
    asio::io_context worker_b;
    // Without the work guards run() would return while a context has nothing to do, and a
    // coroutine spawned later would find no thread to run it.
    auto work_a = asio::make_work_guard(worker_a);
    auto work_b = asio::make_work_guard(worker_b);
    std::thread thread_a([&] { worker_a.run(); });
    std::thread thread_b([&] {
        // Published from inside the thread, so the id is known before any coroutine is spawned on
        // worker_b.
        waiter_thread.set_value(std::this_thread::get_id());
        worker_b.run();
    });
    const auto b_id = waiter_thread.get_future().get();

    std::atomic<bool> released{false};
    asio::co_spawn(worker_a, [&]() -> asio::awaitable<void> {
        auto guard = co_await shared->lock_bulk_pin();
        // Signalled only once the lock is held. The test waits for it before it spawns the other
        // coroutine, so the holder is surely first.
        holder_locked.set_value();
        asio::steady_timer timer(worker_a);
        // Hold until the other worker's request is surely waiting; a few
        // round trips through the loop, no timing is asserted.
        for (int i = 0; i < 20; ++i) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        guard.replace(SecretString("9999"));
        // Set while the guard is still held; the lock goes only when the coroutine ends. A waiter
        // that reads true after locking has therefore got in after the holder was done.
        released = true;
    }, rethrow);
    holder_locked.get_future().wait();

    bool saw_pin = false;
    bool after_release = false;
    asio::co_spawn(worker_b, [&]() -> asio::awaitable<void> {
        auto guard = co_await shared->lock_bulk_pin();
        after_release = released.load();
        saw_pin = guard.has_pin() && guard.pin()->view() == "9999";
        // Comes last, so both flags are written before the promise is fulfilled and the test
        // thread may read them once the future is ready.
        waiter_resumed.set_value(std::this_thread::get_id());
    }, rethrow);

    auto resumed = waiter_resumed.get_future();
    const bool finished = resumed.wait_for(vrk::test::kHangGuard) == std::future_status::ready;
    // Dropping the work guards lets both run() calls return once their contexts are idle, which
    // the joins depend on.
    work_a.reset();
    work_b.reset();
    thread_a.join();
    thread_b.join();
    // Fatal checks wait until after the joins: leaving the test with a joinable std::thread would
    // end the process through std::terminate.
    ASSERT_TRUE(finished);
    EXPECT_EQ(resumed.get(), b_id);
    EXPECT_TRUE(after_release);
    EXPECT_TRUE(saw_pin);
}

TEST(AppStateSecretString, HoldsTextAndEmptiesWhenMovedOrCleared) {
    SecretString pin("1234");
    EXPECT_EQ(pin.view(), "1234");
    EXPECT_EQ(pin.size(), 4u);

    SecretString moved = std::move(pin);
    EXPECT_EQ(moved.view(), "1234");
    EXPECT_TRUE(pin.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

    SecretString other("abcd");
    other = std::move(moved);
    // The target already held "abcd"; move assignment must replace that text and not add to it.
    EXPECT_EQ(other.view(), "1234");

    other.clear();
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(other.view(), "");
    EXPECT_TRUE(SecretString().empty());
}

// Taking over a std::string wipes the source's buffer (observable while the
// source still owns it).
TEST(AppStateSecretString, TakingOverAStringWipesIt) {
    // Text this long does not fit the buffer inside the string object, so data() points to a
    // separate allocation.
    std::string source(40, '7');  // long enough to live on the heap
    const char* buffer = source.data();
    SecretString secret(std::move(source));
    EXPECT_EQ(secret.view(), std::string(40, '7'));
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    // The same address means that the source kept its allocation and the secret holds its own
    // copy. An ordinary string move would have handed the buffer over, and the next line would
    // look at the secret's text.
    EXPECT_EQ(source.data(), buffer);
    EXPECT_EQ(std::string(buffer, 40), std::string(40, '\0'));
}

}  // namespace
