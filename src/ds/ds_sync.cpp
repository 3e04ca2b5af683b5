/*
 * Registers this device at the DS and keeps it synchronised, as a set of coroutines. The start-up
 * entry makes one pass at once, starts anew with fresh keys if that pass fails for a reason other
 * than an unavailable DS, then sets the period and spawns the periodic loop. A pass asks for the
 * DS status and then either synchronises a registered device or registers a new one, which itself
 * ends with a synchronisation. A synchronisation verifies the signed answer before applying its
 * CORS, bundle and general parts, in that order. File and certificate work is handed to the
 * blocking pool, and one lock keeps bundle updates apart.
 */
#include "ds/ds_sync.hpp"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "core/async_mutex.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/span_executor.hpp"
#include "ds/ds_targets.hpp"
#include "ds/ds_bundle.hpp"
#include "ds/ds_utils.hpp"
#include "ds/sec/ds_sec.hpp"
#include "ds/sync_request.hpp"
#include "security/device_keys.hpp"
#include "sys/system.hpp"

namespace vrk::ds {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

void debug(const std::string& message) { log::event(kDsClientTarget, log::Level::Debug, message); }
void info(const std::string& message) { log::event(kDsClientTarget, log::Level::Info, message); }
void warn(const std::string& message) { log::event(kDsClientTarget, log::Level::Warn, message); }

// The folder is taken by value so that it lives in the coroutine frame: the job holds only a
// reference to it, which stays valid while the coroutine waits for the pool. The two helpers below
// rely on the same thing.
awaitable<bool> registered_on_pool(std::filesystem::path folder) {
    auto job = [&folder] { return is_registered(folder); };
    auto registered = co_await core::on_blocking_pool(std::move(job));
    co_return registered;
}

awaitable<void> delete_ds_txs_on_pool(std::filesystem::path folder) {
    auto job = [&folder] { delete_ds_txs(folder); };
    co_await core::on_blocking_pool(std::move(job));
}

awaitable<Result<std::string>> device_certificate_on_pool(std::filesystem::path folder) {
    auto job = [&folder] { return security::get_device_x509_cert(folder); };
    auto certificate = co_await core::on_blocking_pool(std::move(job));
    co_return certificate;
}

// The one lock of the certificate bundle files.
core::AsyncMutex& bundle_update_mutex() {
    // Created on first use and shared by all synchronisations of the process, whichever client or
    // settings they run with.
    static core::AsyncMutex mutex;
    return mutex;
}

// The first pass of the bundle step: "vrk-bck.zip" made a copy of "vrk.zip"
// and the digest of "vrk.zip" recorded in "ds-ssl.json". Blocks.
Result<void> record_installed_bundle(const std::filesystem::path& folder) {
    backup_local_ssl(folder);
    const auto digest = sys::calc_file_digest(folder / std::string(kBundleFileName));
    // An error from this function passes through ds_sync_ssl_helper and ends the whole
    // synchronisation, so the general settings of that answer are not applied either.
    if (!digest) {
        warn("Could not calculate the file digest from the vrk.zip");
        return VRKError::ConfigurationError;
    }
    if (!write_ds_ssl_hash_json_to_file(folder, *digest)) {
        warn("Could not write the SSL hash to ds-ssl.json");
        return VRKError::ConfigurationError;
    }
    debug("=> SSL hash has been persisted to ds-ssl.json");
    return {};
}

// A use-case run of the periodic task: its outcome is logged by the run.
awaitable<void> periodic_run(const DsSettings& settings, const LauncherState& launcher) {
    // The outcome is dropped on purpose: a failed pass must not look like a failure of the loop,
    // which simply goes on to its next tick.
    auto running = execute_ds_use_cases(settings, launcher);
    const DsResult<void> outcome = co_await std::move(running);
    static_cast<void>(outcome);
}

// The periodic DS task with its own settings, on the monotonic clock.
awaitable<void> ds_periodic_task(DsSettings settings, LauncherState launcher) {
    // The hooks point at the clock, settings and launcher in this frame. The cycle is therefore
    // awaited here and not spawned on its own, which would leave those references dangling.
    SteadyDsClock clock;
    DsCycleHooks hooks;
    hooks.clock = &clock;
    // Reads the shared period at each call, so a value stored by ds_sync_config_helper reaches the
    // running loop without restarting it.
    hooks.current_cycle = [] { return commons::utils::get_ds_cycle_u64(); };
    hooks.random_share = [](std::uint64_t cycle) { return random_share_of(cycle); };
    hooks.run = [&settings, &launcher] { return periodic_run(settings, launcher); };
    auto cycle = run_ds_cycle(std::move(hooks));
    co_await std::move(cycle);
}

}  // namespace

// ---- full synchronisation --------------------------------------------------------

awaitable<DsResult<void>> ds_sync_all_handler(std::unique_ptr<DsClient> client, DsSettings settings,
                                              const LauncherState& launcher) {
    log::Span span(kDsClientTarget, "ds_sync_all_handler");
    auto syncing = client->ds_sync_all(settings);
    auto token = co_await std::move(syncing);
    // The client has done its work once the token is here, so it is released before the
    // verification and a possible bundle download.
    client.reset();
    if (!token) co_return token.error();

    const std::filesystem::path folder = settings.user_folder;
    const std::string jws = std::move(*token);
    // Nothing of the answer is applied until this returns a record; a message that fails here
    // changes neither CORS, bundle nor period.
    auto verify = [&folder, &jws] { return validate_and_parse_jws<DsSyncAllResponse>(folder, jws); };
    auto answer = co_await core::on_blocking_pool(std::move(verify));
    if (!answer) co_return DsClientError(answer.error());

    ds_sync_helper(*answer);
    auto bundle_step = ds_sync_ssl_helper(*answer, settings, launcher);
    const Result<void> bundle = co_await std::move(bundle_step);
    // A bundle step that was skipped, or whose download failed, counts as success. Only a real
    // error stops here and leaves the general part unapplied.
    if (!bundle) co_return DsClientError(bundle.error());
    ds_sync_config_helper(*answer);
    co_return DsResult<void>{};
}

// Adds the announced CORS entries to the ones already held. A missing part is logged and is no
// error, so the rest of the synchronisation goes on.
void ds_sync_helper(const DsSyncAllResponse& answer) {
    log::Span span(kDsClientTarget, "ds_sync_helper");
    if (!answer.cors_config) {
        warn("...could not parse CORS config from Distribution Service");
        return;
    }
    debug("[DS] ==> [ContextConfigResponse]: " + describe(*answer.cors_config));
    // The part may carry just its identifiers and no settings; then there is nothing to add.
    if (!answer.cors_config->config) return;
    if (commons::utils::append_to_cors_set(answer.cors_config->config->cors)) debug("CORS verified");
}

// Brings the installed bundle in line with the announced digest. Only the first pass can return an
// error; later trouble is logged and reported as success, which lets the caller go on. The
// parameters are references held across suspensions, so the caller must keep the objects alive
// until the coroutine ends.
awaitable<Result<void>> ds_sync_ssl_helper(const DsSyncAllResponse& answer, const DsSettings& settings,
                                           const LauncherState& launcher) {
    log::Span span(kDsClientTarget, "ds_sync_ssl_helper");
    if (!answer.ssl_config) {
        warn("...could not parse SSL digest from Distribution Service");
        co_return Result<void>{};
    }
    const SSLDigestResponse& announced = *answer.ssl_config;
    debug("[DS] ==> [SSLDigestResponse]: " + describe(announced));

    // One bundle update at a time: the files below are read and replaced as
    // one step.
    auto locking = bundle_update_mutex().lock();
    // Held until the function returns, through download, unpacking and installation. The record is
    // checked under the lock, so a second run sees what the first one left.
    const core::AsyncMutex::Guard guard = co_await std::move(locking);
    const std::filesystem::path folder = settings.user_folder;

    auto checking = [&folder] { return is_ds_ssl_registered(folder); };
    const bool recorded = co_await core::on_blocking_pool(std::move(checking));
    // Without a record there is no digest to compare with, so this pass only records the installed
    // bundle and ends. If bundle A is installed and the DS announces B, this pass records A and
    // the next one finds the difference and downloads B.
    if (!recorded) {
        auto first_pass = [&folder] { return record_installed_bundle(folder); };
        const Result<void> outcome = co_await core::on_blocking_pool(std::move(first_pass));
        co_return outcome;
    }

    auto reading = [&folder] { return read_ds_ssl_hash_to_object(folder); };
    const auto current = co_await core::on_blocking_pool(std::move(reading));
    if (!current) co_return Result<void>{};
    if (!announced.digest) co_return Result<void>{};
    const std::string& wanted = *announced.digest;
    // The digests are compared as plain text, so both sides must be written in the same form to
    // count as equal.
    if (wanted == current->digest) {
        debug("==> No update needed of SSL: DS[" + wanted + "]-API[" + current->digest + "]");
        co_return Result<void>{};
    }
    // The address matters only once an update is due, so its absence goes unreported while the
    // digests match.
    if (!announced.uri) {
        warn("No URI is provided from the DS for the SSL download: " + describe(announced));
        co_return Result<void>{};
    }
    debug("==> Triggering an update for a new SSL certificate: DS[" + wanted + "]-API[" + current->digest + "]");

    auto downloading = download_file(*announced.uri, folder, wanted);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) {
        warn("DS SSL config could not be downloaded, the local device is not in sync for the SSL configuration: " +
             describe(announced));
        co_return Result<void>{};
    }
    auto unpacking = unzip_local_ssl(folder, downloaded->file());
    const bool unpacked = co_await std::move(unpacking);
    bool installed = false;
    // Installation is tried only after the archive has been unpacked, so a download that cannot be
    // unpacked does not replace the installed bundle.
    if (unpacked) {
        // The record is deleted only after the new bundle is in place. With the record gone, the
        // next synchronisation takes the first-pass branch and records the digest of the bundle
        // then installed. Deleting it earlier would lose the old digest when the installation
        // fails.
        auto install = [&downloaded, &folder] {
            if (!downloaded->install_as_bundle()) return false;
            delete_ds_ssl(folder);
            return true;
        };
        installed = co_await core::on_blocking_pool(std::move(install));
    }
    // The old record is still there on this path, so the digests keep differing and the next
    // synchronisation tries the update again.
    if (!installed) {
        warn("DS SSL config could not be installed, the local device is not in sync for the SSL configuration: " +
             describe(announced));
        co_return Result<void>{};
    }

    // The new bundle is already installed here; without a folder or program name only the restart
    // is left out.
    if (!launcher.launcher_folder || !launcher.program) {
        warn("Error in Launcher configuration used - check launcher root_path or binary name");
        co_return Result<void>{};
    }
    debug("Restarting with new launcher");
    if (launcher.restart) launcher.restart(*launcher.launcher_folder, *launcher.program, launcher.environment);
    co_return Result<void>{};
}

void ds_sync_config_helper(const DsSyncAllResponse& answer) {
    log::Span span(kDsClientTarget, "ds_sync_config_helper");
    if (!answer.general_config) {
        warn("...could not parse General Config response from Distribution Service");
        return;
    }
    debug("[DS] ==> [GeneralConfigResponse]: " + describe(*answer.general_config));
    // Without an interval in the answer the present period stays as it is.
    if (!answer.general_config->sync_interval_seconds) return;
    std::uint64_t seconds = *answer.general_config->sync_interval_seconds;
    if (seconds == 0) {
        // A period of 0 cannot drive the timer.
        warn("The Distribution Service sent a sync interval of 0 seconds; 1 second is used");
        seconds = 1;
    }
    // The periodic task picks this up through its `current_cycle` hook. There is no upper limit:
    // 3600 is stored as sent, and so is any larger number.
    commons::utils::set_ds_cycle_u64(seconds);
}

// ---- registration --------------------------------------------------------------

awaitable<void> register_ds(std::unique_ptr<DsClient> client, DsSettings settings, const LauncherState& launcher) {
    // Goes through token, certificate, registration, local record and first synchronisation, in
    // that order, since each of the first three supplies or permits the next. It returns nothing:
    // failures are logged and the caller cannot tell them from success.
    log::Span span(kDsClientTarget, "register_ds");
    auto asking = client->get_registration_token(settings);
    auto token = co_await std::move(asking);
    if (!token) {
        warn("Could not contact the DS for a registration token: " + token.error().text());
        co_return;
    }
    debug("...DS Token received");
    info("...Register device at the Distribution Service");

    auto reading = device_certificate_on_pool(settings.user_folder);
    auto certificate = co_await std::move(reading);
    if (!certificate) {
        log::event(kDsClientTarget, log::Level::Error,
                   "Failed to get the device public key upon registration to the Distribution Service");
        co_return;
    }

    // The token serves this one request and goes with it.
    auto registering = client->register_device(settings, std::move(*token), std::move(*certificate));
    auto registered = co_await std::move(registering);
    // Returning here means that no transaction record is written for a device the DS has not
    // accepted.
    if (!registered) {
        warn("Failed register device at the Distribution Service - continue preparing ds-txs.json (transaction file)");
        co_return;
    }

    // The first copy of the certificate was moved into the request, so it is read again for the
    // local record.
    auto rereading = device_certificate_on_pool(settings.user_folder);
    auto current = co_await std::move(rereading);
    if (!current) {
        log::event(kDsClientTarget, log::Level::Error,
                   "Device X509 certificate is missing, not able to register to DS (as DS is activated): " +
                       std::string(name(current.error())));
        co_return;
    }

    const std::filesystem::path folder = settings.user_folder;
    const SyncRequest record = new_sync_request(std::move(*current));
    auto write = [&folder, &record] { return write_ds_sync_request_json_to_file(folder, record); };
    const auto written = co_await core::on_blocking_pool(std::move(write));
    // A failed write is only logged; the synchronisation below is tried either way.
    debug(written ? "DS sync file created" : "DS sync file creation failed");

    // Takes over the client, which must not be used after this point. A failed synchronisation
    // does not undo the registration.
    auto syncing = ds_sync_all_handler(std::move(client), settings, launcher);
    const DsResult<void> synced = co_await std::move(syncing);
    if (synced) {
        debug("DS synchronisation successfull");
    } else {
        warn("Failed to synchronize with the DS, " + synced.error().text());
    }
    info("...Device registered at the Distribution Service, with device id: " + *registered);
}

// The old transaction record is deleted before registering; the other way round would remove the
// record that register_ds has just written.
awaitable<void> register_after_rotate(std::unique_ptr<DsClient> client, const LauncherState& launcher,
                                      DsSettings settings) {
    log::Span span(kDsClientTarget, "register_after_rotate");
    auto deleting = delete_ds_txs_on_pool(settings.user_folder);
    co_await std::move(deleting);
    info("...re-register to DS");
    auto registering = register_ds(std::move(client), std::move(settings), launcher);
    co_await std::move(registering);
}

// ---- the DS cycle ----------------------------------------------------------------

awaitable<DsResult<void>> execute_ds_use_cases(DsSettings settings, const LauncherState& launcher) {
    // Makes one pass with one client, which serves the status question and is then handed on. A
    // registered device returns the outcome of its synchronisation. An unregistered one returns
    // success whenever the DS answered the status question, because register_ds only logs its
    // failures.
    log::Span span(kDsClientTarget, "execute_ds_use_cases");
    std::unique_ptr<DsClient> client = resolve_client(settings);
    info("...try executing DS use cases");
    auto checking_registration = registered_on_pool(settings.user_folder);
    const bool registered = co_await std::move(checking_registration);
    auto asking = client->check_status(settings.api_url);
    auto status = co_await std::move(asking);
    const std::string cycle = std::to_string(settings.cycle);

    if (registered) {
        if (!status) {
            warn("DS not available, will sync again in " + cycle + "s");
            co_return status.error();
        }
        info("DS-Version:" + status->version);
        auto syncing = ds_sync_all_handler(std::move(client), settings, launcher);
        auto synced = co_await std::move(syncing);
        if (synced) {
            debug("DS synchronisation successfull");
        } else {
            warn("Failed to synchronize with the DS, " + synced.error().text());
        }
        co_return synced;
    }

    if (!status) {
        warn("DS not available for a device not registered yet, will register again in " + cycle + "s");
        co_return status.error();
    }
    info("...get DS registration token");
    auto registering = register_ds(std::move(client), settings, launcher);
    co_await std::move(registering);
    co_return DsResult<void>{};
}

// Settings and launcher are taken by value because they are later moved into a task that outlives
// this coroutine.
awaitable<void> start_cron_ds(DsSettings settings, LauncherState launcher, std::filesystem::path key_folder) {
    log::Span span(kDsClientTarget, "start_cron_ds");
    auto running = execute_ds_use_cases(settings, launcher);
    const DsResult<void> outcome = co_await std::move(running);
    if (outcome) {
        debug("DS synchronisation successful");
    } else {
        warn("Failed to synchronize with the DS, " + outcome.error().text());
        // Only a device the DS refused, or whose own record is unusable, starts
        // anew; a DS that is down or talks nonsense is retried at the next tick
        // with the same keys and counters.
        if (outcome.error().kind != DsFailureKind::unavailable) {
            // The keys are rotated before register_ds runs, because it reads the device
            // certificate anew and sends it to the DS. The old transaction record is deleted in
            // between, so that the new registration starts without it.
            auto rotate = [&key_folder] { return security::rotate_device_cert(key_folder); };
            const auto rotated = co_await core::on_blocking_pool(std::move(rotate));
            static_cast<void>(rotated);
            // The first pass used up its own client, so the new registration needs another.
            std::unique_ptr<DsClient> client = resolve_client(settings);
            auto deleting = delete_ds_txs_on_pool(settings.user_folder);
            co_await std::move(deleting);
            info("...re-register to DS");
            auto registering = register_ds(std::move(client), settings, launcher);
            co_await std::move(registering);
        }
    }

    // The loop starts with the configured period; later synchronisations may change it. This also
    // has to come before `settings` is moved into the task below.
    commons::utils::set_ds_cycle_u64(settings.cycle);
    debug("DS sync will happen every " + std::to_string(commons::utils::get_ds_cycle_u64()) + " seconds");

    // The task runs detached on the executor of this coroutine, so start_cron_ds ends while the
    // loop goes on.
    auto executor = co_await asio::this_coro::executor;
    auto task = ds_periodic_task(std::move(settings), std::move(launcher));
    log::spawn_detached(executor, std::move(task));
}

}  // namespace vrk::ds
