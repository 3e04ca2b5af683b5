// The DS synchronisation flows: one use-case run, the start-up pass and the
// periodic task around it, the device registration and the full
// synchronisation with the steps that apply its answer.
//
// No flow fails its caller with more than a logged outcome. The device gets
// new keys and a new registration at start-up only when the DS refused it or
// its local record cannot be used; a DS that is down, slow or answers
// nonsense leaves keys and "ds-txs.json" alone, and the next tick retries.
// Transfers, state files, key rotation, signing and certificate reads run on
// the blocking pool: the main loop keeps ticking. No registration token is
// ever logged or kept.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "commons/ds_settings.hpp"
#include "ds/ds_client.hpp"
#include "ds/ds_cycle.hpp"
#include "ds/ds_records.hpp"
#include "gen_api/gen_state/launcher_state.hpp"

namespace vrk::ds {

using commons::DsSettings;
using gen_api::LauncherState;

// One full synchronisation: the signed record posted, the answer verified
// with "vrkds.pub", then origins, certificate bundle and interval applied in
// that order. The client is dropped at the end.
boost::asio::awaitable<DsResult<void>> ds_sync_all_handler(std::unique_ptr<DsClient> client, DsSettings settings,
                                                           const LauncherState& launcher);

// Replaces the allowed-origin set with the valid origins of "corsConfig".
void ds_sync_helper(const DsSyncAllResponse& answer);

// The certificate bundle step. Without "ds-ssl.json" it records the digest
// of the installed "vrk.zip" (first pass; ConfigurationError when there is
// no "vrk.zip" or the record cannot be written). Otherwise, when the DS
// announces another digest (compared byte for byte) and an address, it
// fetches the bundle, checks it against that digest, unpacks it, makes it
// "vrk.zip", removes "ds-ssl.json" (the next run records the new digest) and
// has the launcher restart the API. A bundle that fails any check changes
// nothing (WARN) and is tried again at the next run. One update at a time in
// the process: a cycle run and a registration after a key rotation take
// turns, so a bundle is installed once.
boost::asio::awaitable<Result<void>> ds_sync_ssl_helper(const DsSyncAllResponse& answer, const DsSettings& settings,
                                                        const LauncherState& launcher);

// Stores the interval of "generalConfig" (0 is taken as 1 second).
void ds_sync_config_helper(const DsSyncAllResponse& answer);

// Registers the device: token, registration of the device certificate, a
// fresh "ds-txs.json", the first full synchronisation. Logs its outcome.
boost::asio::awaitable<void> register_ds(std::unique_ptr<DsClient> client, DsSettings settings,
                                         const LauncherState& launcher);

// After a key rotation: "ds-txs.json" deleted, then `register_ds`.
boost::asio::awaitable<void> register_after_rotate(std::unique_ptr<DsClient> client, const LauncherState& launcher,
                                                   DsSettings settings);

// One use-case run: the DS status, then a full synchronisation of a
// registered device or the registration of one that is not.
boost::asio::awaitable<DsResult<void>> execute_ds_use_cases(DsSettings settings, const LauncherState& launcher);

// The start-up pass (one use-case run, the recovery of a refused device),
// `ds.cycle` stored as the current interval, then the periodic task spawned
// on the awaiting coroutine's executor.
boost::asio::awaitable<void> start_cron_ds(DsSettings settings, LauncherState launcher,
                                           std::filesystem::path key_folder);

}  // namespace vrk::ds
