// The device-key routes of vrk-api, at the application root:
//
//   GET  /device-key          the device public key text ("device.pub")
//   GET  /device-key-rotate   a new device key pair; answers true
//   POST /encrypt             encrypts a text for the device public key
//   POST /decrypt             decrypts such a text (debug mode only)
//
// GET /device-key-rotate and POST /decrypt change state or reveal a secret, so
// besides the application's own layers they only answer a request whose first
// "X-CSRF-Token" value is the client marker; any other request gets the answer
// of a path no route takes (404, empty body), which tells a foreign page
// nothing. The marker is checked before the body is looked at.
//
// The key operations (key generation, key files, RSA) run on the blocking
// pool. Plaintexts, ciphertexts and key texts are never logged.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "core/json_reader.hpp"
#include "core/record.hpp"
#include "gen_api/route.hpp"
#include "sys/root_routes.hpp"

namespace vrk::api {

// Log target of the four handlers.
inline constexpr std::string_view kSecurityRoutesLogTarget = "vrk_api::security::sec";

// Body of POST /encrypt: the plain text; missing and null both mean absent.
struct EncryptDataRequest {
    std::optional<std::string> data;
    static constexpr auto fields() { return std::tuple{record::field("data", &EncryptDataRequest::data)}; }
};

// Body of POST /decrypt: the base64 of a ciphertext for the device public key.
struct DecryptDataRequest {
    std::optional<std::string> data;
    static constexpr auto fields() { return std::tuple{record::field("data", &DecryptDataRequest::data)}; }
};

// The data of the /encrypt and /decrypt answers: {"data": text}, null when absent.
struct CryptoDataResponse {
    std::optional<std::string> data;
    static constexpr auto fields() { return std::tuple{record::nullable("data", &CryptoDataResponse::data)}; }
};

boost::asio::awaitable<Result<bool>> get_device_key_rotate(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<CryptoDataResponse>> post_encrypt(gen_api::Ctx& ctx,
                                                                gen_api::Json<EncryptDataRequest> body);
// Answers the envelope itself, so that the plaintext is wiped once rendered.
boost::asio::awaitable<Result<gen_api::Raw>> post_decrypt(gen_api::Ctx& ctx, gen_api::Json<DecryptDataRequest> body);

// The four routes at the application root; no loaded-module name. An exception
// in a key operation answers the route's error.
inline constexpr gen_api::Route kSecurityRoutes[] = {
    gen_api::route<sys::get_device_key>("GET", "/device-key", "get_device_key", VRKError::DeviceCertNotFoundError),
    gen_api::route<post_encrypt>("POST", "/encrypt", "post_encrypt", VRKError::DeviceCertNotFoundError),
    gen_api::marked_route<post_decrypt>("POST", "/decrypt", "post_decrypt", VRKError::DeviceCertNotFoundError),
    gen_api::marked_route<get_device_key_rotate>("GET", "/device-key-rotate", "get_device_key_rotate",
                                                 VRKError::InitialisationError),
};

inline constexpr gen_api::Module kSecurityModule{"", kSecurityRoutesLogTarget, gen_api::Mount::root, kSecurityRoutes};

}  // namespace vrk::api
