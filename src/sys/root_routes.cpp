/*
 * Answers the root routes and checks the registry's bearer credential. The route table at the end
 * ties paths to coroutines, and the module object hands that table to the routing code. The
 * information route builds its answer from the host facts of host_info and from the settings in
 * the app data, through small functions that each fill one part. The device key comes from memory
 * when it is there and otherwise from a job on the blocking pool.
 */
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the error alternative of a Result<Info> read by the route
// frame for one that may be used uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "sys/root_routes.hpp"

#include <openssl/crypto.h>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "security/device_keys.hpp"
#include "sys/host_info.hpp"
#include "sys/sys_error.hpp"
#include "sys/system.hpp"

namespace vrk::sys {

namespace {

namespace asio = boost::asio;
using log::Level;

}  // namespace

bool has_registry_credential(const http::Request& request, std::string_view token) {
    const auto header = request.headers.first("authorization");
    // An empty token refuses every request; otherwise the bare header "Bearer " would match it.
    if (!header || token.empty()) return false;
    const std::string expected = "Bearer " + std::string(token);
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
    // With token "abc" the header must have exactly 10 bytes.
    if (header->size() != expected.size()) return false;
    // The time this takes does not depend on where the first difference is, unlike ==. The match
    // is exact, so "bearer" in lower case is refused.
    return CRYPTO_memcmp(header->data(), expected.data(), expected.size()) == 0;
}

asio::awaitable<Result<gen_api::Raw>> get_alive(gen_api::Ctx&) {
    http::Response response;
    response.headers.set("content-type", "application/json");
    response.body = "true";
    co_return gen_api::Raw{std::move(response)};
}

void log_device_certs_exist(const std::filesystem::path& folder, std::string_view suffix) {
    constexpr std::string_view kKeyTarget = "vrk_api::security::sec";
    // Tested first so that the key store is not looked at when nobody will see the event.
    if (!log::enabled(kKeyTarget, Level::Debug)) return;
    std::string message = "Device certs exists? :";
    message += security::has_device_certs(folder) ? "true" : "false";
    message += suffix;
    log::event(kKeyTarget, Level::Debug, message);
}

asio::awaitable<Result<std::string>> get_device_key(gen_api::Ctx& ctx) {
    const std::filesystem::path& folder = ctx.app.user_folder;
    log_device_certs_exist(folder);

    // The text held in memory; the first call reads it on the blocking pool,
    // creating the key pair first when it is missing.
    if (auto key = security::cached_device_pub_key(folder)) co_return std::move(*key);
    // The job borrows the folder by reference, so ctx.app has to live until the job has ended; the
    // coroutine waits for it below.
    auto job = [&folder] { return security::get_device_pub_key(folder); };
    auto work = core::on_blocking_pool(std::move(job));
    auto read = co_await std::move(work);
    // Whatever the reason of the failure, the caller gets this one error, the same one the route
    // table names for the route.
    if (!read) co_return VRKError::DeviceCertNotFoundError;
    co_return std::move(read).value();
}

commons::InfoRuntime info_runtime_reg() {
    log::Span span(kSystemTarget, "info_runtime_reg");
    commons::InfoRuntime runtime = info_runtime();
    // The registry's answer leaves the desktop out, though info_runtime has filled it in.
    runtime.desktop.reset();
    return runtime;
}

commons::InfoService info_service_reg(const std::optional<commons::DsSettings>& ds) {
    log::Span span(kSystemTarget, "info_service_reg");
    return commons::info_service_of(commons::DsDeviceType::PROXY, ds);
}

commons::InfoApi info_api_reg(const std::string& dns, const std::string& environment,
                              const std::optional<commons::DsSettings>& ds, bool optional_consent) {
    log::Span span(kSystemTarget, "info_api_reg");
    // `uid` and `modules` are explicitly absent here; the service part is built from the same `ds`
    // settings.
    return commons::info_api_of({.dns = dns,
                                 .service = info_service_reg(ds),
                                 .environment = environment,
                                 .uid = std::nullopt,
                                 .modules = std::nullopt,
                                 .version = kAgentVersion,
                                 .optional_consent = optional_consent});
}

asio::awaitable<Result<commons::RegistryInfo>> vrk_reg_info(gen_api::Ctx& ctx) {
    const gen_api::AppData& app = ctx.app;
    commons::RegistryInfo info;
    info.os = info_os();
    info.runtime = info_runtime_reg();
    info.user = info_user();
    info.api = info_api_reg(app.dns_name, app.environment, app.ds, app.optional_consent);
    co_return info;
}

namespace {
constexpr gen_api::Route kRegRoutes[] = {
    gen_api::route<vrk_reg_info>("GET", "/info", "vrk_reg_info"),
    gen_api::route<get_device_key>("GET", "/device-key", "get_device_key", VRKError::DeviceCertNotFoundError),
    gen_api::route<get_alive>("GET", "/alive", "get_alive"),
};

}  // namespace

// A const object at namespace scope is local to its file by default; the extern declaration in the
// header makes this one visible to others. It refers to kRegRoutes, so that table must stay
// static.
const gen_api::Module kRegSystemModule{"", kSystemTarget, gen_api::Mount::root, kRegRoutes};

}  // namespace vrk::sys
