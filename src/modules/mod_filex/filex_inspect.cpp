/*
 * Answers small questions about a path: whether it exists, its kind, access, size and time. Most
 * go through `stat_of`, and a path that cannot be examined yields a harmless value (false, empty,
 * 0 or the current time) instead of an error. Beside them stand the time format of the answers and
 * the joining of path pieces. Each call looks at the disk anew, so two answers about one path may
 * differ if it changes in between.
 */
#include "modules/mod_filex/filex_inspect.hpp"

#include <sys/stat.h>

#include <ctime>

#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "modules/mod_filex/filex_store.hpp"
#include "platform/file_access.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;

namespace {

void debug(std::string_view message) { log::event(kStoreTarget, log::Level::Debug, message); }

// `stat` follows links, so a link is judged by its target and a broken one fails. A path that may
// not be searched fails in the same way as a missing one.
bool stat_of(const fs::path& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

}  // namespace

bool path_exists(const fs::path& path) {
    struct stat info {};
    return stat_of(path, info);
}

bool is_folder(const fs::path& path) {
    struct stat info {};
    return stat_of(path, info) && S_ISDIR(info.st_mode);
}

// The letters come in the fixed order d, x, r, w: a readable and writable folder gives "drw", a
// program file with all rights "xrw".
std::string access_mode(const fs::path& path, gen_api::PlatformKind kind, std::optional<std::string_view> file_name) {
    struct stat info {};
    if (!stat_of(path, info)) return {};
    std::string letters;
    if (S_ISDIR(info.st_mode)) letters += 'd';
    // Restricted to regular files, because the execute right on a folder means searching it.
    if (S_ISREG(info.st_mode) && platform::has_access(path, platform::Access::execute)) {
        // Kept in a variable because `name` may be a view into it.
        const std::string own_name = path.filename().string();
        const std::string_view name = file_name ? *file_name : std::string_view(own_name);
        // On Windows the execute right alone is not enough: the name must be a program's too.
        if (kind != gen_api::PlatformKind::Windows || platform::windows_program_name(name)) letters += 'x';
    }
    if (platform::has_access(path, platform::Access::read)) letters += 'r';
    if (platform::has_access(path, platform::Access::write)) letters += 'w';
    return letters;
}

MappingStatus check_status(const fs::path& path) {
    log::Span span(kStoreTarget, "check_status");
    return path_exists(path) ? MappingStatus::MAPPED : MappingStatus::UNMAPPED;
}

bool check_file(const fs::path& path) {
    log::Span span(kStoreTarget, "check_file");
    struct stat info {};
    if (!stat_of(path, info) || !S_ISREG(info.st_mode)) return false;
    return platform::has_access(path, platform::Access::read);
}

std::chrono::system_clock::time_point last_modified(const fs::path& path) {
    log::Span span(kStoreTarget, "last_modified");
    struct stat info {};
    if (!stat_of(path, info)) return std::chrono::system_clock::now();
    // Seconds and nanoseconds are added first, then cut to the clock's own precision.
    const auto since_epoch =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

std::uint64_t calc_size(const fs::path& path) {
    log::Span span(kStoreTarget, "calc_size");
    struct stat info {};
    if (!stat_of(path, info) || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

std::string format_time(std::chrono::system_clock::time_point time) {
    // `floor` rounds down before 1970 as well: half a second before the epoch becomes -1, not 0.
    const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    std::tm utc{};
    if (::gmtime_r(&seconds, &utc) == nullptr) return {};
    char text[64];
    // Always in UTC; the epoch gives "01/01/1970 00:00:00", 19 characters, well within the buffer.
    const std::size_t n = std::strftime(text, sizeof text, "%d/%m/%Y %T", &utc);
    return std::string(text, n);
}

std::optional<fs::path> path_build(std::span<const std::string> names) {
    log::Span span(kStoreTarget, "path_build");
    if (names.empty()) return std::nullopt;
    debug("path::build length: " + std::to_string(names.size()));
    fs::path built;
    for (const auto& name : names) {
        // A NUL would end the C string given to `stat`, so a shorter path than the one built would
        // be tested.
        if (name.find('\0') != std::string::npos) return std::nullopt;
        // An absolute piece replaces what was built before it: "/a" then "b" gives "/a/b", but
        // "/a" then "/b" gives "/b".
        built /= name;
    }
    // Spares the quoting work when debug logging is off.
    if (log::enabled(kStoreTarget, log::Level::Debug))
        debug("path::build constructed: " + debug_quoted(core::logged_page_text(built.string())));
    if (!built.is_absolute() || !path_exists(built)) return std::nullopt;
    return built;
}

}  // namespace vrk::modules::mod_filex
