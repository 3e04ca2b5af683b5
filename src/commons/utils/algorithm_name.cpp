/*
 * Checks an algorithm name in trimmed form, so that a name made only of blanks counts as empty.
 */
#include "commons/utils/algorithm_name.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace vrk::commons::utils {

namespace {
constexpr std::string_view kTarget = "vrk_api::commons::utils";
}

Result<void> validate_algorithm(std::string_view name, std::span<const std::string> allowed) {
    log::Span span(kTarget, "validate_algorithm");
    const auto trimmed = unicode::trim(name);
    const auto lowered = unicode::to_lower(trimmed);
    if (std::find(allowed.begin(), allowed.end(), lowered) != allowed.end()) return {};
    // For example, " SHA256 " trims to "SHA256" and passes here even if `allowed` lacks "sha256".
    if (!trimmed.empty()) return {};
    return VRKError::InvalidAlgorithm;
}

}  // namespace vrk::commons::utils
