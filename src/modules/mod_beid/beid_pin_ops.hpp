// The Belgian eID card operations that use a PIN, per generation
// (beid_pin_card.hpp: verify_pin<G>, sign<G>, authenticate<G>): verify the
// PIN, sign a digest, authenticate. The PIN routes (beid_pin_routes.hpp) call
// them with a request whose PIN is already prepared (frames::prepare_pin).
//
// Each operation, in this order: an empty reader id or a request that breaks
// its content rules is InvalidInput (the rules' messages are not logged);
// `sign` and `authenticate` put the generation's algorithm names over
// `algorithm` (1.8: beidv18::map_hash_algorithm; 1.7 as received); the PIN
// choice (frames::choose_pin: PIN pad, request, cached PIN for `sign` only,
// dialog); one card call on a new connection. A reply carrying `success`
// (true or false) is a result; otherwise error code 103, 104, 105, 106 give
// InvalidPin2RetriesRemaining, InvalidPin1RetriesRemaining, PinBlockedError,
// InvalidPinError, anything else ReaderError. A failed connection or call is
// SandboxConnectionError.
//
// `verify_pin` and `sign` also say what the bulk-PIN signing core does with the
// cached PIN (frames::pin_to_keep); `verify_pin` always leaves it.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/secret.hpp"
#include "gen_api/requests.hpp"
#include "modules/frames/token_pin.hpp"

namespace vrk::modules::mod_beid {

// The signature (or authentication) text, trimmed; absent when the reply
// carries `success` but no data.
using CardText = std::optional<std::string>;

}  // namespace vrk::modules::mod_beid
