// The proxy route of a DS request (get_proxy_client, ds_client.hpp): the
// proxy the environment names, tried without credentials, then with the
// stored ones, then with those the user types, one prompt in the process at
// a time.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commons/utils/settings.hpp"
#include "core/async_mutex.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "ds/ds_client.hpp"
#include "ds/ds_proxy.hpp"
#include "ds/ds_targets.hpp"
#include "ds/proxy_store.hpp"
#include "sys/prompt.hpp"

namespace vrk::ds {

using boost::asio::awaitable;

namespace {

const sys::PromptBox kUserBox{"Proxy", "Proxy username", false};
const sys::PromptBox kPasswordBox{"Proxy", "Proxy password", true};

// One place in the process asks the user at a time.
core::AsyncMutex& prompt_mutex() {
    static core::AsyncMutex mutex;
    return mutex;
}

// The stored credentials (none stored: nothing); DsCommunicationError, said
// at WARN, when they cannot be read.
awaitable<DsResult<std::optional<DsProxyUser>>> stored_user(std::filesystem::path folder) {
    auto job = [folder] {
        std::error_code error;
        std::optional<DsProxyUser> user = get_proxy_credentials(folder, error);
        return std::pair(std::move(user), error);
    };
    auto [user, error] = co_await core::on_blocking_pool(std::move(job));
    if (error) {
        log::event(kDsClientTarget, log::Level::Warn, "Could not fetch credentials");
        co_return DsClientError(VRKError::DsCommunicationError);
    }
    co_return std::move(user);
}

DsClientError route_refused() {
    log::event(kDsClientTarget, log::Level::Warn, "Could not initialise DS HTTP client");
    return DsClientError(VRKError::DsCommunicationError);
}

// Tries stored credentials: accepted, the route; refused with a 407, they
// are removed; without an answer they stay.
awaitable<DsResult<ProxyRoute>> try_stored(ProxyRoute route, DsProxyUser user, const commons::DsSettings& settings) {
    route.credentials = std::move(user);
    const ProxyCheck check = co_await validate_client(route, settings.api_url);
    if (check == ProxyCheck::accepted) co_return route;
    if (check == ProxyCheck::refused) {
        std::filesystem::path folder = settings.user_folder;
        auto job = [folder] {
            remove_proxy_credentials(folder);
            return true;
        };
        co_await core::on_blocking_pool(std::move(job));
    }
    co_return route_refused();
}

}  // namespace

awaitable<DsResult<ProxyRoute>> get_proxy_client(std::string url, const commons::DsSettings& settings) {
    log::Span span(kDsClientTarget, "get_proxy_client");
    const auto found = check_proxy(url);
    if (!found) co_return ProxyRoute{};
    auto proxy = proxy_url(*found);
    log::event(kDsClientTarget, log::Level::Debug,
               fmt::format("Proxy URL: {}", proxy_url_for_log(proxy ? *proxy : *found)));
    if (!proxy) co_return ProxyRoute{};
    ProxyRoute route{std::move(*proxy), std::nullopt};

    const ProxyCheck open = co_await validate_client(route, settings.api_url);
    if (open == ProxyCheck::accepted) co_return route;
    // Only the proxy asking for credentials leads to them: a proxy or a DS
    // that does not answer is no reason to ask the user.
    if (open == ProxyCheck::no_answer) co_return DsClientError(VRKError::DsCommunicationError);

    auto stored = co_await stored_user(settings.user_folder);
    if (!stored) co_return stored.error();
    if (*stored) {
        auto tried = co_await try_stored(std::move(route), std::move(**stored), settings);
        co_return tried;
    }

    auto guard = co_await prompt_mutex().lock();
    // Someone else may have asked meanwhile.
    auto again = co_await stored_user(settings.user_folder);
    if (!again) co_return again.error();
    if (*again) {
        guard.unlock();
        auto tried = co_await try_stored(std::move(route), std::move(**again), settings);
        co_return tried;
    }

    auto username = co_await sys::ask_text(kUserBox);
    auto password = co_await sys::ask_text(kPasswordBox);
    if (!username && !password) co_return DsClientError(VRKError::DsCommunicationError);
    route.credentials = DsProxyUser{username.value_or(""), password.value_or(""), commons::utils::get_grpc_url()};
    const ProxyCheck typed = co_await validate_client(route, settings.api_url);
    if (typed != ProxyCheck::accepted) co_return route_refused();
    std::filesystem::path folder = settings.user_folder;
    DsProxyUser to_store = *route.credentials;
    auto job = [folder, to_store] { return save_proxy_credentials(folder, to_store); };
    co_await core::on_blocking_pool(std::move(job));
    co_return route;
}

}  // namespace vrk::ds
