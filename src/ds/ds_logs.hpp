// The log archive uploaded to the DS log service: "vrk-logs.zip" in the user
// folder, one stored entry per ".log" file lying directly in that folder.
//
// The archive is written whole to a temporary file of the folder and renamed
// into place, so an upload never reads half an archive. These calls block on
// the disk: coroutines run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "core/result.hpp"

namespace vrk::ds {

inline constexpr std::string_view kLogArchiveFileName = "vrk-logs.zip";

// The entries directly inside `folder` (not the folder itself, nothing
// deeper) whose full path, as text, ends with `suffix` (byte for byte, case
// counts), in listing order. Folders are listed too; entries that cannot be
// read are skipped.
std::vector<std::filesystem::path> find_files_in_dir_by_predicate(const std::filesystem::path& folder,
                                                                  std::string_view suffix);

// Packs the ".log" files of `folder` into "<folder>/vrk-logs.zip": stored
// entries named by the file name alone ("unknown.log" for a name that is not
// UTF-8), dated now (UTC). Answers the archive's path; nothing, with an empty
// "vrk-logs.zip" left behind, when no ".log" entry was found (found entries
// that are not regular files are skipped: then the archive has no entry).
// FileCreationException when the archive cannot be created or placed,
// ReadAccessException when a log file cannot be read, WriteAccessException
// when the archive cannot be written; the previous archive then stays.
Result<std::optional<std::filesystem::path>> create_zip_log_archive(const std::filesystem::path& folder);

}  // namespace vrk::ds
