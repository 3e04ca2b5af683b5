/*
 * Takes a check map's mutex without waiting and hands the held lock to the caller, or throws.
 */
#include "diagnostic/check_map.hpp"

#include <stdexcept>

namespace vrk::diagnostic {

std::unique_lock<std::mutex> lock(CheckMap& map) {
    std::unique_lock held(map.mutex, std::try_to_lock);
    if (!held.owns_lock()) throw std::logic_error("a check map is already in use");
    return held;
}

}  // namespace vrk::diagnostic
