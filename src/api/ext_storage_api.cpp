/*
 * Serves the external storage settings and runs the poll that exports Belgian eID cards. Starting
 * the poll reads the stored settings once and detaches a loop, which runs one pass per period on
 * the same executor. A pass lists the readers holding a card, then reads, counts and dispatches
 * each usable card in turn. Failures travel as Result values up to the loop, which drops them, so
 * a failed pass does not stop the polling.
 */
#include "api/ext_storage_api.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "commons/module_names.hpp"
#include "core/log.hpp"
#include "core/span_executor.hpp"
#include "core/text_cut.hpp"
#include "ds/ds_cycle.hpp"
#include "ds/ds_utils.hpp"
#include "ext_storage/ext_storage.hpp"
#include "ext_storage/ext_storage_client.hpp"
#include "modules/mod_beid/beid.hpp"
#include "modules/mod_beid/beid_card.hpp"
#include "modules/mod_readers/readers.hpp"

namespace vrk::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = ext_storage::kExtStorageClientLogTarget;

void event(log::Level level, const std::string& text) { log::event(kTarget, level, text); }

// The target and folder are taken by value because this detached task goes on after
// start_cron_ext_storage has returned. The pass may capture them by reference only because the
// cycle is awaited here, while this coroutine's frame is alive.
asio::awaitable<void> poll_loop(std::string card_target, fs::path user_folder, std::chrono::seconds period) {
    ds::SteadyDsClock clock;
    auto pass = [&]() -> asio::awaitable<void> {
        event(log::Level::Debug, "External Storage - start polling");
        auto running = execute_ext_storage_poll_use_cases(card_target, user_folder);
        const Result<void> ignored = co_await std::move(running);
        static_cast<void>(ignored);
    };
    auto cycling = ds::run_poll_cycle(clock, period, pass);
    co_await std::move(cycling);
}

constexpr gen_api::Route kRoutes[] = {
    gen_api::route<get_config>("GET", "/config/ext-storage", "get_config"),
};

}  // namespace

asio::awaitable<Result<commons::ExtStorageStatus>> get_config(gen_api::Ctx&) {
    co_return ext_storage::resolve_ext_storage_settings(ext_storage::get_ext_storage_config());
}

// The qualifier matters: a bare kTarget would pick the constant above, which is the storage
// client's log target.
const gen_api::Module configure_ext_storage{"", ext_storage::kTarget, gen_api::Mount::root, kRoutes};

asio::awaitable<void> start_cron_ext_storage(std::string card_target, fs::path user_folder) {
    log::Span span(kTarget, "start_cron_ext_storage");
    const ext_storage::ExtStorageConfig config = ext_storage::get_ext_storage_config();
    event(log::Level::Info, "External Storage polling triggered, each " + std::to_string(config.poll) + " seconds");
    auto executor = co_await asio::this_coro::executor;
    // The period is fixed here for the life of the loop. A stored poll of 0 is logged as 0, but
    // usable_cycle raises it to one second.
    log::spawn_detached(executor,
                        poll_loop(std::move(card_target), std::move(user_folder), ds::usable_cycle(config.poll)));
}

asio::awaitable<Result<void>> execute_ext_storage_poll_use_cases(std::string card_target, fs::path user_folder) {
    namespace readers = modules::mod_readers;
    namespace beid = modules::mod_beid;
    log::Span span(kTarget, "execute_ext_storage_poll_use_cases");
    auto listing = readers::get_readers_card_inserted(card_target);
    auto listed = co_await std::move(listing);
    if (!listed) co_return listed.error();
    if (!*listed) {
        event(log::Level::Debug, "No readers with card inserted found");
        co_return Result<void>{};
    }
    for (const auto& go_reader : **listed) {
        const readers::Reader reader = readers::to_reader_with_modules(go_reader);
        // Unusable readers are skipped with continue, so the ones after them still get their turn;
        // an error from a read or a count ends the whole pass instead.
        if (!reader.card) {
            event(log::Level::Warn, "No card inserted in reader: " + readers::debug_string(reader) +
                                        " and should not be included when using readers_card_inserted!");
            continue;
        }
        if (!reader.card->modules) {
            event(log::Level::Warn, "No modules found for card: " + readers::debug_string(*reader.card) +
                                        " - external storage event will be skipped");
            continue;
        }
        const auto& modules = *reader.card->modules;
        if (std::find(modules.begin(), modules.end(), commons::module_names::kBeid) == modules.end()) {
            event(log::Level::Warn,
                  "External Storage is only accepted for Belgian eID cards [at the moment], external storage event "
                  "will be skipped");
            continue;
        }
        event(log::Level::Info, "========================>>>>READING BEID<<<<========================");
        auto looking = beid::beid::get_atr_from_reader(card_target, reader.id);
        auto atr = co_await std::move(looking);
        if (!atr) co_return atr.error();
        event(log::Level::Info, "using reader:" + core::logged_page_text(reader.id) + " with ATR:" + atr->first);
        // Holds an error until one of the branches overwrites it; the flag paired with the ATR
        // picks the card type to read.
        Result<commons::AllData> data = VRKError::VRKGenericError;
        if (atr->second) {
            auto reading = beid::read_all_data<beid::Beid18>(card_target, reader.id, std::nullopt);
            data = co_await std::move(reading);
        } else {
            auto reading = beid::read_all_data<beid::Beid17>(card_target, reader.id, std::nullopt);
            data = co_await std::move(reading);
        }
        if (!data) co_return data.error();
        // Counting comes before the dispatch, so a card whose count fails is not exported. If the
        // second of three cards fails here, the first has already been dispatched and the third is
        // not read.
        auto counting = ds::update_counters(user_folder, "vrk-api", ds::DsUseCase::READ,
                                            std::string(commons::module_names::kBeid), "self", "self");
        auto counted = co_await std::move(counting);
        if (!counted) co_return counted.error();
        // Gives the card data away, so it must not be used afterwards. The pass's result takes
        // nothing from the dispatch.
        auto dispatching = ext_storage::dispatch_export_fs_all_data(std::move(*data));
        co_await std::move(dispatching);
    }
    co_return Result<void>{};
}

}  // namespace vrk::api
