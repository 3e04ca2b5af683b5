// The pieces of compact RS256 JSON Web Signatures shared by the bearer-token
// check and the messages exchanged with the Distribution Service: splitting
// the three unpadded base64url parts, the "alg" check of the header, RSA keys
// from PEM texts and DER, RS256 signing and verification, and the expiry
// check with its leeway.
//
// Nothing here logs; key material is wiped from the buffers this code owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/ossl.hpp"

namespace vrk::security::jws {

using PKeyPtr = ossl::PKeyPtr;

// A message may have expired this many seconds ago and still pass.
inline constexpr std::int64_t kExpiryLeewaySeconds = 60;

// The current UTC time in whole seconds since 1970-01-01T00:00:00Z.
std::int64_t unix_now();

// Whether `exp` (seconds since the epoch) is still good at `now`: exp is not
// earlier than now minus the leeway (exp equal to that bound passes).
bool within_expiry(std::uint64_t exp, std::int64_t now);

// An RSA public key from the first PEM block of `pem`: a "PUBLIC KEY" block
// (SubjectPublicKeyInfo with rsaEncryption) or an "RSA PUBLIC KEY" block
// (PKCS#1 RSAPublicKey). nullptr for anything else.
PKeyPtr load_rsa_public_key_pem(std::string_view pem);

// An RSA private key from the raw DER bytes of a PKCS#1 RSAPrivateKey (no
// PKCS#8 wrapping, nothing after it). nullptr for anything else.
PKeyPtr load_rsa_private_key_pkcs1_der(std::string_view der);

// RSASSA-PKCS1-v1_5 with SHA-256: the raw signature bytes, or nothing when
// the key cannot sign.
std::optional<std::string> sign_rs256(EVP_PKEY& key, std::string_view data);
bool verify_rs256(EVP_PKEY& key, std::string_view data, std::string_view signature);

// The compact serialization of `header_json` and `claims_json` signed with
// RS256 by `key`: three unpadded base64url parts joined by ".". The texts are
// taken as they are.
std::optional<std::string> sign_compact(EVP_PKEY& key, std::string_view header_json,
                                        std::string_view claims_json);

// A compact JWS taken apart; `signing_input` points into the token.
struct CompactParts {
    std::string_view signing_input;  // "<part 1>.<part 2>"
    std::string header;              // decoded part 1
    std::string payload;             // decoded part 2
    std::string signature;           // decoded part 3
};

// Exactly three parts, each strict unpadded base64url; nothing otherwise.
std::optional<CompactParts> split_compact(std::string_view token);

// Whether the header is a JSON object whose "alg" is the string "RS256" (given
// once; other members are not looked at).
bool header_names_rs256(std::string_view header_json);

// The decoded payload of a compact JWS whose header names RS256 and whose
// signature verifies with `key`; nothing otherwise.
std::optional<std::string> verified_payload(EVP_PKEY& key, std::string_view token);

// Whether the text is one JSON value whose outermost form is an object (only
// the first character after white space is looked at; the caller still parses
// the whole text).
bool starts_as_object(std::string_view json);

// One member of a JSON object: its key (unescaped) and the exact text of its value.
struct JsonMember {
    std::string key;
    std::string_view value;  // points into the text that was read
};

// The members of a JSON object text, in order, duplicates kept. Nothing when
// the text is not strict JSON (no byte-order mark, well-formed UTF-8), is not
// an object, or nests deeper than 127 levels.
std::optional<std::vector<JsonMember>> read_object_members(std::string_view json);

// An unsigned JSON integer text (digits only: no sign, fraction or exponent)
// that fits 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_unsigned(std::string_view json_number);

}  // namespace vrk::security::jws
