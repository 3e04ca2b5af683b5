// The PKCS#11 token operations on the API side: the certificate reads, the
// token information, and the PIN, signing and validation operations, on a
// context and a slot or on a request's token (Pkcs11Token, pkcs11.hpp), each
// turning every failure into one VRKError. Every call into the library runs
// on the blocking pool.
//
// `lock_slot` (inside the certificate reads and the PIN, signing and
// validation operations) gives one lock per (library, slot), held from the
// session's opening to its logout, the classification re-read included. A
// login belongs to the token, not to its session, and any session's C_Logout
// ends it (a certificate listing's included): so no session on the slot opens
// or logs out inside another request's login. The PIN choice, the token
// information and the usage count stay outside it. Lock order: the bulk-PIN
// lock first, then the slot lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "core/result.hpp"
#include "modules/mod_pkcs11/pkcs11.hpp"
#include "reader/pkcs11/pkcs11_impl.hpp"

namespace vrk::modules::mod_pkcs11 {

// ---- conversions ----------------------------------------------------------------

// `id` and `data` trimmed of white space at both ends; the rest unchanged.
VrkCertificateInfo trim_certificate_info(const VrkCertificateInfo& info);
commons::CertificateResponse to_certificate_response(const VrkCertificateInfo& info);

// ---- token operations ------------------------------------------------------------

// A PIN operation's result, and whether the token refused the PIN at C_Login
// (so the bulk-PIN core drops a refused cached PIN; the answer is unchanged).
template <class T>
struct TokenOutcome {
    Result<T> result;
    bool pin_refused = false;
    // The call found the token or its slot gone (kept only by a call that
    // may still initialise the library again).
    bool token_gone = false;
};

// One call on a context and a slot (the overloads on a Pkcs11Token further
// down add the request's re-initialisation).
// Absent when the token holds no certificate. Failure: PKCS11ReaderException.
boost::asio::awaitable<Result<std::optional<std::vector<VrkCertificateInfo>>>> reader_get_certificates(
    ContextHandle context, SlotId slot);
// Failure (no such id, or any token failure): CertificateNotFoundError.
boost::asio::awaitable<Result<std::optional<commons::CertificateResponse>>> reader_get_certificate(
    ContextHandle context, SlotId slot, std::string id);
// {"module", "info": the token information, "infoType": "PKCS11"}.
// Failure: PKCS11ReaderException.
boost::asio::awaitable<Result<commons::ModuleInfo>> reader_get_token_info(ContextHandle context,
                                                                          commons::ModuleDescription module,
                                                                          SlotId slot);
// These operations and the two certificate reads above wait for the slot's
// lock first.
// A login, closed at once. Failure: the classification, final InvalidPinError.
boost::asio::awaitable<TokenOutcome<bool>> reader_verify_pin(ContextHandle context, SlotId slot, std::string pin);
// `data` is strict base64 (DecodingError before any session). Failure: the
// classification, final PKCS11Exception.
boost::asio::awaitable<TokenOutcome<std::string>> reader_sign(ContextHandle context, SlotId slot, std::string pin,
                                                              std::string id, std::string algorithm, std::string data);
// `signature` is strict base64 (DecodingError before any session); `data` goes
// to the token as it is. A signature that does not verify is a failure.
boost::asio::awaitable<TokenOutcome<bool>> reader_validate_signature(ContextHandle context, SlotId slot,
                                                                     std::string pin, std::string id,
                                                                     std::string algorithm, std::string data,
                                                                     std::string signature);

// The same operations on a request's token, with its one re-initialisation
// when the token or its slot is gone (Pkcs11Token). A listing without any
// certificate, and an id no certificate has, ask the token information once
// to tell an empty token from a gone one.
boost::asio::awaitable<Result<std::optional<std::vector<VrkCertificateInfo>>>> reader_get_certificates(
    Pkcs11Token& token);
boost::asio::awaitable<Result<std::optional<commons::CertificateResponse>>> reader_get_certificate(Pkcs11Token& token,
                                                                                                  std::string id);
boost::asio::awaitable<Result<commons::ModuleInfo>> reader_get_token_info(Pkcs11Token& token,
                                                                          commons::ModuleDescription module);
boost::asio::awaitable<TokenOutcome<bool>> reader_verify_pin(Pkcs11Token& token, std::string pin);
boost::asio::awaitable<TokenOutcome<std::string>> reader_sign(Pkcs11Token& token, std::string pin, std::string id,
                                                              std::string algorithm, std::string data);
boost::asio::awaitable<TokenOutcome<bool>> reader_validate_signature(Pkcs11Token& token, std::string pin,
                                                                     std::string id, std::string algorithm,
                                                                     std::string data, std::string signature);

// The error after a failed login, signature or verification, from the token
// flags read again (first row wins): unreadable PKCS11ReaderException,
// to-be-changed PinChangeNeeded, locked PinBlockedError, final try
// InvalidPin1RetriesRemaining, user PIN not initialised PKCS11InitException,
// else `final_case`; a flag the reading lacks (or a reading without flags)
// meets no row.
VRKError classify_token_state(const reader_lib::Outcome<reader_lib::PKCS11TokenInfo>& fresh, VRKError final_case);

}  // namespace vrk::modules::mod_pkcs11
