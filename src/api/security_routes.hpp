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
#include "core/json_writer.hpp"
#include "gen_api/route.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace vrk::api {

// Log target of the four handlers.
inline constexpr std::string_view kSecurityRoutesLogTarget = "vrk_api::security::sec";

// Body of POST /encrypt: the plain text; missing and null both mean absent.
struct EncryptDataRequest {
    std::optional<std::string> data;
    static constexpr auto json_fields() { return std::tuple{json::field("data", &EncryptDataRequest::data)}; }
};

// Body of POST /decrypt: the base64 of a ciphertext for the device public key.
struct DecryptDataRequest {
    std::optional<std::string> data;
    static constexpr auto json_fields() { return std::tuple{json::field("data", &DecryptDataRequest::data)}; }
};

// The data of the /encrypt and /decrypt answers: {"data": text}, null when absent.
struct CryptoDataResponse {
    std::optional<std::string> data;
};
void write_json(json::Writer& w, const CryptoDataResponse& r);

// Whether the first "X-CSRF-Token" value equals the client marker (compared in
// constant time).
bool has_client_marker(const http::Request& request);

boost::asio::awaitable<http::Response> get_device_key(gen_api::Ctx& ctx);
boost::asio::awaitable<http::Response> get_device_key_rotate(gen_api::Ctx& ctx);
boost::asio::awaitable<http::Response> post_encrypt(gen_api::Ctx& ctx, gen_api::Json<EncryptDataRequest> body);
boost::asio::awaitable<http::Response> post_decrypt(gen_api::Ctx& ctx, gen_api::Json<DecryptDataRequest> body);

// Registers the four routes at the root of `router`; adds no loaded-module name.
void configure_security(http::Router& router, const gen_api::AppDataHandle& data);

}  // namespace vrk::api
