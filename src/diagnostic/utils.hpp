// Writing the HTML report file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vrk::diagnostic {

inline constexpr std::string_view kReportName = "vrk-diagnostics-output.html";

// How writing the report ended.
struct OutputOutcome {
    enum class Status { written, not_opened, write_failed, flush_failed };
    Status status = Status::written;
    std::error_code error;
};

// Writes `html` whole as "<folder>/vrk-diagnostics-output.html": into a new
// file that replaces the old one only once it is complete (a link of that
// name is replaced, never written through), with the permissions a plain
// create would give. On any failure the earlier report stays as it was.
OutputOutcome output_html(const std::filesystem::path& folder, std::string_view html);

}  // namespace vrk::diagnostic
