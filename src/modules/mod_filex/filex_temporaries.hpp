// The temporary files of received files: ".vrk-download.<pid>.<n>.tmp" in the
// application-data folder (app_data_folder), named by the process that writes
// them. A process killed during a download leaves its file there; the next
// start of vrk-api removes those of processes that no longer run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vrk::modules::mod_filex {

inline constexpr std::string_view kDownloadTemporaryPrefix = ".vrk-download.";

// The name of this process's temporary number `n`.
std::string download_temporary_name(std::uint64_t n);

// Removes from `folder` the download temporaries of processes that no longer
// run. One carrying this process's own id is left over by an earlier process
// that had the same id (this one has received nothing yet). Start-up only.
void remove_stale_download_temporaries(const std::filesystem::path& folder);

}  // namespace vrk::modules::mod_filex
