// Where a module's signing differs from the bulk-PIN signing core
// (sign_core.hpp), and the PACE line the core and the token rows write.
#pragma once

#include <string>
#include <string_view>

#include "core/log.hpp"
#include "gen_api/pace.hpp"

namespace vrk::modules::frames {

// Where a module's signing differs from the core.
struct SignOptions {
    // The level of the "Cached pin: true|false" line.
    log::Level cached_pin_level = log::Level::Debug;
    // Whether a card checks the PIN this module signs with (token_signing.hpp).
    bool card_checks_pin = true;
    // The module's cards are reached over PACE: right after the "Cached pin"
    // line the request's PACE header is chosen (none: PaceLayerException,
    // before the reader lookup) and DEBUG "Request Pace Info: Pin|Can" logged;
    // the sign step takes the header from the request again.
    bool reached_over_pace = false;
    // Whether the "Cached pin: true|false" line is written at all.
    bool logs_cached_pin = true;
};
inline constexpr SignOptions kCardCheckedSigning{};

// DEBUG "Request Pace Info: Pin|Can" under the target.
inline void log_pace_kind(std::string_view target, const gen_api::PaceHeader& pace) {
    log::event(target, log::Level::Debug, "Request Pace Info: " + std::string(gen_api::name(pace.type)));
}

}  // namespace vrk::modules::frames
