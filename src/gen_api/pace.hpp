// The PACE secret of a Luxembourg eID request, taken from the "X-Pace-Pin" or
// "X-Pace-Can" header and decrypted with the device key unless the server runs
// insecure.
//
// A route takes it as an extracted record, after its path, query and body:
//
//     awaitable<Result<T>> step(const CardCall& card, gen_api::PaceHeader pace);
//
// The extraction only chooses the header (PaceLayerException when there is
// none, or when a PACE header is not visible ASCII text); the value is
// decrypted later, on the blocking pool, by `open_pace`.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/secret.hpp"
#include "gen_api/gen_state/app_state.hpp"
#include "gen_api/route.hpp"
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

// The chosen PACE header: its kind and its value as sent (still encrypted
// unless the server runs insecure).
struct PaceHeader {
    PaceSecretType type = PaceSecretType::Pin;
    core::SecretString value;
};

// "X-Pace-Pin" wins over "X-Pace-Can" (names in any letter case, the first
// value of a repeated header); neither: PaceLayerException. A value of either
// header that is not visible ASCII text is PaceLayerException too, so a broken
// "X-Pace-Pin" never falls back to "X-Pace-Can".
Result<PaceHeader> choose_pace_header(const http::Request& request);

// The header's secret: as sent when `insecure`, else decrypted with the device
// key of `user_folder`; a value that does not decrypt leaves `secret` absent.
// Blocks (key file, RSA): `open_pace` runs it on the blocking pool.
PaceInfo decrypt_pace(const PaceHeader& header, bool insecure, const std::filesystem::path& user_folder);

// decrypt_pace on the blocking pool.
boost::asio::awaitable<PaceInfo> open_pace(const PaceHeader& header, bool insecure,
                                           std::filesystem::path user_folder);

// choose_pace_header then decrypt_pace, in one call.
Result<PaceInfo> get_pace_info(const http::Request& request, const AppState& app,
                               const std::filesystem::path& user_folder);

namespace detail {

// A route's PaceHeader: a request without a usable PACE header is answered
// PaceLayerException and the handler never runs.
template <>
struct Extractor<PaceHeader> {
    static std::optional<PaceHeader> get(Ctx& ctx, std::span<const PathSegment>,
                                         std::optional<http::Response>& failure) {
        auto chosen = choose_pace_header(ctx.request);
        if (!chosen) {
            failure = error_response(chosen.error());
            return std::nullopt;
        }
        return std::move(chosen).value();
    }
};

}  // namespace detail

}  // namespace vrk::gen_api
