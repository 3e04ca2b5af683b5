/*
 * Turns a request's PACE header into a usable secret in two steps: choose_pace_header picks and
 * checks the header without needing the key, then decrypt_pace produces the secret. open_pace
 * moves the decryption off the worker, while get_pace_info does both steps on the calling thread
 * and may block it. A missing header is an error, but a failed decryption shows only as an absent
 * secret.
 */
#include "gen_api/pace.hpp"

#include <utility>

#include "core/blocking_pool.hpp"
#include "security/device_keys.hpp"

namespace vrk::gen_api {

std::string_view name(PaceSecretType type) { return type == PaceSecretType::Pin ? "Pin" : "Can"; }

std::string printable(const PaceInfo& info) {
    // After a failed PIN decryption this gives "PaceInfo { secret_type: Some(Pin), secret: None
    // }".
    std::string out = "PaceInfo { secret_type: ";
    out += info.secret_type ? "Some(" + std::string(name(*info.secret_type)) + ")" : std::string("None");
    out += ", secret: ";
    out += info.secret ? "<present>" : "None";
    out += " }";
    return out;
}

Result<PaceHeader> choose_pace_header(const http::Request& request) {
    const auto pin = request.headers.first("X-Pace-Pin");
    const auto can = request.headers.first("X-Pace-Can");
    // Both headers are read: either one that is no visible ASCII text (a tab
    // included) refuses the request.
    if ((pin && !http::is_visible_ascii(*pin)) || (can && !http::is_visible_ascii(*can)))
        return VRKError::PaceLayerException;
    if (pin) return PaceHeader{PaceSecretType::Pin, core::SecretString(*pin)};
    if (can) return PaceHeader{PaceSecretType::Can, core::SecretString(*can)};
    return VRKError::PaceLayerException;
}

PaceInfo decrypt_pace(const PaceHeader& header, bool insecure, const std::filesystem::path& user_folder) {
    PaceInfo info;
    info.secret_type = header.type;
    if (insecure) {
        info.secret.emplace(header.value.view());
    } else if (auto decrypted = security::device_priv_key_decrypt(header.value.view(), user_folder)) {
        info.secret = std::move(decrypted).value();
    }
    return info;
}

boost::asio::awaitable<PaceInfo> open_pace(const PaceHeader& header, bool insecure,
                                           std::filesystem::path user_folder) {
    // Without decryption there is no key file or RSA work, so the pool is skipped.
    if (insecure) co_return decrypt_pace(header, true, user_folder);
    // The job holds the header by reference and reads it on a pool thread, so the caller must keep
    // the header alive until the await finishes; the folder is moved into the job.
    auto job = [&header, folder = std::move(user_folder)] { return decrypt_pace(header, false, folder); };
    auto decrypting = core::on_blocking_pool(std::move(job));
    co_return co_await std::move(decrypting);
}

Result<PaceInfo> get_pace_info(const http::Request& request, const AppState& app,
                               const std::filesystem::path& user_folder) {
    auto header = choose_pace_header(request);
    if (!header) return header.error();
    return decrypt_pace(*header, app.insecure, user_folder);
}

}  // namespace vrk::gen_api
