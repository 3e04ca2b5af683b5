// The PIN entry points of the PKCS#11 token modules, on the token frame's PIN
// choice with its PIN-pad step off (a PKCS#11 PIN always goes to the token):
// the request's PIN, then (signing and validation only) the cached bulk PIN,
// then with `osDialog` false InvalidInput, else the PIN dialog ("Pin",
// "Please enter your pin:", the request's time-out).
//
// Signing and validation answer with what the bulk-PIN core does with the
// cache (pin_to_keep): a PIN the token refused at C_Login is never kept and
// wipes the cache when it came from it; the answer itself is unchanged.
// The caller holds the bulk-PIN lock (when it signs) and then the slot lock.
// The token calls follow the request's token (see Pkcs11Token): one made again
// on a library initialised afresh updates its slot.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/secret.hpp"
#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/mod_pkcs11/pkcs11_token.hpp"

namespace vrk::modules::frames {

using mod_pkcs11::Pkcs11Token;
using mod_pkcs11::TokenOutcome;

// True when the token accepted the PIN; the cache is left as it is.
boost::asio::awaitable<Result<bool>> verify_pin_helper(gen_api::VerifyPinRequest request, Pkcs11Token& token,
                                                       const gen_api::AppData& app);
boost::asio::awaitable<PinOutcome<std::string>> sign_helper(gen_api::SignRequest request, Pkcs11Token& token,
                                                            const gen_api::AppData& app,
                                                            std::optional<core::SecretString> cached_pin,
                                                            std::optional<bool> bulk);
boost::asio::awaitable<PinOutcome<bool>> validate_signature_helper(gen_api::ValidateSignatureRequest request,
                                                                   Pkcs11Token& token, const gen_api::AppData& app,
                                                                   std::optional<core::SecretString> cached_pin,
                                                                   std::optional<bool> bulk);
// Never uses the cached PIN; any token failure is PKCS11Exception.
boost::asio::awaitable<Result<std::string>> auth_helper(gen_api::AuthenticationRequest request, Pkcs11Token& token,
                                                        const gen_api::AppData& app);

// No PIN: InvalidPinError; else reader_verify_pin.
boost::asio::awaitable<TokenOutcome<bool>> h_verify_global_pin(std::optional<core::SecretString> pin,
                                                               Pkcs11Token& token);
// No `pin`: InvalidPinError; no `id`: CertificateNotFoundException; else the
// token operation's answer unchanged.
boost::asio::awaitable<TokenOutcome<std::string>> h_sign(gen_api::SignRequest request, Pkcs11Token& token);
boost::asio::awaitable<TokenOutcome<bool>> h_validate_signature(gen_api::ValidateSignatureRequest request,
                                                                Pkcs11Token& token);
// As h_sign, but any failure of the signature is PKCS11Exception.
boost::asio::awaitable<Result<std::string>> h_auth(gen_api::AuthenticationRequest request, Pkcs11Token& token);

}  // namespace vrk::modules::frames
