#include "diagnostic/utils.hpp"

#include "core/source_location.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"

namespace vrk::diagnostic {

namespace {

constexpr std::string_view kTarget = "vrk_diagnostics::diagnostic::utils";

// The mode a plain create gives a new file: 0666 less the process's umask
// (read from /proc, as setting it to learn it would race with other threads).
std::filesystem::perms plain_create_mode() {
    unsigned umask = 022;
    if (const auto status = core::read_file("/proc/self/status")) {
        const auto at = status->find("\nUmask:");
        if (at != std::string::npos) umask = static_cast<unsigned>(std::stoul(status->substr(at + 7), nullptr, 8));
    }
    return static_cast<std::filesystem::perms>(0666u & ~umask);
}

}  // namespace

OutputOutcome output_html(const std::filesystem::path& folder, std::string_view html) {
    log::Span span(kTarget, "output_html");
    const auto path = folder / kReportName;
    log::event_at(vrk::SourceLocation::current(), kTarget, log::Level::Debug,
                  "File path for Diagnostics Output: " + log::quoted(path.string()));
    core::AtomicWriteStep step{};
    const auto ec = core::write_file_atomic(path, html, plain_create_mode(), step);
    if (!ec) return {};
    switch (step) {
        case core::AtomicWriteStep::write: return {OutputOutcome::Status::write_failed, ec};
        case core::AtomicWriteStep::flush: return {OutputOutcome::Status::flush_failed, ec};
        default: return {OutputOutcome::Status::not_opened, ec};
    }
}

}  // namespace vrk::diagnostic
