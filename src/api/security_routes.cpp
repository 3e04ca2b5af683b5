#include "api/security_routes.hpp"

#include <openssl/crypto.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commons/exceptions/vrk_error.hpp"
#include "gen_api/response.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "ds/ds_client.hpp"
#include "ds/ds_sync.hpp"
#include "security/device_keys.hpp"
#include "sys/root_routes.hpp"

namespace vrk::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = kSecurityRoutesLogTarget;

void wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void log_certs_exist(const std::filesystem::path& folder, std::string_view suffix = {}) {
    sys::log_device_certs_exist(folder, suffix);
}

// Runs a key operation on the blocking pool; an exception reaches the route
// frame, which answers the route's error.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F job) {
    auto work = core::on_blocking_pool(std::move(job));
    co_return co_await std::move(work);
}

}  // namespace

asio::awaitable<Result<bool>> get_device_key_rotate(gen_api::Ctx& ctx) {
    const std::filesystem::path& folder = ctx.app.user_folder;
    log_certs_exist(folder, ", will be overwritten or initialized");

    // Replaces the five key files and the cached device key together, or
    // keeps the old ones whole: the answer is signed with the new key.
    // Online, the device registers again under its new key before the answer;
    // the answer does not depend on how that went. A failed rotation
    // registers nothing.
    std::unique_ptr<ds::DsClient> client;
    if (ctx.app.ds) client = ds::resolve_client(*ctx.app.ds);
    auto job = [&folder] { return security::rotate_device_cert(folder); };
    const auto rotated = co_await on_pool(std::move(job));
    if (!rotated) co_return rotated.error();
    if (client) {
        auto registering = ds::register_after_rotate(std::move(client), ctx.app.launcher, *ctx.app.ds);
        co_await std::move(registering);
    }
    co_return true;
}

asio::awaitable<Result<CryptoDataResponse>> post_encrypt(gen_api::Ctx& ctx, gen_api::Json<EncryptDataRequest> body) {
    if (!body.value.data) co_return VRKError::InvalidInput;
    const std::filesystem::path& folder = ctx.app.user_folder;
    log_certs_exist(folder);

    const std::string& plaintext = *body.value.data;
    auto job = [&plaintext, &folder] { return security::device_pub_key_encrypt(plaintext, folder); };
    auto encrypted = co_await on_pool(std::move(job));
    wipe(*body.value.data);
    if (!encrypted) co_return VRKError::DeviceCertNotFoundError;
    co_return CryptoDataResponse{std::move(encrypted).value()};
}

asio::awaitable<Result<gen_api::Raw>> post_decrypt(gen_api::Ctx& ctx, gen_api::Json<DecryptDataRequest> body) {
    if (!ctx.app.debug) co_return VRKError::DebugModeOnly;
    const std::filesystem::path& folder = ctx.app.user_folder;
    log_certs_exist(folder);
    if (!body.value.data) co_return VRKError::InvalidInput;

    const std::string& ciphertext = *body.value.data;
    auto job = [&ciphertext, &folder] { return security::device_priv_key_decrypt(ciphertext, folder); };
    auto decrypted = co_await on_pool(std::move(job));
    if (!decrypted) co_return VRKError::DeviceCertNotFoundError;

    auto envelope = gen_api::create_signature_data_response(
        folder, std::optional<CryptoDataResponse>(CryptoDataResponse{std::string(decrypted->view())}));
    gen_api::Raw answer{gen_api::json_response(envelope)};
    wipe(*envelope.data->data);
    co_return answer;
}

}  // namespace vrk::api
