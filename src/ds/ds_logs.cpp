/*
 * Packs the log files of a folder into one uncompressed zip and swaps it in for the previous
 * archive. create_zip_log_archive lists the files, opens a temporary file in the same folder, lets
 * write_zip fill it through its descriptor and then renames it. TemporaryFile owns both the
 * descriptor and the name, so each early return closes and deletes the unfinished file and leaves
 * the old archive in place.
 */
#include "ds/ds_logs.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace vrk::ds {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vrk_api::ds::ds_utils";

constexpr fs::perms kArchivePerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// The time to give libarchive so that the entry's DOS date and time (which
// libarchive writes in local time) show the current UTC time.
std::time_t utc_as_local_time() {
    // mktime reads the UTC clock fields as if they were local. At 12:00 UTC on a machine two hours
    // ahead, the result is the instant whose local time is 12:00, two hours before now, and
    // libarchive then writes 12:00.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // Lets mktime work out whether daylight saving applies; gmtime_r sets the field to 0.
    utc.tm_isdst = -1;
    const std::time_t shifted = std::mktime(&utc);
    return shifted == static_cast<std::time_t>(-1) ? now : shifted;
}

std::optional<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.rdbuf()->pubsetbuf(nullptr, 0);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// A temporary file of the folder, removed unless renamed into place.
struct TemporaryFile {
    fs::path path;
    int fd = -1;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) {
            // The error code overload keeps a failed removal from throwing out of the destructor.
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
};

// Writes the stored zip of `files` into the temporary file. Blocks.
Result<void> write_zip(TemporaryFile& out, const std::vector<fs::path>& files) {
    log::Span span(kTarget, "create_zip_from_log_files");
    std::unique_ptr<archive, decltype(&archive_write_free)> zip(archive_write_new(), &archive_write_free);
    // The order matters: the format must be set before its "zip:" options, and both before the
    // output is opened.
    if (!zip || archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
        archive_write_set_options(zip.get(), "zip:compression=store,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        archive_write_open_fd(zip.get(), out.fd) != ARCHIVE_OK)
        return VRKError::WriteAccessException;
    const std::time_t when = utc_as_local_time();
    for (const fs::path& file : files) {
        std::error_code ec;
        // Skips folders whose name ends in ".log", and files that have gone since the listing.
        if (!fs::is_regular_file(file, ec)) continue;
        // The size in the header and the data come from this one copy, so they agree even when the
        // log grows meanwhile.
        const auto bytes = read_whole(file);
        if (!bytes) return VRKError::ReadAccessException;
        const std::string name = file.filename().string();
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_copy_pathname(entry.get(), unicode::is_valid_utf8(name) ? name.c_str() : "unknown.log");
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes->size()));
        archive_entry_set_mtime(entry.get(), when, 0);
        if (archive_write_header(zip.get(), entry.get()) != ARCHIVE_OK) return VRKError::WriteAccessException;
        if (!bytes->empty() &&
            archive_write_data(zip.get(), bytes->data(), bytes->size()) != static_cast<la_ssize_t>(bytes->size()))
            return VRKError::WriteAccessException;
        if (archive_write_finish_entry(zip.get()) != ARCHIVE_OK) return VRKError::WriteAccessException;
    }
    // Closing writes the zip's central directory, so it must come before fsync. It is called
    // explicitly because the unique_ptr's deleter drops the status.
    if (archive_write_close(zip.get()) != ARCHIVE_OK) return VRKError::WriteAccessException;
    if (::fsync(out.fd) != 0) return VRKError::WriteAccessException;
    return {};
}

}  // namespace

// A folder that cannot be opened gives an empty list, which create_zip_log_archive treats like a
// folder without logs.
std::vector<fs::path> find_files_in_dir_by_predicate(const fs::path& folder, std::string_view suffix) {
    log::Span span(kTarget, "find_files_in_dir_by_predicate");
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return found;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (unicode::to_valid_utf8(path.string()).ends_with(suffix)) found.push_back(path);
    }
    return found;
}

Result<std::optional<fs::path>> create_zip_log_archive(const fs::path& folder) {
    log::Span span(kTarget, "create_zip_log_archive");
    const fs::path archive_path = folder / std::string(kLogArchiveFileName);
    const std::vector<fs::path> files = find_files_in_dir_by_predicate(folder, ".log");
    // The empty file replaces an earlier archive, so old logs do not stay behind under that name.
    if (files.empty()) {
        if (core::write_file_atomic(archive_path, "", kArchivePerms)) return VRKError::FileCreationException;
        return std::optional<fs::path>{};
    }

    // The same folder means the same file system, which rename needs to replace the archive in one
    // step. The name cannot end in ".log", so a leftover is never packed as a log.
    std::string pattern = (folder / ".vrk-logs.zip.XXXXXX").string();
    TemporaryFile out;
    out.fd = ::mkstemp(pattern.data());
    if (out.fd < 0) return VRKError::FileCreationException;
    out.path = pattern;
    const Result<void> written = write_zip(out, files);
    if (!written) return written.error();
    std::error_code ec;
    // mkstemp creates the file for its owner alone; the wider permissions are set before the file
    // gets its final name.
    fs::permissions(out.path, kArchivePerms, ec);
    fs::rename(out.path, archive_path, ec);
    if (ec) return VRKError::FileCreationException;
    // The temporary name no longer exists after the rename; clearing it leaves the destructor only
    // the descriptor to close.
    out.path.clear();
    return std::optional<fs::path>{archive_path};
}

}  // namespace vrk::ds
