/*
 * Names the temporary files of received files and clears those whose writer is gone. The writer's
 * process id is put into the name and parsed back from it at clean-up, so the name's pattern and
 * the parsing must change together.
 */
#include "modules/mod_filex/filex_temporaries.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>

#include "core/log.hpp"
#include "core/temporaries.hpp"
#include "modules/mod_filex/filex_transfer.hpp"

namespace vrk::modules::mod_filex {

namespace {

// The id of the process that wrote a temporary whose name holds `middle`
// ("<pid>.<n>"); nothing for a name of another shape.
std::optional<pid_t> writer_of(std::string_view middle) {
    // Both numbers must fill their side of the first dot: 123.4 gives 123, while 12x.4, 0.4 and
    // 123.4.5 give nothing.
    const auto dot = middle.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == middle.size()) return std::nullopt;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(middle.data(), middle.data() + dot, pid);
    if (ec != std::errc() || end != middle.data() + dot || pid <= 0) return std::nullopt;
    std::uint64_t n = 0;
    const auto [rest, rest_ec] = std::from_chars(middle.data() + dot + 1, middle.data() + middle.size(), n);
    if (rest_ec != std::errc() || rest != middle.data() + middle.size()) return std::nullopt;
    return pid;
}

}  // namespace

std::string download_temporary_name(std::uint64_t n) {
    return std::string(kDownloadTemporaryPrefix) + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
}

void remove_stale_download_temporaries(const std::filesystem::path& folder) {
    const pid_t self = ::getpid();
    const auto removed = core::remove_temporaries(folder, kDownloadTemporaryPrefix, [self](std::string_view middle) {
        // A name that yields no process id makes this false, so files of another shape stay.
        const auto pid = writer_of(middle);
        return pid && (*pid == self || !core::process_runs(*pid));
    });
    for (const std::string& name : removed)
        log::event(kTransferTarget, log::Level::Debug, "Removed a stale temporary file: " + log::quoted(name));
}

}  // namespace vrk::modules::mod_filex
