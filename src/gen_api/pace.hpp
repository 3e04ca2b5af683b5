// The PACE secret of a Luxembourg eID request, taken from the "X-Pace-Pin" or
// "X-Pace-Can" header and decrypted with the device key unless the server runs
// insecure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commons/exceptions/vrk_error.hpp"
#include "core/secret.hpp"
#include "gen_api/gen_state/app_state.hpp"
#include "http/message.hpp"

namespace vrk::gen_api {

enum class PaceSecretType { Pin, Can };

std::string_view name(PaceSecretType type);

struct PaceInfo {
    std::optional<core::SecretString> secret;  // absent when decryption failed
    std::optional<PaceSecretType> secret_type;
};

// The printable form: the type and whether a secret is present, never the secret.
std::string printable(const PaceInfo& info);

// "X-Pace-Pin" wins over "X-Pace-Can"; neither: PaceLayerException. A secret
// that does not decrypt leaves `secret` absent. A header value that is not
// visible ASCII text counts as absent.
Result<PaceInfo> get_pace_info(const http::Request& request, const AppState& app,
                               const std::filesystem::path& user_folder);

}  // namespace vrk::gen_api
