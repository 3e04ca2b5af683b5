// Who may register which user name.
//
// A registration names the operating-system user its instance runs under.
// On a shared machine that name belongs to its account: a registration from
// a local peer (the kernel holds its socket, or its address is one of this
// machine's: http::look_up_peer) is taken only from the account whose login name it carries (root, a system service, may register any). The account is the one
// owning the socket at the connection's other end, looked up by the server
// once per connection; the name is compared byte for byte with the login
// name the user database gives for that uid, so no case, Unicode spelling or
// trailing character makes another account's name. A peer whose owner is not
// known, or whose uid has no user-database entry, registers no name. A peer
// that is not local (its address is not this machine's: another machine,
// another network namespace) is judged by nothing here.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace vrk::registry {

// The login name of `uid` in the user database; nothing when it has no entry
// or the lookup fails. May wait on the user database: not on an event loop.
std::optional<std::string> login_name(uid_t uid);

// The account a registration of `request`'s peer is judged by. Nothing to
// judge (`judged` false) when the request came over no connection, from a
// peer known to be elsewhere (another machine, another network namespace:
// the kernel holds no socket of it here) or from root; a peer whose address
// could not be read is judged as if it were local. `uid` is empty when its
// owner is not known, which no rule admits. `elsewhere` tells a peer known to
// be elsewhere.
struct RegisteringAccount {
    bool judged = false;
    std::optional<uid_t> uid{};
    bool elsewhere = false;
};
RegisteringAccount registering_account(const http::Request& request);

// Whether the peer of `request`'s connection may register `username`. A
// request that came over no connection is not judged. Asks the user database
// on the blocking pool.
boost::asio::awaitable<bool> may_register(const http::Request& request, std::string_view username);

// The answer to a registration refused by `may_register`: 403 with the text
// every refusal of another account carries. Logs one WARN per peer uid and
// minute, with the uid and the peer's port only.
http::Response refused_registration(const http::Request& request);

}  // namespace vrk::registry
