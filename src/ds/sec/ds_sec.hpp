// Signed messages exchanged with the Distribution Service: compact RS256 JWS
// texts whose claim "vrk" carries a record. Outgoing messages are signed with
// the device private key "device_der.priv", incoming ones verified with the DS
// public key "vrkds.pub"; both files are read from the user folder at every
// call, never cached.
//
// A record travels as follows:
//   - to be sent, it is writable by the compact JSON writer (a free
//     `write_json(vrk::json::Writer&, const T&)` found by argument-dependent lookup);
//   - to be received, it declares
//         static std::optional<T> from_json(std::string_view json_text);
//     which reads the exact JSON text of the "vrk" member (nothing when the
//     text is not a T).
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commons/exceptions/vrk_error.hpp"
#include "core/json_writer.hpp"

namespace vrk::ds {

inline constexpr std::string_view kDsSecLogTarget = "vrk_api::ds::ds_sec";

// The DS public key file of the user folder (the device key file names are
// those of security/device_keys.hpp).
inline constexpr std::string_view kDsPubKeyFile = "vrkds.pub";

// A created message expires this long after its "iat".
inline constexpr std::int64_t kJwsLifetimeSeconds = 900;

template <class T>
concept DsPayload = requires(std::string_view text) {
    { T::from_json(text) } -> std::same_as<std::optional<T>>;
};

// Signs `payload_json` (one JSON value, written as it stands) as the claim
// "vrk" of a compact RS256 JWS:
//   header {"alg":"RS256","typ":"JWT","kid":<issuer>}
//   claims {"iss":<issuer>,"sub":<issuer>,"aud":<audience>,"exp":now+900,"iat":now,"vrk":<payload>}
// with the PKCS#1 DER private key "device_der.priv" of `user_folder`.
// A key file that is missing, unreadable or not a PKCS#1 RSA private key, or a
// failed signing step: DsJweError (no message is made).
vrk::Result<std::string> create_jws_from_json(std::string_view issuer, std::string_view audience,
                                              std::string_view payload_json,
                                              const std::filesystem::path& user_folder, std::int64_t now);
vrk::Result<std::string> create_jws_from_json(std::string_view issuer, std::string_view audience,
                                              std::string_view payload_json,
                                              const std::filesystem::path& user_folder);

template <json::Writable T>
vrk::Result<std::string> create_jws(std::string_view issuer, std::string_view audience, const T& payload,
                                    const std::filesystem::path& user_folder, std::int64_t now) {
    return create_jws_from_json(issuer, audience, json::to_string(payload), user_folder, now);
}

template <json::Writable T>
vrk::Result<std::string> create_jws(std::string_view issuer, std::string_view audience, const T& payload,
                                    const std::filesystem::path& user_folder) {
    return create_jws_from_json(issuer, audience, json::to_string(payload), user_folder);
}

// Verifies a DS message with the PEM RSA public key "vrkds.pub" of
// `user_folder` and answers the exact JSON text of its claim "vrk".
// Refused, always as DsCommunicationError: a key file missing, unreadable or
// not a PEM RSA public key; a text that is not three base64url parts; a header
// whose "alg" is not "RS256"; a signature that does not verify; claims that
// are not a JSON object; "exp" missing, given twice, not an unsigned integer,
// or earlier than now minus 60 seconds; "vrk" missing or given twice.
// "nbf", "iat", "iss", "sub", "aud", "typ" and "kid" are not checked.
vrk::Result<std::string> validate_and_parse_jws_json(const std::filesystem::path& user_folder,
                                                     std::string_view jws, std::int64_t now);
vrk::Result<std::string> validate_and_parse_jws_json(const std::filesystem::path& user_folder,
                                                     std::string_view jws);

// The same, answering the record read from the "vrk" text; a text that does
// not read as a T: DsCommunicationError.
template <DsPayload T>
vrk::Result<T> validate_and_parse_jws(const std::filesystem::path& user_folder, std::string_view jws,
                                      std::int64_t now) {
    vrk::Result<std::string> text = validate_and_parse_jws_json(user_folder, jws, now);
    if (!text) return text.error();
    std::optional<T> record = T::from_json(*text);
    if (!record) return VRKError::DsCommunicationError;
    return std::move(*record);
}

template <DsPayload T>
vrk::Result<T> validate_and_parse_jws(const std::filesystem::path& user_folder, std::string_view jws) {
    vrk::Result<std::string> text = validate_and_parse_jws_json(user_folder, jws);
    if (!text) return text.error();
    std::optional<T> record = T::from_json(*text);
    if (!record) return VRKError::DsCommunicationError;
    return std::move(*record);
}

}  // namespace vrk::ds
