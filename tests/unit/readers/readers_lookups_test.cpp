// The reader lookups against the card-access simulator.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "modules/mod_readers/readers.hpp"
#include "support/run_awaitable.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vrk::modules::mod_readers;
using vrk::VRKError;
using nlohmann::json;

// Runs a lookup to its end (its result type has no empty state).
template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
    // The task comes in as a parameter, not a capture, because a coroutine keeps its parameters in
    // its own frame while captures stay in the lambda object.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    // The dereference takes off the optional that the wrapper added, leaving the lookup's own
    // result.
    return *vrk::test::run_awaitable(wrapped(std::move(task)));
}

const std::string kBeid = "3B9894400AA503010101AD1310";

// Each test calls start() once with its scenario and then passes target_ to the lookups. Members
// are destroyed in reverse order, so sim_ goes before dir_, the directory holding its scenario and
// journal; keep them declared in this order.
class ReadersLookups : public ::testing::Test {
protected:
    void start(const json& scenario) {
        // The scenario has to be on disk before the process starts, since the process is given
        // just its path.
        vrk::test::write_atomically(dir_ / "scenario.json", scenario.dump());
        sim_ = std::make_unique<vrk::test::SimProcess>(
            dir_, std::map<std::string, std::string>{{"VRK_SIM_SCENARIO", (dir_ / "scenario.json").string()},
                                                     {"VRK_SIM_JOURNAL", (dir_ / "journal.jsonl").string()}});
        // Waiting first keeps the lookups from racing the simulator's startup. A fatal assertion
        // needs a function returning void, which is why start() hands its result over through
        // target_.
        ASSERT_TRUE(sim_->wait_listening());
        target_ = "http://127.0.0.1:" + std::to_string(sim_->port());
    }

    vrk::test::TempDir dir_;
    std::unique_ptr<vrk::test::SimProcess> sim_;
    std::string target_;
};

TEST_F(ReadersLookups, FindReadersByExactIdentifierFirstOneWins) {
    // Two readers share the id "dup", and just the second has a card, so the lookups below can
    // show which of the two they picked.
    start({{"readers",
            {{{"id", "dup"}, {"name", "First"}, {"pinpad", true}},
             {{"id", "dup"}, {"name", "Second"}, {"card", {{"atr", kBeid}}}},
             {{"id", "card"}, {"name", "With card"}, {"card", {{"atr", kBeid}}}},
             {{"name", "No id"}, {"card", {{"atr", "3B00"}}}},
             {{"id", "bare"}}}}});

    auto all = run_awaitable(get_readers(target_));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 5u);
    // The full list keeps duplicates and the order in which the service sent them.
    EXPECT_EQ((*all)[1].name().value(), "Second");

    auto dup = run_awaitable(get_reader(target_, "dup"));
    ASSERT_TRUE(dup);
    EXPECT_EQ(*dup, (Reader{"dup", "First", true, std::nullopt}));

    // The ATR is one the catalogue knows, yet description and modules stay empty: this lookup does
    // not annotate cards.
    auto card = run_awaitable(get_reader(target_, "card"));
    ASSERT_TRUE(card);
    EXPECT_EQ(*card, (Reader{"card", "With card", false, Card{kBeid, {}, std::nullopt}}));
    EXPECT_EQ(*run_awaitable(get_reader(target_, "bare")), (Reader{"bare", "none", false, std::nullopt}));

    // Matching is exact in case, spacing and length. "none" and "" must miss too, although the
    // list holds a reader without an id, which conversion would show as "none".
    for (const char* id : {"DUP", "dup ", " dup", "du", "none", "", "missing"}) {
        SCOPED_TRACE(id);
        auto r = run_awaitable(get_reader(target_, id));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), VRKError::ReaderNotFound);
        auto c = run_awaitable(is_ccid(target_, id));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), VRKError::ReaderNotFound);
        // An unknown id is no error for this lookup: it succeeds with an empty optional, where the
        // two calls above report ReaderNotFound.
        auto inserted = run_awaitable(get_reader_card_inserted(target_, id));
        ASSERT_TRUE(inserted);
        EXPECT_FALSE(inserted->has_value());
    }

    // Among the readers with a card, the second "dup" is the first.
    auto dup_card = run_awaitable(get_reader_card_inserted(target_, "dup"));
    // There are two layers to check: the call succeeded, and it found a reader.
    ASSERT_TRUE(dup_card && dup_card->has_value());
    EXPECT_EQ((*dup_card)->name, "Second");
    auto no_card = run_awaitable(get_reader_card_inserted(target_, "bare"));
    ASSERT_TRUE(no_card);
    EXPECT_FALSE(no_card->has_value());

    // The answer follows the pinpad flag of the first match: the first "dup" has it set, the
    // second does not send it, and "bare" without one gives false.
    EXPECT_TRUE(*run_awaitable(is_ccid(target_, "dup")));
    EXPECT_FALSE(*run_awaitable(is_ccid(target_, "bare")));

    // The three are the second "dup", "With card" and the reader without an id, which counts here
    // although no id finds it.
    auto with_cards = run_awaitable(get_readers_card_inserted(target_));
    ASSERT_TRUE(with_cards && with_cards->has_value());
    EXPECT_EQ((*with_cards)->size(), 3u);
}

TEST_F(ReadersLookups, EmptyListAndAnErrorReportInTheReply) {
    // The call itself succeeds and the error travels inside the reply, so the lookups treat it as
    // a list without readers and not as a failure.
    start({{"methods",
            {{"/reader.G_Reader_Service/getReaders",
              {{"reply", {{"error", {{"success", false}, {"error_code", 3}}}}}}}}}});
    auto all = run_awaitable(get_readers(target_));
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    EXPECT_EQ(run_awaitable(get_reader(target_, "x")).error(), VRKError::ReaderNotFound);
    auto inserted = run_awaitable(get_reader_card_inserted(target_, "x"));
    ASSERT_TRUE(inserted);
    EXPECT_FALSE(inserted->has_value());
    // With no card anywhere the result is an empty optional, not an empty vector.
    auto cards = run_awaitable(get_readers_card_inserted(target_));
    ASSERT_TRUE(cards);
    EXPECT_FALSE(cards->has_value());
}

TEST_F(ReadersLookups, AFailedCallIsAReaderError) {
    // Here the service is running and answers with a failed status, which must stay distinct from
    // a service that cannot be reached, even though the status is named UNAVAILABLE.
    start({{"methods", {{"/reader.G_Reader_Service/getReaders", {{"status", {{"code", "UNAVAILABLE"}}}}}}}});
    EXPECT_EQ(run_awaitable(get_readers(target_)).error(), VRKError::ReaderError);
    EXPECT_EQ(run_awaitable(get_reader(target_, "x")).error(), VRKError::ReaderError);
    EXPECT_EQ(run_awaitable(get_reader_card_inserted(target_, "x")).error(), VRKError::ReaderError);
    EXPECT_EQ(run_awaitable(is_ccid(target_, "x")).error(), VRKError::ReaderError);
}

TEST_F(ReadersLookups, AStoppedServiceIsASandboxConnectionError) {
    start({{"readers", json::array()}});
    // The exit has to be awaited before any lookup, or a call could still reach the dying process.
    // target_ keeps the address that was valid until then.
    sim_->signal(SIGKILL);
    ASSERT_TRUE(sim_->wait_exit().has_value());
    for (const std::string& target : {target_, std::string("not a uri")}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(run_awaitable(get_readers(target)).error(), VRKError::SandboxConnectionError);
        EXPECT_EQ(run_awaitable(get_reader(target, "x")).error(), VRKError::SandboxConnectionError);
        EXPECT_EQ(run_awaitable(is_ccid(target, "x")).error(), VRKError::SandboxConnectionError);
        EXPECT_EQ(run_awaitable(get_reader_card_inserted(target, "x")).error(), VRKError::SandboxConnectionError);
    }
}

}  // namespace
