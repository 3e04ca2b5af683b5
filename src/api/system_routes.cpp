/*
 * Answers the root-level system requests of vrk-api: the information record, the registry's
 * callbacks and the log push. The table at the end ties paths to handlers, and the callback
 * entries go through RegistryCallback, which checks the credential before it creates the handler's
 * coroutine. /info is put together from the info_* functions and the application's settings. The
 * two handlers that read the clipboard share one lock with the dialogs, and the ping and log
 * handlers await the DS call before they answer.
 */
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the error alternative of a Result<Info> read by the route
// frame for one that may be used uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "api/system_routes.hpp"

#include <openssl/crypto.h>


#include "commons/defaults/defaults.hpp"
#include "commons/utils/settings.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "ds/curl_transfer.hpp"
#include "ds/ds.hpp"
#include "ext_storage/ext_storage.hpp"
#include "security/machine_id.hpp"
#include "sys/clipboard.hpp"
#include "sys/host_info.hpp"
#include "sys/root_routes.hpp"
#include "sys/sys_error.hpp"
#include "sys/system.hpp"

namespace vrk::api {

namespace {

namespace asio = boost::asio;
using log::Level;
using sys::kSystemTarget;
namespace settings = commons::utils;

void debug(std::string_view message) { log::event(kSystemTarget, Level::Debug, message); }

// The ping and log handlers answer with this bare 202 whatever came of the DS call, as they do not
// look at its result.
http::Response accepted() {
    http::Response response;
    response.status = 202;
    return response;
}

// The handler `F` behind the registry's credential.
template <auto F>
struct RegistryCallback;

// Matching on the handler's signature gives `call` the same parameters as `F`, so the route can be
// built from the wrapper as it would be from the handler itself. `R` must be constructible from a
// VRKError, because a refused request returns one in place of the handler's result.
template <class R, class... Args, asio::awaitable<R> (*F)(gen_api::Ctx&, Args...)>
struct RegistryCallback<F> {
    static asio::awaitable<R> call(gen_api::Ctx& ctx, Args... args) {
        if (!sys::has_registry_credential(ctx.request, defaults::registry_token())) co_return VRKError::UnauthorisedError;
        // The path arguments are moved on into the handler, while `ctx` goes by reference and must
        // outlive the await. An asio awaitable can be awaited only once and only as an rvalue,
        // hence the std::move.
        auto inner = F(ctx, std::move(args)...);
        co_return co_await std::move(inner);
    }
};

template <auto F>
constexpr gen_api::Route callback_route(std::string_view pattern, std::string_view name) {
    return gen_api::route<&RegistryCallback<F>::call>("GET", pattern, name);
}

// Builds one line of space-separated key=value pairs about the loaded libcurl. The bare word
// "libcurl" is the answer when the library or its version record cannot be had, so /info still
// gets a text.
std::string curl_features() {
    const ds::CurlLibrary* curl = ds::curl_library();
    if (curl == nullptr) return "libcurl";
    ds::new_curl_handle().reset();
    const curl_version_info_data* v = curl->version_info(CURLVERSION_NOW);
    if (v == nullptr) return "libcurl";
    // `features` is a bit mask, and each flag tests one bit of it. With the CURL_VERSION_HTTP2 bit
    // set, flag("http2", ...) gives " http2=true"; the leading space separates it from the pair
    // before.
    const auto flag = [v](const char* name, int bit) {
        return std::string(" ") + name + "=" + ((v->features & bit) != 0 ? "true" : "false");
    };
    // libcurl leaves the text of a component it was built without as null, and building a
    // std::string from null is undefined, so "none" takes its place.
    const auto text = [](const char* s) { return std::string(s != nullptr ? s : "none"); };
    std::string line = "libcurl " + text(v->version) + " host=" + text(v->host);
    line += flag("ipv6", CURL_VERSION_IPV6) + flag("ssl", CURL_VERSION_SSL) + flag("libz", CURL_VERSION_LIBZ) +
            flag("ntlm", CURL_VERSION_NTLM) + flag("gss_negotiate", CURL_VERSION_GSSNEGOTIATE) +
            flag("debug", CURL_VERSION_DEBUG) + flag("spnego", CURL_VERSION_SPNEGO) +
            flag("largefile", CURL_VERSION_LARGEFILE) + flag("idn", CURL_VERSION_IDN) +
            flag("sspi", CURL_VERSION_SSPI) + flag("async_dns", CURL_VERSION_ASYNCHDNS) +
            flag("conv", CURL_VERSION_CONV) + flag("tls_srp", CURL_VERSION_TLSAUTH_SRP) +
            flag("ntlm_wb", CURL_VERSION_NTLM_WB) + flag("unix_sockets", CURL_VERSION_UNIX_SOCKETS) +
            flag("alt_svc", CURL_VERSION_ALTSVC) + flag("zstd", CURL_VERSION_ZSTD) +
            flag("unicode", CURL_VERSION_UNICODE) + flag("http3", CURL_VERSION_HTTP3) +
            flag("http2", CURL_VERSION_HTTP2) + flag("gsasl", CURL_VERSION_GSASL) +
            flag("brotli", CURL_VERSION_BROTLI);
    // `iconv_ver_num` is a number, not a text, so it goes through std::to_string and never reads
    // "none".
    line += " ssl_version=" + text(v->ssl_version) + " libz_version=" + text(v->libz_version) +
            " ares=" + text(v->ares) + " libidn=" + text(v->libidn) +
            " iconv=" + std::to_string(v->iconv_ver_num) + " libssh=" + text(v->libssh_version) +
            " brotli=" + text(v->brotli_version) + " nghttp2=" + text(v->nghttp2_version) +
            " quic=" + text(v->quic_version) + " zstd=" + text(v->zstd_version) + " hyper=" + text(v->hyper_version) +
            " gsasl=" + text(v->gsasl_version);
    return line;
}

}  // namespace

commons::InfoService info_service(const std::optional<commons::DsSettings>& ds) {
    log::Span span(kSystemTarget, "info_service");
    commons::InfoService service = commons::info_service_of(commons::DsDeviceType::DEVICE, ds);
    // Without DS settings the record stays as info_service_of made it. The libcurl line is
    // gathered only when the DS flows use curl, so other set-ups do not query the library here.
    if (ds) {
        service.curl_enabled = ds->use_curl;
        if (ds->use_curl) service.curl_features = curl_features();
    }
    return service;
}

commons::InfoApi info_api(const std::string& environment, const std::string& dns,
                          const std::optional<commons::DsSettings>& ds, std::vector<std::string> modules,
                          bool optional_consent) {
    log::Span span(kSystemTarget, "info_api");
    return commons::info_api_of({.dns = dns,
                                 .service = info_service(ds),
                                 .environment = environment,
                                 .uid = security::get_vrk_machine_id(),
                                 .modules = std::move(modules),
                                 .version = sys::kAgentVersion,
                                 .optional_consent = optional_consent});
}

commons::ExtStorageStatus info_ext_fs() {
    log::Span span(kSystemTarget, "info_ext_fs");
    return ext_storage::resolve_ext_storage_settings(ext_storage::get_ext_storage_config());
}

// Nothing in here is awaited, so the whole record is gathered in one go on the calling thread, and
// a slow lookup holds up that thread. Missing DS settings only cause a warning; the answer is
// still given.
asio::awaitable<Result<commons::Info>> vrk_info(gen_api::Ctx& ctx) {
    const gen_api::AppData& app = ctx.app;
    if (!app.ds) log::event(kSystemTarget, Level::Warn, "DS CORS sync (pre) not possible");
    commons::Info info;
    info.os = sys::info_os();
    info.runtime = sys::info_runtime();
    info.user = sys::info_user();
    // `app` is const, so info_api gets its own copy of the module list and may move from it
    // without emptying the application's.
    info.api = info_api(app.environment, app.dns_name, app.ds, app.info_modules, app.optional_consent);
    info.ext_storage = info_ext_fs();
    co_return info;
}

asio::awaitable<Result<bool>> get_are_you(gen_api::Ctx&, gen_api::Path<RuPath> path) {
    const std::string user = sys::os_user_name();
    // Only the system's user name is trimmed, not the id from the path, and the comparison is
    // exact. A user name "user1 " matches /ru/user1 but not /ru/User1.
    co_return unicode::trim(user) == path.value.id;
}

asio::awaitable<Result<std::string>> get_clipboard(gen_api::Ctx&) {
    // Never between a dialog's emptying of the clipboard and its reading.
    auto turn = co_await sys::clipboard_exchange_lock().lock();
    // `turn` keeps the lock until the coroutine ends, so this read happens wholly under it. A
    // failed read is reported as ClipboardError here, while the ds-ping variant answers 202 to the
    // same failure.
    auto text = co_await sys::co_get_and_clear_clipboard();
    if (!text) co_return VRKError::ClipboardError;
    co_return std::move(text).value();
}

asio::awaitable<Result<gen_api::Raw>> handle_event_ds_ping(gen_api::Ctx& ctx) {
    if (!settings::get_ds_central_reg_enabled()) {
        debug("[REG->API*]::Verify agent token not executed, as DS Central Registry must be enabled first");
        co_return gen_api::Raw{accepted()};
    }
    debug("[REG->API*]::Sync with DS Central registry");
    if (ctx.app.ds) {
        // std::nullopt says that no agent token comes with this ping; the clipboard variant passes
        // one.
        auto ping = ds::ping_ds_central_registry(*ctx.app.ds, std::nullopt);
        co_await std::move(ping);
    }
    co_return gen_api::Raw{accepted()};
}

asio::awaitable<Result<gen_api::Raw>> handle_event_ds_ping_clipboard(gen_api::Ctx& ctx) {
    // This test comes before the lock and the read, so the clipboard stays untouched while the
    // central registry is disabled.
    if (!settings::get_ds_central_reg_enabled()) {
        debug("[REG->API*]::Verify agent token not executed, as DS Central Registry must be enabled first");
        co_return gen_api::Raw{accepted()};
    }
    auto turn = co_await sys::clipboard_exchange_lock().lock();
    auto text = co_await sys::co_get_and_clear_clipboard();
    // The lock is given back before the ping is awaited; otherwise a slow DS answer would keep
    // get_clipboard and the dialogs waiting.
    turn.unlock();
    if (!text) co_return gen_api::Raw{accepted()};
    std::string token = std::move(text).value();
    if (!token.starts_with(kAgentTokenMarker)) {
        // The text is no token and may be anything the user had copied, so the buffer is wiped
        // before it is freed. OPENSSL_cleanse is used because the compiler may drop a plain memset
        // on memory that is not read again.
        OPENSSL_cleanse(token.data(), token.size());
        debug("[REG->API*]::No valid token found, sync to DS not needed");
        co_return gen_api::Raw{accepted()};
    }
    debug("[REG->API*]::Verify agent token");
    debug("[REG->API*]::Sync with DS Central registry - token: ");
    if (ctx.app.ds) {
        // The token is passed on whole, with its marker still in front.
        auto ping = ds::ping_ds_central_registry(*ctx.app.ds, std::move(token));
        co_await std::move(ping);
    }
    co_return gen_api::Raw{accepted()};
}

asio::awaitable<Result<gen_api::Raw>> get_push_logs(gen_api::Ctx& ctx) {
    if (!ctx.app.ds) {
        log::event(kSystemTarget, Level::Warn,
                   "No Distribution configured or allowed, pushing logs is not possible in this configuration");
        co_return VRKError::DsLogsCommunicationNotAllowed;
    }
    // Both refusals give the caller the same error. Only the missing DS configuration is logged as
    // a warning; logs switched off on the command line are refused silently.
    if (!ctx.app.ds->logs_allowed) co_return VRKError::DsLogsCommunicationNotAllowed;
    auto push = ds::push_logs(*ctx.app.ds);
    co_await std::move(push);
    co_return gen_api::Raw{accepted()};
}

namespace {
// A route the registry calls must be entered through callback_route, since gen_api::route alone
// adds no credential check. The array has static storage, so the module below can refer to it for
// the life of the program.
constexpr gen_api::Route kRoutes[] = {
    gen_api::route<vrk_info>("GET", "/info", "vrk_info"),
    callback_route<get_clipboard>("/clipboard", "get_clipboard"),
    gen_api::route<sys::get_alive>("GET", "/alive", "get_alive"),
    callback_route<handle_event_ds_ping_clipboard>("/event/ds-ping/clipboard", "handle_event_ds_ping_clipboard"),
    callback_route<handle_event_ds_ping>("/event/ds-ping", "handle_event_ds_ping"),
    callback_route<get_are_you>("/ru/{id}", "get_are_you"),
    gen_api::route<get_push_logs>("GET", "/logs/push", "get_push_logs"),
};
}  // namespace

// A const object at namespace scope is normally private to its source file; the extern declaration
// in the header is what makes this one visible to others.
const gen_api::Module kSystemModule{"", kSystemTarget, gen_api::Mount::root, kRoutes};

}  // namespace vrk::api
