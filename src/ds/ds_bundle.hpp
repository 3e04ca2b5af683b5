// The files of the TLS certificate bundle the Distribution Service hands out,
// all in the user folder:
//   "vrk.zip"      the installed bundle archive,
//   "vrk-bck.zip"  a copy of the previous one,
//   "ds-ssl.json"  the SSLDigest record of the installed bundle's digest,
// and the archive's members, unpacked into the folder.
//
// A bundle is installed only after it has been checked: `download_file`
// speaks https only, wants a 2xx answer and keeps the body in a temporary file
// of the folder whose SHA-256 must equal the digest the DS signed;
// `unzip_local_ssl` reads every member into a staging folder first and moves
// them into place only when all were read. A failure on either road leaves
// "vrk.zip", "ds-ssl.json" and the unpacked files as they were.
//
// Member names keep their relative path below the folder. A name with a NUL,
// an absolute name, one with a drive or network prefix, or one whose ".."
// climbs above the top is skipped silently, as are link members; nothing is
// written through a symbolic link that already exists. Names are UTF-8 when
// the entry says so, else code page 437. Stored, deflate, bzip2 and zstd
// members are read; an encrypted member or another method stops the
// unpacking.
//
// These calls block on the disk (and, for the download, the network); the
// asynchronous ones run their work on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/result.hpp"
#include "ds/ds_records.hpp"

namespace vrk::ds {

inline constexpr std::string_view kBundleFileName = "vrk.zip";
inline constexpr std::string_view kBundleBackupFileName = "vrk-bck.zip";
inline constexpr std::string_view kSslDigestFileName = "ds-ssl.json";

// Whether "ds-ssl.json" exists in the folder (anything of that name).
bool is_ds_ssl_registered(const std::filesystem::path& user_folder);

// Copies "vrk.zip" over "vrk-bck.zip" (written whole by rename). Reports only
// in the log: WARN when there is no "vrk.zip", INFO on success, ERROR when the
// copy fails.
void backup_local_ssl(const std::filesystem::path& user_folder);

// Removes "vrk.zip"; a missing or unremovable file is ignored, silently.
void delete_local_ssl_zip(const std::filesystem::path& user_folder);

// Removes "ds-ssl.json"; a missing or unremovable file is ignored, silently.
void delete_ds_ssl(const std::filesystem::path& user_folder);

// Replaces "ds-ssl.json" with {"digest":"<digest>"} (compact, nothing after
// the brace), whole by rename. Fails with why; the old file then stays.
Result<void, std::string> write_ds_ssl_hash_json_to_file(const std::filesystem::path& user_folder,
                                                         std::string_view digest);

// The record in "ds-ssl.json", or why there is none (absent, unreadable, not
// UTF-8, not an SSLDigest).
Result<SSLDigest, std::string> read_ds_ssl_hash_to_object(const std::filesystem::path& user_folder);

// A downloaded bundle whose digest matched: a temporary file in the user
// folder. The file is removed when the object goes, unless `install_bundle`
// took it.
class DownloadedBundle {
public:
    explicit DownloadedBundle(std::filesystem::path file) : file_(std::move(file)) {}
    DownloadedBundle(DownloadedBundle&& other) noexcept : file_(std::exchange(other.file_, {})) {}
    DownloadedBundle& operator=(DownloadedBundle&& other) noexcept {
        std::swap(file_, other.file_);
        return *this;
    }
    DownloadedBundle(const DownloadedBundle&) = delete;
    ~DownloadedBundle();

    const std::filesystem::path& file() const { return file_; }
    // Renames the file to "vrk.zip" of its folder. Fails with why; the file
    // then stays where it was (and goes with the object).
    Result<void, std::string> install_as_bundle();

private:
    std::filesystem::path file_;
};

// Fetches `uri` (https only: another scheme fails with DsCommunicationError
// and sends nothing) with a fresh libcurl handle: TLS verified, the libcurl
// default proxy handling, no DS header, the limits of the DS transports.
// The answer must be 2xx and the body's SHA-256, in lower-case hex, must
// equal `expected_digest` byte for byte. DsCommunicationError for a transfer
// that fails, another status or another digest; ConfigurationError when the
// temporary file cannot be written. "vrk.zip" is never touched here.
boost::asio::awaitable<Result<DownloadedBundle>> download_file(std::string uri, std::filesystem::path user_folder,
                                                               std::string expected_digest);

// Unpacks `archive` into the user folder through a staging folder inside it.
// On success prints one line per member placed, in archive order, to the
// standard output:
//   File <i> extracted to "<folder>/<name>"            (a folder entry)
//   File <i> extracted to "<folder>/<name>" (<n> bytes) (a file)
// and answers true. An archive that is not a zip prints "The zip file provided
// from the DS is not valid"; that, an unreadable member or a failed write
// answer false with nothing placed. The staging folder is always removed.
boost::asio::awaitable<bool> unzip_local_ssl(std::filesystem::path user_folder, std::filesystem::path archive);

// The relative path a member name is placed at, or nothing when the member
// is to be skipped (NUL, absolute, drive or network prefix, ".." above the
// top). "." components and a ".." after a component are resolved.
std::optional<std::filesystem::path> safe_member_path(std::string_view name);

// The blocking body of `unzip_local_ssl`; the lines go to `out`.
bool unzip_bundle_blocking(const std::filesystem::path& user_folder, const std::filesystem::path& archive,
                           std::string& out);

}  // namespace vrk::ds
