#include "api/security_routes.hpp"

#include <openssl/crypto.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commons/defaults/defaults.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "commons/response.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "security/device_keys.hpp"

namespace vrk::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = kSecurityRoutesLogTarget;

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The DEBUG event about the key store, before the key operation.
void log_certs_exist(const std::filesystem::path& folder, std::string_view suffix = {}) {
    if (!log::enabled(kTarget, log::Level::Debug)) return;
    std::string message = "Device certs exists? :";
    message += security::has_device_certs(folder) ? "true" : "false";
    message += suffix;
    log::event(kTarget, log::Level::Debug, message);
}

// Runs a key operation on the blocking pool. An exception (file system,
// allocation) becomes `on_exception`; its text names no key material.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_key_operation(F job, VRKError on_exception) {
    try {
        auto work = core::on_blocking_pool(std::move(job));
        co_return co_await std::move(work);
    } catch (const std::exception& e) {
        log::event(kTarget, log::Level::Error, "device key operation failed", {{"error", log::quoted(e.what())}});
    } catch (...) {
        log::event(kTarget, log::Level::Error, "device key operation failed", {{"error", "unknown exception"}});
    }
    co_return on_exception;
}

// Lets only requests that carry the client marker reach `inner`; others get
// the answer of an unknown path.
http::Handler marker_required(http::Handler inner) {
    return [inner = std::move(inner)](http::Request& request,
                                      std::span<const http::PathSegment> segments) -> asio::awaitable<http::Response> {
        if (!has_client_marker(request)) co_return http::Router::not_found();
        auto call = inner(request, segments);
        co_return co_await std::move(call);
    };
}

}  // namespace

void write_json(json::Writer& w, const CryptoDataResponse& r) {
    w.object([&] {
        w.key("data");
        if (r.data) {
            w.value(*r.data);
        } else {
            w.null();
        }
    });
}

bool has_client_marker(const http::Request& request) {
    const auto value = request.headers.first("X-CSRF-Token");
    const std::string& marker = defaults::client_marker();
    return value && value->size() == marker.size() &&
           CRYPTO_memcmp(value->data(), marker.data(), marker.size()) == 0;
}

asio::awaitable<http::Response> get_device_key(gen_api::Ctx& ctx) {
    log::Span span(kTarget, "get_device_key");
    const std::filesystem::path& folder = ctx.app.user_folder;
    log_certs_exist(folder);

    // The text held in memory; the first call reads it on the blocking pool,
    // creating the key pair first when it is missing.
    std::optional<std::string> key = security::cached_device_pub_key(folder);
    if (!key) {
        auto job = [&folder] { return security::get_device_pub_key(folder); };
        auto read = co_await run_key_operation(std::move(job), VRKError::DeviceCertNotFoundError);
        if (!read) co_return error_response(VRKError::DeviceCertNotFoundError);
        key = std::move(read).value();
    }
    co_return commons::data_response(folder, std::move(*key));
}

asio::awaitable<http::Response> get_device_key_rotate(gen_api::Ctx& ctx) {
    log::Span span(kTarget, "get_device_key_rotate");
    const std::filesystem::path& folder = ctx.app.user_folder;
    log_certs_exist(folder, ", will be overwritten or initialized");

    // Replaces the five key files and the cached device key together, or
    // keeps the old ones whole: the answer below is signed with the new key.
    auto job = [&folder] { return security::rotate_device_cert(folder); };
    const auto rotated = co_await run_key_operation(std::move(job), VRKError::InitialisationError);
    if (!rotated) co_return error_response(rotated.error());
    co_return commons::data_response(folder, true);
}

asio::awaitable<http::Response> post_encrypt(gen_api::Ctx& ctx, gen_api::Json<EncryptDataRequest> body) {
    log::Span span(kTarget, "post_encrypt");
    if (!body.value.data) co_return error_response(VRKError::InvalidInput);
    const std::filesystem::path& folder = ctx.app.user_folder;
    log_certs_exist(folder);

    const std::string& plaintext = *body.value.data;
    auto job = [&plaintext, &folder] { return security::device_pub_key_encrypt(plaintext, folder); };
    auto encrypted = co_await run_key_operation(std::move(job), VRKError::DeviceCertNotFoundError);
    wipe(*body.value.data);
    if (!encrypted) co_return error_response(VRKError::DeviceCertNotFoundError);
    co_return commons::data_response(folder, CryptoDataResponse{std::move(encrypted).value()});
}

asio::awaitable<http::Response> post_decrypt(gen_api::Ctx& ctx, gen_api::Json<DecryptDataRequest> body) {
    log::Span span(kTarget, "post_decrypt");
    if (!ctx.app.debug) co_return error_response(VRKError::DebugModeOnly);
    const std::filesystem::path& folder = ctx.app.user_folder;
    log_certs_exist(folder);
    if (!body.value.data) co_return error_response(VRKError::InvalidInput);

    const std::string& ciphertext = *body.value.data;
    auto job = [&ciphertext, &folder] { return security::device_priv_key_decrypt(ciphertext, folder); };
    auto decrypted = co_await run_key_operation(std::move(job), VRKError::DeviceCertNotFoundError);
    if (!decrypted) co_return error_response(VRKError::DeviceCertNotFoundError);

    auto envelope = commons::create_signature_data_response(
        folder, std::optional<CryptoDataResponse>(CryptoDataResponse{std::string(decrypted->view())}));
    http::Response response = commons::json_response(envelope);
    wipe(*envelope.data->data);
    co_return response;
}

void configure_security(http::Router& router, const gen_api::AppDataHandle& data) {
    using gen_api::Json;
    router.add("GET", "/device-key", gen_api::handler<>(data, get_device_key));
    router.add("POST", "/encrypt", gen_api::handler<Json<EncryptDataRequest>>(data, post_encrypt));
    router.add("POST", "/decrypt",
               marker_required(gen_api::handler<Json<DecryptDataRequest>>(data, post_decrypt)));
    router.add("GET", "/device-key-rotate", marker_required(gen_api::handler<>(data, get_device_key_rotate)));
}

}  // namespace vrk::api
