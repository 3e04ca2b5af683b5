/*
 * Runs the best-effort calls to the Distribution Service and answers the module's one route. Both
 * calls take their settings by value, obtain a client from resolve_client() and log or drop a
 * failed result instead of returning it. push_logs() works through fixed steps under a
 * process-wide lock: pack the logs on the blocking pool, ask whether the service is up, then
 * upload. A step that fails ends the run.
 */
#include "ds/ds.hpp"

#include <filesystem>
#include <memory>

#include "core/async_mutex.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "ds/ds_client.hpp"
#include "ds/ds_logs.hpp"

namespace vrk::ds {

boost::asio::awaitable<void> ping_ds_central_registry(commons::DsSettings settings,
                                                      std::optional<std::string> agent_token) {
    log::Span span(kDsClientTarget, "ping_ds_central_registry");
    // Best effort: the transport logs its own outcome; nothing reaches the caller.
    const std::unique_ptr<DsClient> client = resolve_client(settings);
    auto pinging = client->ds_reg_ping(settings, std::move(agent_token));
    const DsResult<void> outcome = co_await std::move(pinging);
    static_cast<void>(outcome);
}

namespace {

void push_event(log::Level level, const std::string& message) { log::event(kDsClientTarget, level, message); }

// One log upload at a time: "vrk-logs.zip" is built and sent as one step.
core::AsyncMutex& upload_mutex() {
    static core::AsyncMutex mutex;
    return mutex;
}

}  // namespace

boost::asio::awaitable<void> push_logs(commons::DsSettings settings) {
    log::Span span(kDsClientTarget, "push_logs");
    auto locking = upload_mutex().lock();
    // Held until the coroutine ends, so a second call cannot rebuild the archive while this one is
    // still uploading it.
    const core::AsyncMutex::Guard guard = co_await std::move(locking);
    const std::unique_ptr<DsClient> client = resolve_client(settings);

    const std::filesystem::path folder = settings.user_folder;
    // The lambda borrows `folder`, which stays alive in the suspended coroutine's frame while the
    // pool works.
    auto packing = [&folder] { return create_zip_log_archive(folder); };
    const auto archive = co_await core::on_blocking_pool(std::move(packing));
    // Three outcomes are told apart: an error, success without an archive, and success with one;
    // hence the double dereference at the upload.
    if (!archive) {
        push_event(log::Level::Warn,
                   "Failed pushing log files to Distribution Server: " + std::string(name(archive.error())));
        co_return;
    }
    if (!*archive) {
        push_event(log::Level::Warn, "No zip reference found or created (prep send vrk-logs.zip to DS)");
        co_return;
    }

    auto checking = client->ds_logs_check_alive(settings);
    const DsResult<bool> alive = co_await std::move(checking);
    if (!alive || !*alive) {
        push_event(log::Level::Warn, "push_logs::DS Logging Service NOT available");
        co_return;
    }
    push_event(log::Level::Debug, "push_logs::DS available");

    auto pushing = client->ds_push_logs(settings, **archive);
    const DsResult<void> pushed = co_await std::move(pushing);
    if (pushed) {
        push_event(log::Level::Debug, "Log files pushed with success to the Distribution Server");
    } else {
        push_event(log::Level::Warn,
                   "Log files NOT pushed to the Distribution server - not failing but admin needs to verify");
    }
}

boost::asio::awaitable<Result<gen_api::Raw>> get_alive(gen_api::Ctx&) {
    http::Response response;
    response.headers.set("content-type", "application/json");
    response.body = R"({"success":false})";
    co_return gen_api::Raw{std::move(response)};
}

namespace {
constexpr gen_api::Route kRoutes[] = {
    gen_api::route<get_alive>("GET", "/alive/ds", "get_alive"),
};
}  // namespace

// The extern declaration in ds.hpp gives this const object external linkage; without it, the name
// would be private to this translation unit.
const gen_api::Module kModule{"", kDsTarget, gen_api::Mount::root, kRoutes};

}  // namespace vrk::ds
