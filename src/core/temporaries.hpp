// Temporary files that a process ended in the middle of a write (killed, or
// the machine stopped) leaves behind: "<prefix><middle>.tmp", directly in one
// folder. Start-up removes the ones nobody is writing any more.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::core {

// Removes the regular files directly in `folder` (links and folders stay)
// whose names are `prefix`, a non-empty middle and ".tmp", and for which
// `stale(middle)` holds. Answers the names removed; a folder that cannot be
// read removes nothing.
std::vector<std::string> remove_temporaries(const std::filesystem::path& folder, std::string_view prefix,
                                            const std::function<bool(std::string_view middle)>& stale);

// Whether a process with the id `pid` runs now (one of another user included).
bool process_runs(pid_t pid);

}  // namespace vrk::core
