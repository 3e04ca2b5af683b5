/*
 * Decides whether a connection's peer may register a user name, and builds the refusal when it may
 * not. The peer data attached to the request is first reduced to an account to judge, or to
 * nothing to judge; only in the former case is the user database asked, on the blocking pool, and
 * its login name compared with the requested one.
 */
#include "registry/reg_peer.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "http/peer_connections.hpp"
#include "http/server.hpp"
#include "registry/reg_impl_models.hpp"

namespace vrk::registry {

std::optional<std::string> login_name(uid_t uid) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit: the buffer doubles and the lookup repeats, for
        // example 1024, 2048, 4096, until it has reached 1 MiB.
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || entry.pw_name == nullptr) return std::nullopt;
        return std::string(entry.pw_name);
    }
}

RegisteringAccount registering_account(const http::Request& request) {
    const http::PeerAccount* peer = request.peer;
    if (peer == nullptr) return {};
    // An empty address falls through to the account check, so an unreadable peer is not taken for
    // one from elsewhere.
    if (!peer->local && !peer->address.empty()) return {.elsewhere = true};
    if (peer->uid == uid_t{0}) return {};
    return {.judged = true, .uid = peer->uid};
}

boost::asio::awaitable<bool> may_register(const http::Request& request, std::string_view username) {
    const RegisteringAccount account = registering_account(request);
    if (!account.judged) co_return true;
    if (!account.uid) co_return false;
    const uid_t uid = *account.uid;
    // The lambda captures the uid by value, as it runs on another thread.
    const auto name = co_await core::on_blocking_pool([uid] { return login_name(uid); });
    co_return name && *name == username;
}

http::Response refused_registration(const http::Request& request) {
    const http::PeerAccount* peer = request.peer;
    const std::string uid = peer != nullptr && peer->uid ? std::to_string(*peer->uid) : std::string("unknown");
    if (http::peer_warning_due("registration", uid)) {
        log::event(kRegLogTarget, log::Level::Warn, "refused a registration under another account's user name",
                   {{"uid", uid}, {"port", std::to_string(peer != nullptr ? peer->port : 0)}});
    }
    http::Response response;
    response.status = 403;
    response.body = std::string(http::kOtherAccountRefusal);
    return response;
}

}  // namespace vrk::registry
