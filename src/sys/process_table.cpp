/*
 * Maps process ids to executable names through /proc and searches them by name. get_proc tests the
 * calling process first, then walks the entries of /proc and asks process_name about each numeric
 * one until a name matches. No table is kept, and an entry whose name cannot be read, such as a
 * process that has just ended, is passed over.
 */
#include "sys/process_table.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/log.hpp"
#include "sys/sys_error.hpp"

namespace vrk::sys {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

std::string last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    std::uint32_t pid = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, pid);
    // The whole text must be a number that fits 32 bits: "12a" stops before the end and "self" has
    // no digits, so both are refused.
    if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
    return pid;
}

}  // namespace

std::optional<std::string> process_name(std::uint32_t pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::error_code ec;
    const fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (!ec && !exe.empty()) {
        std::string target = exe.string();
        // "/usr/bin/foo (deleted)" is cut to "/usr/bin/foo", which gives "foo" below.
        if (target.size() > kDeletedMark.size() && target.ends_with(kDeletedMark))
            target.resize(target.size() - kDeletedMark.size());
        return last_component(target);
    }
    std::ifstream in(dir / "cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    std::string first;
    // NUL bytes separate the words of cmdline, so this reads the first word only.
    std::getline(in, first, '\0');
    if (first.empty()) return std::nullopt;  // kernel threads and exited processes
    return last_component(first);
}

std::optional<ProcInfo> get_proc(std::string_view name) {
    log::Span span(kSystemTarget, "get_proc");
    const auto self = static_cast<std::uint32_t>(::getpid());
    if (auto own = process_name(self); own && *own == name) return ProcInfo{*own, self};

    std::error_code ec;
    // An error while opening or advancing ends the walk, and the answer is then "not found".
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = parse_pid(it->path().filename().native());
        if (!pid || *pid == self) continue;
        const auto found = process_name(*pid);
        if (found && *found == name) return ProcInfo{*found, *pid};
    }
    return std::nullopt;
}

}  // namespace vrk::sys
