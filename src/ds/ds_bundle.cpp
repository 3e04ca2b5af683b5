/*
 * Fetches the certificate bundle over https, keeps its backup and digest files, and unpacks it
 * into the user folder. A download streams into a temporary file while its SHA-256 is computed;
 * only a matching file comes back as a DownloadedBundle, which deletes it unless
 * install_as_bundle() renames it into place. Unpacking takes names, flags and methods from the zip
 * central directory, lets libarchive decode the contents into a staging folder, and moves files to
 * their targets only once staging has succeeded. Coroutines run the blocking halves of both on the
 * blocking pool.
 */
#include "ds/ds_bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

#include "commons/defaults/defaults.hpp"
#include "core/atomic_file.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "ds/curl_transfer.hpp"
#include "ds/ds_client.hpp"

namespace vrk::ds {

namespace fs = std::filesystem;

namespace {

using boost::asio::awaitable;

constexpr std::string_view kTarget = "vrk_api::ds::ds_utils";

// Mode 0644, given to the backup and the digest file.
constexpr fs::perms kFilePerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

void debug(const std::string& message) { log::event(kTarget, log::Level::Debug, message); }
void info(const std::string& message) { log::event(kTarget, log::Level::Info, message); }
void warn(const std::string& message) { log::event(kTarget, log::Level::Warn, message); }
void error(const std::string& message) { log::event(kTarget, log::Level::Error, message); }

fs::path in_folder(const fs::path& folder, std::string_view name) { return folder / std::string(name); }

// ---- download --------------------------------------------------------------------

struct Sink {
    std::FILE* file = nullptr;
    EVP_MD_CTX* hash = nullptr;
    // Tells a local write or hash error from a network one, since libcurl reports both as a failed
    // transfer.
    bool failed = false;
};

// libcurl's write callback: it must answer the number of bytes it was given, and another number
// aborts the transfer. File and hash are fed the same chunk, so the digest covers what was written
// without reading the file again.
std::size_t write_to_sink(char* chunk, std::size_t size, std::size_t count, void* data) {
    auto* sink = static_cast<Sink*>(data);
    const std::size_t n = size * count;
    if (std::fwrite(chunk, 1, n, sink->file) != n || EVP_DigestUpdate(sink->hash, chunk, n) != 1) {
        sink->failed = true;
        return 0;  // stops the transfer
    }
    return n;
}

// Two digits a byte, high half first: 0xAF gives "af".
std::string lower_hex(const unsigned char* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

bool is_https(std::string_view uri) {
    constexpr std::string_view kScheme = "https://";
    if (uri.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = uri[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kScheme[i]) return false;
    }
    return true;
}

// Fetches the uri into a new temporary file of the folder and checks it.
// Blocks: runs on the pool.
Result<DownloadedBundle> download_blocking(const std::string& uri, const fs::path& folder,
                                           const std::string& expected_digest) {
    debug("...downloading file: '" + std::string(kBundleFileName) + "'");
    debug("...downloading to: '" + in_folder(folder, kBundleFileName).string() + "'");

    // A name in the target folder itself, so that the later rename stays on one file system.
    // mkstemp() replaces the XXXXXX in place, and `pattern` then holds the real name.
    std::string pattern = (folder / ".vrk.zip.download-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        debug("...the download file cannot be created: " + std::string(std::strerror(errno)));
        return VRKError::ConfigurationError;
    }
    // From here the object owns the temporary file: an early return below destroys it and so
    // removes the file.
    DownloadedBundle bundle{fs::path(pattern)};
    // Once fdopen() succeeds the stream owns `fd`, so later exits call fclose() and not close().
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        return VRKError::ConfigurationError;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Sink sink{file, hash.get()};
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1) {
        std::fclose(file);
        return VRKError::ConfigurationError;
    }

    const CurlHandle handle = new_curl_handle();
    if (!handle) {
        std::fclose(file);
        return VRKError::DsCommunicationError;
    }
    const CurlLibrary& curl = *curl_library();
    char detail[CURL_ERROR_SIZE] = {};
    CURLcode code = set_transfer_defaults(curl, handle.get(), detail);
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl.easy_setopt(handle.get(), option, value);
    };
    set(CURLOPT_URL, uri.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_WRITEFUNCTION, &write_to_sink);
    set(CURLOPT_WRITEDATA, &sink);
    if (code == CURLE_OK) code = curl.easy_perform(handle.get());
    long status = 0;
    curl.easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // Closed before the results are judged, because buffered bytes may fail to reach the disk only
    // now.
    const bool closed = std::fclose(file) == 0;

    // Asked before `code`: a refused chunk also makes libcurl report an error, and a full disk
    // would then be taken for a communication failure.
    if (sink.failed || !closed) {
        debug("...the download could not be written");
        return VRKError::ConfigurationError;
    }
    if (code != CURLE_OK) {
        debug("...the download failed: " + std::string(curl.easy_strerror(code)) +
              (detail[0] != '\0' ? " (" + std::string(detail) + ")" : std::string()));
        return VRKError::DsCommunicationError;
    }
    // libcurl counts a complete HTTP answer as success, so a 404 page must be caught here;
    // redirects are not followed, so a 302 is refused as well.
    if (status < 200 || status > 299) {
        debug("...the download was answered with HTTP status " + std::to_string(status));
        return VRKError::DsCommunicationError;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest.data(), &length) != 1) return VRKError::ConfigurationError;
    const std::string actual = lower_hex(digest.data(), length);
    // Compared as text, so the expected digest must be 64 lower-case hex digits; the same digest
    // in upper case would not match.
    if (actual != expected_digest) {
        debug("...the downloaded file's digest " + actual + " is not the digest the DS signed");
        return VRKError::DsCommunicationError;
    }
    debug("...Successful download to " + std::string(kBundleFileName));
    return bundle;
}

// ---- the zip central directory -------------------------------------------------------

// What the central directory says of one member.
struct Member {
    std::string name;  // UTF-8
    // Bit 0 marks an encrypted member, bit 11 a name stored as UTF-8.
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
};

// Little-endian: the bytes 34 12 (hex) give 0x1234. The casts to unsigned char keep bytes from
// 0x80 up from being sign-extended. There is no bounds check: the caller must know that at + 1, or
// at + 3 for u32(), is inside.
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Bytes below 0x80 are ASCII and are copied. 0x80 maps to U+00C7, below 0x800, and becomes C3 87;
// 0xB0 maps to U+2591 and becomes E2 96 91. Three bytes are enough for the whole table.
std::string cp437_to_utf8(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
            continue;
        }
        const char16_t cp = kCp437High[byte - 0x80];
        if (cp < 0x800) {
            text += static_cast<char>(0xC0 | (cp >> 6));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            text += static_cast<char>(0xE0 | (cp >> 12));
            text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return text;
}

// The members in central-directory order, or nothing when the file is no zip
// archive this code reads (no end record, a broken directory, zip64).
std::optional<std::vector<Member>> read_central_directory(const std::string& b) {
    constexpr std::size_t kEndSize = 22;
    if (b.size() < kEndSize) return std::nullopt;
    std::size_t end = std::string::npos;
    // The end record may be followed by a comment of up to 0xFFFF bytes, so the search goes
    // backwards over that span. For a file of 100000 bytes, `at` runs from 99978 down to 34443.
    // The decrement sits in the loop condition, so that position 0 is tried too in a small file.
    const std::size_t lowest = b.size() > kEndSize + 0xFFFF ? b.size() - kEndSize - 0xFFFF : 0;
    for (std::size_t at = b.size() - kEndSize + 1; at-- > lowest;) {
        // The signature alone could also occur inside a comment or member data; the record counts
        // only if its comment ends exactly where the file does.
        if (u32(b, at) == 0x06054b50 && at + kEndSize + u16(b, at + 20) == b.size()) {
            end = at;
            break;
        }
    }
    if (end == std::string::npos) return std::nullopt;
    const std::uint16_t count = u16(b, end + 10);
    const std::uint32_t offset = u32(b, end + 16);
    // All-ones values mark zip64, whose real numbers are stored elsewhere. A count of 0 is
    // accepted and gives an empty list, not a failure.
    if (count == 0xFFFF || offset == 0xFFFFFFFF || offset > end) return std::nullopt;
    std::vector<Member> members;
    std::size_t at = offset;
    for (std::uint16_t i = 0; i < count; ++i) {
        // The fixed 46 bytes of a record are checked before its fields are read, and the variable
        // part once its lengths are known.
        if (at + 46 > end || u32(b, at) != 0x02014b50) return std::nullopt;
        Member m;
        m.flags = u16(b, at + 8);
        m.method = u16(b, at + 10);
        const std::size_t name_length = u16(b, at + 28);
        // The extra field and the comment are not used, but must be stepped over to reach the next
        // record.
        const std::size_t rest = name_length + u16(b, at + 30) + u16(b, at + 32);
        if (at + 46 + rest > end) return std::nullopt;
        const std::string_view raw(b.data() + at + 46, name_length);
        m.name = (m.flags & 0x0800) != 0 ? std::string(raw) : cp437_to_utf8(raw);
        members.push_back(std::move(m));
        at += 46 + rest;
    }
    return members;
}

bool readable_method(std::uint16_t method) {
    return method == 0 || method == 8 || method == 12 || method == 93;  // stored, deflate, bzip2, zstd
}

// ---- staging and placing -------------------------------------------------------------

struct Placed {
    // Position in the central directory; also the staged file's name and the number in the output
    // lines.
    std::size_t index;
    fs::path relative;
    bool folder;
    std::uint64_t size;
};

// Whether a path below the folder passes through a symbolic link (the folder
// itself is taken as it is).
bool through_link(const fs::path& folder, const fs::path& relative, bool include_last) {
    fs::path at = folder;
    // For "a/b/c.pem" the loop asks about a, a/b and, only with include_last, a/b/c.pem. A
    // component that does not exist yet is no link and passes. `relative` must not be empty, or
    // std::prev() would step before its beginning; safe_member_path() never answers an empty path.
    const auto last = std::prev(relative.end());
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        if (it == last && !include_last) break;
        at /= *it;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
    }
    return false;
}

struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

// Reads every member into `staging`. Answers false at the first member that
// cannot be read or written.
bool stage_members(const fs::path& archive_path, const std::vector<Member>& members, const fs::path& staging,
                   std::vector<Placed>& placed) {
    ArchiveReader reader;
    archive_read_support_format_zip_seekable(reader.a);
    archive_read_support_filter_none(reader.a);
    if (archive_read_open_filename(reader.a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) return false;
    for (std::size_t index = 0; index < members.size(); ++index) {
        archive_entry* entry = nullptr;
        // A warning (a name libarchive cannot convert) is no failure: the
        // name used is the central directory's, decoded above.
        if (archive_read_next_header(reader.a, &entry) < ARCHIVE_WARN) return false;
        const Member& member = members[index];
        // One encrypted member refuses the whole bundle, while nothing has been placed yet.
        if ((member.flags & 0x0001) != 0 || archive_entry_is_encrypted(entry) != 0) return false;
        // Links, and below them names that safe_member_path() refuses, are skipped without failing
        // the bundle.
        if (archive_entry_filetype(entry) == AE_IFLNK) continue;
        const auto relative = safe_member_path(member.name);
        if (!relative) continue;
        // A trailing slash marks a folder in a zip; it is read from the stored name because
        // safe_member_path() drops it.
        const bool folder = !member.name.empty() && member.name.back() == '/';
        std::error_code ec;
        if (folder) {
            placed.push_back({index, *relative, true, 0});
            continue;
        }
        if (!readable_method(member.method)) return false;
        // Named by index, so a member's own name reaches no path during staging, and two members
        // of one name do not overwrite each other here.
        const fs::path staged = staging / std::to_string(index);
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        std::uint64_t size = 0;
        std::array<char, 64 * 1024> buffer{};
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.a, buffer.data(), buffer.size());
            if (n < 0) return false;
            if (n == 0) break;
            out.write(buffer.data(), n);
            size += static_cast<std::uint64_t>(n);
        }
        // Closing flushes, so a late write error shows in the stream state tested next.
        out.close();
        if (!out) return false;
        placed.push_back({index, *relative, false, size});
    }
    return true;
}

// `ok` is what tells an unreadable file from an empty one, as both can give an empty string.
std::string read_whole(const fs::path& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ok = !in.bad();
    return bytes;
}

}  // namespace

// ---- the files --------------------------------------------------------------------

bool is_ds_ssl_registered(const fs::path& user_folder) {
    std::error_code ec;
    // symlink_status() looks at the entry itself, so a link whose target is gone still counts as
    // registered. A lookup error counts as not registered.
    const auto status = fs::symlink_status(in_folder(user_folder, kSslDigestFileName), ec);
    return !ec && fs::exists(status);
}

void backup_local_ssl(const fs::path& user_folder) {
    log::Span span(kTarget, "backup_local_ssl");
    const fs::path source = in_folder(user_folder, kBundleFileName);
    std::error_code ec;
    if (!fs::exists(source, ec)) {
        warn("=> The file vrk.zip is not at " + log::quoted(user_folder.string()) + " or does not exist.");
        return;
    }
    const auto bytes = core::read_file(source);
    // write_file_atomic() answers an error code, which is true on failure, so a failed read and a
    // failed write both lead here.
    if (!bytes || core::write_file_atomic(in_folder(user_folder, kBundleBackupFileName), *bytes, kFilePerms)) {
        error("=> Error while creating a backup for the certificates");
        return;
    }
    info("=> Certificate backup created");
}

void delete_local_ssl_zip(const fs::path& user_folder) {
    log::Span span(kTarget, "delete_local_ssl_zip", log::Level::Info, {{"user_path", user_folder.string()}});
    std::error_code ec;
    // A file that is already gone is no error to fs::remove(); other errors end in `ec` and are
    // not reported.
    fs::remove(in_folder(user_folder, kBundleFileName), ec);
}

void delete_ds_ssl(const fs::path& user_folder) {
    log::Span span(kTarget, "delete_ds_ssl");
    std::error_code ec;
    fs::remove(in_folder(user_folder, kSslDigestFileName), ec);
}

Result<void, std::string> write_ds_ssl_hash_json_to_file(const fs::path& user_folder, std::string_view digest) {
    log::Span span(kTarget, "write_ds_ssl_hash_json_to_file");
    const std::string text = json::to_string(SSLDigest{std::string(digest)});
    const fs::path path = in_folder(user_folder, kSslDigestFileName);
    debug("File path for DS SSL Digest: " + log::quoted(path.string()));
    if (const std::error_code ec = core::write_file_atomic(path, text, kFilePerms)) return ec.message();
    return {};
}

Result<SSLDigest, std::string> read_ds_ssl_hash_to_object(const fs::path& user_folder) {
    log::Span span(kTarget, "read_ds_ssl_hash_to_object");
    const fs::path path = in_folder(user_folder, kSslDigestFileName);
    std::error_code ec;
    // This serves the log only; the read below decides, since the file may appear or vanish
    // between the two.
    debug(std::string("Ds SSL Digest exists: ") + (fs::exists(path, ec) ? "true" : "false"));
    const auto bytes = core::read_file(path);
    if (!bytes) return std::string("\"ds-ssl.json\" cannot be read");
    if (!unicode::is_valid_utf8(*bytes)) return std::string("\"ds-ssl.json\" is not UTF-8");
    return read_ssl_digest(*bytes);
}

// ---- the download --------------------------------------------------------------------

DownloadedBundle::~DownloadedBundle() {
    // Empty after a successful install: the file then has its final name and must stay.
    if (file_.empty()) return;
    std::error_code ec;
    fs::remove(file_, ec);
}

Result<void, std::string> DownloadedBundle::install_as_bundle() {
    std::error_code ec;
    // The rename replaces an existing vrk.zip in one step. `file_` is cleared only after success,
    // so on failure the destructor still removes the download.
    fs::rename(file_, file_.parent_path() / std::string(kBundleFileName), ec);
    if (ec) return ec.message();
    file_.clear();
    return {};
}

awaitable<Result<DownloadedBundle>> download_file(std::string uri, fs::path user_folder,
                                                  std::string expected_digest) {
    log::Span span(kTarget, "download_file");
    if (!is_https(uri)) {
        debug("...the download address is not an https address; nothing is fetched");
        co_return VRKError::DsCommunicationError;
    }
    auto job = [uri = std::move(uri), folder = std::move(user_folder), digest = std::move(expected_digest)] {
        return download_blocking(uri, folder, digest);
    };
    auto result = co_await core::on_blocking_pool(std::move(job));
    co_return result;
}

// ---- the unpacking ---------------------------------------------------------------------

std::optional<fs::path> safe_member_path(std::string_view name) {
    // A NUL would cut the name short once it is passed to a system call.
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    // Absolute, a network prefix (two slashes or backslashes) or a drive ("C:").
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t stop = name.find('/', start);
        if (stop == std::string_view::npos) stop = name.size();
        const std::string_view part = name.substr(start, stop - start);
        // Resolved on the text alone, without asking the file system: "a/../b.pem" gives "b.pem",
        // while "../b.pem" has nothing to drop and is refused.
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = stop + 1;
    }
    // Names such as "./" or "a/.." mean the folder itself and leave nothing to create.
    if (parts.empty()) return std::nullopt;
    fs::path relative;
    for (const auto& part : parts) relative /= part;
    return relative;
}

// `out` collects a line for each item placed and keeps them on failure. Moves are not undone, so
// false may come after some targets were already replaced.
bool unzip_bundle_blocking(const fs::path& user_folder, const fs::path& archive_path, std::string& out) {
    bool ok = false;
    const std::string bytes = read_whole(archive_path, ok);
    if (!ok) return false;
    const auto members = read_central_directory(bytes);
    if (!members) {
        out += "The zip file provided from the DS is not valid\n";
        return false;
    }

    // Staged inside the user folder, because rename() cannot cross file systems.
    std::string pattern = (user_folder / ".vrk-bundle-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    const fs::path staging(pattern);
    // Removes the staging folder on each return after this, with whatever was not moved out. It
    // holds a reference to `staging`, so it must be declared after it.
    struct Cleanup {
        const fs::path& path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{staging};

    std::vector<Placed> placed;
    if (!stage_members(archive_path, *members, staging, placed)) return false;

    for (const Placed& p : placed) {
        const fs::path target = user_folder / p.relative;
        // A folder's last component is checked too, since create_directories() would accept a link
        // to a directory there. A file's is not: rename() replaces a link of that name instead of
        // writing through it.
        if (through_link(user_folder, p.relative, p.folder)) continue;
        std::error_code ec;
        if (p.folder) {
            fs::create_directories(target, ec);
            if (ec) return false;
            out += "File " + std::to_string(p.index) + " extracted to \"" + target.string() + "\"\n";
            continue;
        }
        // An archive may list a file without a record for its folder.
        fs::create_directories(target.parent_path(), ec);
        if (ec) return false;
        // An existing file is replaced; if two members lead to the same target, the later one
        // wins.
        fs::rename(staging / std::to_string(p.index), target, ec);
        if (ec) return false;
        out += "File " + std::to_string(p.index) + " extracted to \"" + target.string() + "\" (" +
               std::to_string(p.size) + " bytes)\n";
    }
    return true;
}

awaitable<bool> unzip_local_ssl(fs::path user_folder, fs::path archive) {
    log::Span span(kTarget, "unzip_local_ssl");
    auto job = [folder = std::move(user_folder), archive = std::move(archive)] {
        std::string out;
        const bool ok = unzip_bundle_blocking(folder, archive, out);
        // Printed whether or not the unpacking succeeded, so the items placed before a failure are
        // still listed.
        std::cout << out << std::flush;
        return ok;
    };
    const bool ok = co_await core::on_blocking_pool(std::move(job));
    co_return ok;
}

}  // namespace vrk::ds
