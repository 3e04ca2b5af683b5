// The card lookup step against the card-access simulator.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "modules/frames/open_card.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/sim_process.hpp"
#include "support/suite_start.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vrk::modules::frames;
using vrk::VRKError;
using nlohmann::json;
namespace gen_api = vrk::gen_api;

// The scenario hands this string to the simulator, and the tests expect it back unchanged, both in
// the opened card and in the logged line.
const std::string kAtr = "3B7F96000080318065B085040120120FFF829000";

// A module that answers a card without ATR with CardNotPresent.
const CardLookup kStrict{VRKError::ReaderNotFound, VRKError::ReaderError, VRKError::CardNotPresent,
                         [](std::string_view id, const OpenCard& card) {
                             // The log target has to stay the one named in the LogCapture filter
                             // further down, or that test captures nothing. kLenient passes
                             // nullptr here, so a lookup may come without such a callback.
                             vrk::log::event("vrk_api::open_card_test", vrk::log::Level::Info,
                                             "using reader:" + std::string(id) + " with ATR:" + card.atr);
                         }};
// One that serves such a card with an empty ATR.
const CardLookup kLenient{VRKError::ReaderError, VRKError::ReaderError, std::nullopt, nullptr};

// All tests of the suite share one simulator, which works because they only look cards up and none
// changes the scenario.
class OpenCardSteps : public ::testing::Test {
protected:
    // The start runs in a function of its own because a failed ASSERT merely returns from the void
    // function it stands in. data_ is then still null, so SetUp has to check the start before a
    // test dereferences it.
    static void SetUpTestSuite() { suite_start_.run(start_shared); }
    static void start_shared() {
        dir_ = new vrk::test::TempDir();
        // The readers differ in one point each: "bare" has a card object without an ATR, "empty"
        // has no card at all, and "twice" is listed two times, with a card only in the second
        // entry.
        const json scenario = {{"readers",
                                {{{"id", "atr"}, {"name", "With ATR"}, {"card", {{"atr", kAtr}}}},
                                 {{"id", "bare"}, {"name", "Card without ATR"}, {"card", json::object()}},
                                 {{"id", "empty"}, {"name", "No card"}},
                                 {{"id", "twice"}, {"name", "First, empty"}},
                                 {{"id", "twice"}, {"name", "Second, with card"}, {"card", {{"atr", "3B00"}}}}}}};
        // The scenario has to be on disk before the simulator starts, since the process gets only
        // its path through the environment.
        vrk::test::write_atomically(*dir_ / "scenario.json", scenario.dump());
        sim_ = new vrk::test::SimProcess(
            *dir_, std::map<std::string, std::string>{{"VRK_SIM_SCENARIO", (*dir_ / "scenario.json").string()}});
        ASSERT_TRUE(sim_->wait_listening()) << "the simulator did not start";
        const std::string target = "http://127.0.0.1:" + std::to_string(sim_->port());
        data_ = new gen_api::AppData{std::make_shared<const gen_api::AppState>(gen_api::AppState{target, "", "", "", false}), {}, {}};
    }
    // Deletion runs against the order of creation, so the simulator object goes before the
    // directory that holds its scenario. After a start that stopped halfway the remaining pointers
    // are null, and deleting null does nothing.
    static void TearDownTestSuite() {
        delete data_;
        delete sim_;
        delete dir_;
    }
    void SetUp() override { suite_start_.check(); }

    static std::optional<vrk::Result<OpenCard>> open(std::string_view id, const CardLookup& lookup) {
        vrk::http::Request request;
        gen_api::Ctx ctx{request, *data_};
        // The closure is kept in a named variable because a coroutine lambda reads its captures
        // from the closure object, which must outlive the whole run.
        auto run = [&]() -> boost::asio::awaitable<std::optional<vrk::Result<OpenCard>>> {
            co_return co_await open_card(ctx, id, lookup);
        };
        return vrk::test::run_awaitable(run());
    }

    // What SetUpTestSuite reported: it fails each test (support/suite_start.hpp).
    static inline vrk::test::SuiteStart suite_start_;
    static inline vrk::test::TempDir* dir_ = nullptr;
    static inline vrk::test::SimProcess* sim_ = nullptr;
    static inline gen_api::AppData* data_ = nullptr;
};

TEST_F(OpenCardSteps, TellsApartNoCardACardWithoutAtrAndACardWithOne) {
    const struct {
        const char* id;
        const CardLookup* lookup;
        std::optional<VRKError> error;
        // Rows that expect an error leave this at its default; the loop moves on before comparing
        // it.
        CardState state;
        std::string atr;
        const char* name;
    } cases[] = {
        {"atr", &kStrict, std::nullopt, CardState::present, kAtr, "With ATR"},
        {"bare", &kStrict, VRKError::CardNotPresent, {}, "", ""},
        {"bare", &kLenient, std::nullopt, CardState::no_atr, "", "Card without ATR"},
        {"empty", &kStrict, VRKError::ReaderError, {}, "", ""},
        {"nobody", &kStrict, VRKError::ReaderNotFound, {}, "", ""},
        {"nobody", &kLenient, VRKError::ReaderError, {}, "", ""},
        {"ATR", &kStrict, VRKError::ReaderNotFound, {}, "", ""},  // identifiers compare exactly
        {"twice", &kStrict, std::nullopt, CardState::present, "3B00", "Second, with card"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.lookup == &kStrict ? " strict" : " lenient"));
        const auto opened = open(c.id, *c.lookup);
        ASSERT_TRUE(opened.has_value());
        if (c.error) {
            ASSERT_FALSE(*opened);
            EXPECT_EQ(opened->error(), *c.error);
            continue;
        }
        ASSERT_TRUE(*opened) << vrk::name(opened->error());
        EXPECT_EQ((*opened)->state, c.state);
        EXPECT_EQ((*opened)->atr, c.atr);
        // The name shows which reader was picked: for "twice" it must be the second entry, so an
        // earlier match without a card does not end the search.
        EXPECT_EQ((*opened)->reader.name().value(), c.name);
    }
}

TEST_F(OpenCardSteps, TheModulesLineFollowsOnlyAnAcceptedCard) {
    // The capture has to exist before the lookups, as their lines are what it collects.
    vrk::test::LogCapture capture("vrk_api::open_card_test=info");
    ASSERT_TRUE(*open("atr", kStrict));
    ASSERT_FALSE(*open("bare", kStrict));
    const std::string text = capture.text();
    EXPECT_NE(text.find("using reader:atr with ATR:" + kAtr), std::string::npos) << text;
    // With kStrict the "bare" reader ends in CardNotPresent, so the callback must not have run for
    // it.
    EXPECT_EQ(text.find("using reader:bare"), std::string::npos) << text;
}

TEST_F(OpenCardSteps, AStoppedServiceIsASandboxConnectionError) {
    vrk::http::Request request;
    // This test builds its own AppData with a port where no service is expected, leaving the
    // shared data_ untouched.
    gen_api::AppData data{std::make_shared<const gen_api::AppState>(gen_api::AppState{"http://127.0.0.1:1", "", "", "", false}), {}, {}};
    gen_api::Ctx ctx{request, data};
    auto run = [&]() -> boost::asio::awaitable<std::optional<vrk::Result<OpenCard>>> {
        co_return co_await open_card(ctx, "atr", kStrict);
    };
    const auto opened = vrk::test::run_awaitable(run());
    ASSERT_FALSE(*opened);
    // The failed connection keeps its own error and is not turned into one of the three that
    // kStrict supplies.
    EXPECT_EQ(opened->error(), VRKError::SandboxConnectionError);
}

}  // namespace
