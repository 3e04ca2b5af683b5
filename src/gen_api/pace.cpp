#include "gen_api/pace.hpp"

#include "security/device_keys.hpp"

namespace vrk::gen_api {

namespace {

std::optional<std::string_view> header_text(const http::Request& request, std::string_view name) {
    const auto value = request.headers.first(name);
    if (!value || !http::is_visible_header_text(*value)) return std::nullopt;
    return value;
}

}  // namespace

std::string_view name(PaceSecretType type) { return type == PaceSecretType::Pin ? "Pin" : "Can"; }

std::string printable(const PaceInfo& info) {
    std::string out = "PaceInfo { secret_type: ";
    out += info.secret_type ? "Some(" + std::string(name(*info.secret_type)) + ")" : std::string("None");
    out += ", secret: ";
    out += info.secret ? "<present>" : "None";
    out += " }";
    return out;
}

Result<PaceInfo> get_pace_info(const http::Request& request, const AppState& app,
                               const std::filesystem::path& user_folder) {
    const auto pin = header_text(request, "X-Pace-Pin");
    const auto can = header_text(request, "X-Pace-Can");

    PaceInfo info;
    std::string_view chosen;
    if (pin) {
        info.secret_type = PaceSecretType::Pin;
        chosen = *pin;
    } else if (can) {
        info.secret_type = PaceSecretType::Can;
        chosen = *can;
    } else {
        return VRKError::PaceLayerException;
    }

    if (app.insecure) {
        info.secret.emplace(chosen);
    } else if (auto decrypted = security::device_priv_key_decrypt(chosen, user_folder)) {
        info.secret = std::move(decrypted).value();
    }
    return info;
}

}  // namespace vrk::gen_api
