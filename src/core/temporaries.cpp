/*
 * Sweeps one folder for leftover files, leaving the verdict on each to the caller's callback, and
 * probes whether a process id is in use. The two functions share no state.
 */
#include "core/temporaries.hpp"

#include <signal.h>

#include <cerrno>
#include <system_error>

namespace vrk::core {

namespace fs = std::filesystem;

std::vector<std::string> remove_temporaries(const fs::path& folder, std::string_view prefix,
                                            const std::function<bool(std::string_view middle)>& stale) {
    constexpr std::string_view kSuffix = ".tmp";
    std::vector<std::string> removed;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test comes first: it ensures a middle of at least one byte, so prefix and
        // suffix never overlap below.
        if (name.size() <= prefix.size() + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix))
            continue;
        const std::string_view middle =
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
        std::error_code ignored;
        if (it->symlink_status(ignored).type() != fs::file_type::regular || !stale(middle)) continue;
        if (fs::remove(it->path(), ignored)) removed.push_back(name);
    }
    return removed;
}

bool process_runs(pid_t pid) {
    if (pid <= 0) return false;
    // Signal 0 delivers nothing, it only checks; EPERM still proves the process exists.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace vrk::core
