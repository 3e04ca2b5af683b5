/*
 * Collects facts about the OS, the build, the account and the clock into the parts of an
 * information answer. The three info functions at the end fill their structs from the small
 * helpers above them and keep nothing between calls, so environment, password entry and clock are
 * read afresh. A source that cannot be read becomes a fallback text or an absent field instead of
 * an error. Both time texts share one calendar formatter; local time is made by shifting the
 * seconds before they are formatted.
 */
#include "sys/host_info.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "platform/host_identity.hpp"
#include "sys/sys_error.hpp"

namespace vrk::sys {

namespace {

namespace fs = std::filesystem;

// The password entry of this process's user.
struct PasswordEntry {
    std::optional<std::string> gecos;
    std::optional<std::string> home;
};

PasswordEntry password_entry() {
    // sysconf gives -1 when the system sets no limit; 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    PasswordEntry out;
    // A user without an entry is a return of 0 with a null `found`, so both are tested. The
    // strings of `found` point into `buffer` and are copied into `out` before it goes away.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return out;
    if (found->pw_gecos != nullptr) out.gecos = found->pw_gecos;
    if (found->pw_dir != nullptr) out.home = found->pw_dir;
    return out;
}

// The full name of a GECOS field: its text up to the first ",".
std::optional<std::string> full_name(const std::optional<std::string>& gecos) {
    if (!gecos) return std::nullopt;
    // Without a comma, find gives npos and the whole field is kept; "Full Name,Room 5" gives "Full
    // Name".
    std::string name = gecos->substr(0, gecos->find(','));
    // Trimming only decides whether the name is blank; the returned name keeps its outer spaces.
    if (unicode::trim(name).empty()) return std::nullopt;
    return unicode::to_valid_utf8(name);
}

// A folder's text, dropped when there is none.
std::optional<std::string> folder_text(const std::optional<std::string>& folder) {
    if (!folder || folder->empty()) return std::nullopt;
    return unicode::to_valid_utf8(*folder);
}

// A variable set to the empty text counts as unset, so callers fall back in both cases.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string two(long n) {
    char buf[24];  // any long, sign included
    std::snprintf(buf, sizeof buf, "%02ld", n);
    return buf;
}

// Formats the seconds as a UTC calendar time without zone or fraction: 0 gives
// "1970-01-01T00:00:00". struct tm counts years from 1900 and months from 0, hence the two
// additions.
std::string date_time_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char buf[80];  // six ints of any size and their separators
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buf;
}

constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

// clang defines __GNUC__ as well, so it has to be tested first.
std::string compiler_version() {
#if defined(__clang__)
    return std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
           std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
    return std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__);
#else
    return "0.0.0";
#endif
}

}  // namespace

// "Build-01.lan" gives "build-01"; a name that is empty or starts with "." gives "localhost".
std::string netbios_form(std::string_view host_name) {
    std::string name(host_name.substr(0, host_name.find('.')));
    if (name.empty()) return "localhost";
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return unicode::to_valid_utf8(name);
}

std::string netbios_name() {
    // The zeroed array and the length one short keep the last byte NUL, so a name cut off by
    // gethostname still ends.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return netbios_form(buf);
}

std::string os_user_name() { return platform::current_user_name().value_or("unknown"); }

// `nanoseconds` is the part below one second; 5 gives ".000000005Z".
std::string utc_time_text(std::int64_t seconds, std::uint32_t nanoseconds) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09u", nanoseconds);
    return date_time_text(seconds) + fraction + "Z";
}

std::string local_time_text(std::int64_t seconds, std::uint32_t nanoseconds, long offset_seconds) {
    // Adding the offset first lets the UTC formatter print local clock time: 0 seconds at offset
    // 3600 gives "1970-01-01T01:00:00+01:00".
    std::string text = date_time_text(seconds + offset_seconds);
    if (nanoseconds != 0) {
        char fraction[16];
        // The fraction takes 3, 6 or 9 digits, the fewest that lose nothing: 500000000 gives
        // ".500", 250000 gives ".000250" and 1500 gives ".000001500".
        if (nanoseconds % 1000000 == 0) {
            std::snprintf(fraction, sizeof fraction, ".%03u", nanoseconds / 1000000);
        } else if (nanoseconds % 1000 == 0) {
            std::snprintf(fraction, sizeof fraction, ".%06u", nanoseconds / 1000);
        } else {
            std::snprintf(fraction, sizeof fraction, ".%09u", nanoseconds);
        }
        text += fraction;
    }
    // The sign is split off so that hours and minutes divide as positive numbers: -12600 gives
    // "-03:30".
    const long magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    text += offset_seconds < 0 ? "-" : "+";
    text += two(magnitude / 3600) + ":" + two((magnitude % 3600) / 60);
    return text;
}

commons::InfoOS info_os() {
    log::Span span(kSystemTarget, "info_os");
    commons::InfoOS os;
    os.architecture = kArchitecture;
    os.platform = "Linux";
    os.family = "unix";
    os.os = "linux";
    utsname names{};
    // When uname fails, the text is just "Linux " with nothing after it.
    os.version = std::string("Linux ") + (::uname(&names) == 0 ? unicode::to_valid_utf8(names.release) : "");
    return os;
}

commons::InfoRuntime info_runtime() {
    log::Span span(kSystemTarget, "info_runtime");
    commons::InfoRuntime runtime;
    runtime.runtime = "C++";
    runtime.desktop = unicode::to_valid_utf8(env_text("XDG_CURRENT_DESKTOP").value_or("Unknown"));
    runtime.version = compiler_version();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // Quotient and remainder of one clock reading, so seconds and fraction belong to the same
    // instant.
    runtime.date_time = utc_time_text(ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000));
    return runtime;
}

commons::InfoUser info_user() {
    log::Span span(kSystemTarget, "info_user");
    commons::InfoUser user;
    const PasswordEntry entry = password_entry();
    const std::string logon = os_user_name();
    // An absent or blank full name is replaced by the account name.
    user.name = full_name(entry.gecos).value_or(logon);
    user.username = logon;
    user.host_name = netbios_name();

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // tm_gmtoff is the offset in seconds east of UTC at this very instant, daylight saving
    // included, so it is taken from the same `seconds` that are printed.
    user.timezone = local_time_text(seconds, static_cast<std::uint32_t>(ns % 1000000000), local.tm_gmtoff);

    // HOME wins over the password entry, which serves only when HOME is unset or empty.
    user.home = folder_text(env_text("HOME") ? env_text("HOME") : entry.home);
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (!ec) user.tempdir = folder_text(temp.string());
    // This is the working folder of the process, not the place of its executable. `ec` can be
    // reused because a successful call clears it.
    const fs::path cwd = fs::current_path(ec);
    if (!ec) user.installed_dir = folder_text(cwd.string());
    return user;
}

}  // namespace vrk::sys
