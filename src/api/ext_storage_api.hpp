// The external storage's place in vrk-api: the settings route
// GET "/config/ext-storage" and the poll that reads every Belgian eID card in
// a reader at a fixed period and hands its data to the export dispatch
// (ext_storage/ext_storage_client.hpp). The poll sits above the Belgian eID
// module and the external storage, so both stay apart.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/info.hpp"
#include "gen_api/route.hpp"

namespace vrk::api {

// GET "/config/ext-storage": the resolved settings in the signed envelope.
boost::asio::awaitable<Result<commons::ExtStorageStatus>> get_config(gen_api::Ctx& ctx);

// The settings route at the application root, outside "/v3" and its guard.
extern const gen_api::Module configure_ext_storage;

// Starts the poll as a task of its own on the calling coroutine's executor
// (the main loop) with the period of the stored settings (ds::usable_cycle:
// at least 1 s, at most ten years) and returns at once. The first pass runs
// as soon as the loop is free; a pass always ends before the next tick is
// awaited; other tasks of the loop go on while a pass waits.
boost::asio::awaitable<void> start_cron_ext_storage(std::string card_target, std::filesystem::path user_folder);

// One pass: every listed reader with a card, in the service's order; each
// Belgian eID card is read whole, counted (READ, "vrk-api", "beid", "self",
// "self") and dispatched. The first failure ends the pass with its error.
boost::asio::awaitable<Result<void>> execute_ext_storage_poll_use_cases(std::string card_target,
                                                                        std::filesystem::path user_folder);

}  // namespace vrk::api
