/*
 * Works out which folders the dynamic loader would search for a library needed by name, and which
 * files its cache names for it. process_loader_setting gathers once what holds for the whole
 * process, and search_folders joins that with the run paths of the chain of loading objects into
 * one ordered list. An element that names no folder to judge stays in that list with a fault
 * instead of being dropped, so the caller can act on it. cache_entries and capability_subfolders
 * cover the two parts that search_folders leaves out.
 */
#include "reader/library_search.hpp"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vrk::reader_lib {

namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
// Goes into the first two system folders, here /lib/x86_64-linux-gnu and
// /usr/lib/x86_64-linux-gnu. One branch of this chain has to apply, since both constants are used
// below without a fallback.
constexpr std::string_view kMultiarch = "x86_64-linux-gnu";
constexpr std::string_view kCapabilityNames[] = {"tls", "x86_64", "haswell", "xeon_phi", "avx512_1"};
#elif defined(__aarch64__)
constexpr std::string_view kMultiarch = "aarch64-linux-gnu";
constexpr std::string_view kCapabilityNames[] = {"tls", "aarch64"};
#elif defined(__i386__)
constexpr std::string_view kMultiarch = "i386-linux-gnu";
constexpr std::string_view kCapabilityNames[] = {"tls", "i386", "i486", "i586", "i686", "sse2"};
#elif defined(__arm__)
constexpr std::string_view kMultiarch = "arm-linux-gnueabihf";
constexpr std::string_view kCapabilityNames[] = {"tls", "v5l", "v6l", "v7l", "vfp", "neon"};
#elif defined(__riscv)
constexpr std::string_view kMultiarch = "riscv64-linux-gnu";
constexpr std::string_view kCapabilityNames[] = {"tls"};
#elif defined(__powerpc64__)
constexpr std::string_view kMultiarch = "powerpc64le-linux-gnu";
constexpr std::string_view kCapabilityNames[] = {"tls", "power8", "power9", "power10"};
#elif defined(__s390x__)
constexpr std::string_view kMultiarch = "s390x-linux-gnu";
constexpr std::string_view kCapabilityNames[] = {"tls", "z13", "z14", "z15", "z16"};
#endif

// The deepest nesting of legacy capability subfolders the loader builds
// (tls / platform / capability).
constexpr int kCapabilityDepth = 3;

// Each element of a ':'-separated run path, $ORIGIN of `origin`.
void add_run_path(std::vector<SearchFolder>& out, SearchSource source, const std::string& text,
                  const fs::path& origin) {
    // Empty elements are kept: "/a::/b" gives "/a", "" and "/b", and an empty text gives one empty
    // element.
    std::string_view rest = text;
    for (;;) {
        const auto colon = rest.find(':');
        const auto element = expand_run_path_element(rest.substr(0, colon), origin);
        out.push_back({source, element.fault, element.folder});
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
}

bool is_folder(const fs::path& path) {
    // stat follows links, so a link to a folder counts as a folder, as it would for the loader.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void add_capability_subfolders(std::vector<fs::path>& out, const fs::path& folder,
                               const std::vector<std::string>& names, int depth) {
    // Ends the recursion. Names may repeat on the way down (tls/tls), so without a bound a link
    // back to a parent could be followed on and on.
    if (depth == 0) return;
    for (const auto& name : names) {
        const fs::path below = folder / name;
        if (!is_folder(below)) continue;
        // Goes deeper before adding the folder itself, so the longest paths come first: with tls
        // and tls/haswell present, tls/haswell is listed before tls.
        add_capability_subfolders(out, below, names, depth - 1);
        out.push_back(below);
    }
}

// Copies the bytes because `at` need not be aligned for a 32-bit read. The value is in the
// machine's own byte order, and the caller must have checked that four bytes exist at `at`.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

}  // namespace

const LoaderSetting& process_loader_setting() {
    // A function-local static: the first call does the work, concurrent callers wait for it, and
    // later changes to the environment are not seen.
    static const LoaderSetting setting = [] {
        LoaderSetting out;
        // A secure-execution program's loader ignores the variable.
        const char* path = std::getenv("LD_LIBRARY_PATH");
        if (path != nullptr && *path != '\0' && ::getauxval(AT_SECURE) == 0) out.library_path = path;

        std::error_code ec;
        const fs::path program = fs::canonical("/proc/self/exe", ec);
        const int fd = ec ? -1 : ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        bool read = false;
        if (fd >= 0 && ::fstat(fd, &status) == 0) {
            // pread may return fewer bytes than asked for, so this loops until all have arrived.
            // An interrupted call is repeated; an error or the end of the file before `size` bytes
            // answers false.
            const ReadAt read_at = [fd](void* bytes, std::uint64_t size, std::uint64_t offset) {
                auto* at = static_cast<unsigned char*>(bytes);
                while (size > 0) {
                    const ssize_t got = ::pread(fd, at, size, static_cast<off_t>(offset));
                    if (got < 0 && errno == EINTR) continue;
                    if (got <= 0) return false;
                    at += got;
                    size -= static_cast<std::uint64_t>(got);
                    offset += static_cast<std::uint64_t>(got);
                }
                return true;
            };
            const LibraryImage image = check_dependency_image(static_cast<std::uint64_t>(status.st_size), read_at);
            if (image.fault == LibraryFileFault::none) {
                read = true;
                // The loader ignores DT_RPATH in an object that also has DT_RUNPATH, so the
                // program's texts count only without one.
                if (image.runpaths.empty()) out.program_rpaths = image.rpaths;
                out.program_origin = program.parent_path();
            }
        }
        if (fd >= 0) ::close(fd);
        // A program whose own run path cannot be read: an empty element,
        // which no folder passes, so nothing is loaded on a guess.
        if (!read) out.program_rpaths = {""};

        const std::string multiarch(kMultiarch);
        out.system_folders = {"/lib/" + multiarch, "/usr/lib/" + multiarch, "/lib", "/usr/lib", "/lib64",
                              "/usr/lib64"};
        for (const auto name : kCapabilityNames) out.capability_names.emplace_back(name);
        // getauxval gives 0 when the kernel passed no platform text, which becomes a null pointer
        // here.
        if (const auto* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM)); platform != nullptr) {
            const std::string name = platform;
            // The name is appended to folders, so a slash, "." or ".." would lead somewhere other
            // than a direct subfolder. A name already in the list would only have the same folders
            // searched twice.
            if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
                std::find(out.capability_names.begin(), out.capability_names.end(), name) ==
                    out.capability_names.end())
                out.capability_names.push_back(name);
        }
        return out;
    }();
    return setting;
}

std::vector<SearchFolder> search_folders(std::span<const ChainLink> chain, const LoaderSetting& setting) {
    std::vector<SearchFolder> out;
    // Without a needing object there is no search, not even of the system folders.
    if (chain.empty()) return out;
    const ChainLink& needing = chain.front();
    // DT_RPATH, of the needing object and its loaders, only without its own DT_RUNPATH.
    if (needing.runpaths.empty()) {
        // The chain starts with the needing object itself, so its own DT_RPATH comes first, then
        // that of each loader further up.
        for (const ChainLink& link : chain) {
            if (!link.runpaths.empty()) continue;  // the loader ignores its DT_RPATH
            for (const auto& text : link.rpaths) add_run_path(out, SearchSource::rpath, text, link.origin);
        }
        // The main program is no link of the chain, so its texts are added last, with its own
        // folder as $ORIGIN.
        for (const auto& text : setting.program_rpaths)
            add_run_path(out, SearchSource::rpath, text, setting.program_origin);
    }
    if (setting.library_path) {
        for (const std::string_view element : library_path_elements(*setting.library_path)) {
            // Only plain absolute folders: an empty or relative element is
            // the working folder, a variable one this code does not expand.
            if (element.empty() || element.front() != '/') {
                // This test comes before the one for variables: "$ORIGIN/lib" does not start with
                // a slash and is reported as relative, while "/opt/$LIB" reaches the next branch.
                // The empty test must stay first, as front() needs a character.
                out.push_back({SearchSource::library_path, LibraryFileFault::run_path_relative, std::string(element)});
            } else if (element.find('$') != std::string_view::npos) {
                out.push_back({SearchSource::library_path, LibraryFileFault::run_path_variable, std::string(element)});
            } else {
                out.push_back({SearchSource::library_path, LibraryFileFault::none, std::string(element)});
            }
        }
    }
    for (const auto& text : needing.runpaths) add_run_path(out, SearchSource::runpath, text, needing.origin);
    for (const auto& folder : setting.system_folders)
        out.push_back({SearchSource::system, LibraryFileFault::none, folder.string()});
    return out;
}

std::vector<std::string_view> library_path_elements(std::string_view text) {
    std::vector<std::string_view> out;
    // "/a;:/b" gives "/a", "" and "/b", and a trailing separator adds one empty element. The views
    // point into the caller's text, which must outlive them.
    for (;;) {
        const auto at = text.find_first_of(":;");
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return out;
}

std::optional<std::vector<std::string>> cache_entries(std::string_view bytes, std::string_view name) {
    // The format of glibc's ldconfig: "glibc-ld.so.cache1.1", the entry
    // count, the string table's size, ... (48 bytes), then entries of 24
    // bytes (flags, key, value, ...), whose key and value are offsets of
    // NUL-terminated texts from the start of that header. An older cache
    // ("ld.so-1.7.0", 16 bytes, entries of 12) may precede it.
    constexpr std::string_view kNew = "glibc-ld.so.cache1.1";
    constexpr std::string_view kOld = "ld.so-1.7.0";
    constexpr std::size_t kNewHeader = 48;
    constexpr std::size_t kNewEntry = 24;
    std::size_t start = 0;
    if (bytes.starts_with(kOld)) {
        if (bytes.size() < 16) return std::nullopt;
        // The old header's name has 11 characters and one byte after it, so its entry count lies
        // at 12.
        const std::uint64_t old_entries = read_u32(bytes, 12);
        // The new header starts at the next multiple of 8 after the old entries: with 3 of them,
        // 16 + 36 = 52 is rounded up to 56.
        start = static_cast<std::size_t>((16 + old_entries * 12 + 7) / 8 * 8);
        if (start > bytes.size()) return std::nullopt;
    }
    const std::string_view cache = bytes.substr(start);
    if (!cache.starts_with(kNew) || cache.size() < kNewHeader) return std::nullopt;
    const std::uint64_t count = read_u32(cache, 20);
    // Dividing the room left avoids a product that could overflow. A cache of 100 bytes has room
    // for (100 - 48) / 24 = 2 entries, so a count of 3 is refused.
    if (count > (cache.size() - kNewHeader) / kNewEntry) return std::nullopt;
    // Finds the text at an offset, or none when the offset lies outside the cache or no NUL
    // follows before its end.
    const auto text_at = [&](std::uint32_t offset) -> std::optional<std::string_view> {
        if (offset >= cache.size()) return std::nullopt;
        const std::string_view rest = cache.substr(offset);
        const auto end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        return rest.substr(0, end);
    };
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = kNewHeader + static_cast<std::size_t>(i) * kNewEntry;
        const auto key = text_at(read_u32(cache, at + 4));
        const auto value = text_at(read_u32(cache, at + 8));
        // One unreadable entry rejects the whole cache, even if it belongs to another name. An
        // empty list, by contrast, means a readable cache without this name.
        if (!key || !value) return std::nullopt;
        if (*key == name) out.emplace_back(*value);
    }
    return out;
}

std::vector<fs::path> capability_subfolders(const fs::path& folder, const LoaderSetting& setting) {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path hwcaps = folder / "glibc-hwcaps";
    if (is_folder(hwcaps)) {
        // The error_code forms keep a failed listing from throwing. An error ends the loop with
        // `ec` set, which the test below relies on.
        for (fs::directory_iterator it(hwcaps, ec), end; !ec && it != end; it.increment(ec)) {
            if (is_folder(it->path())) out.push_back(it->path());
        }
        // A folder that cannot be listed: itself, which then must pass.
        if (ec) out.push_back(hwcaps);
    }
    // The legacy subfolders come after those of glibc-hwcaps, so `out` keeps both groups apart and
    // in order.
    add_capability_subfolders(out, folder, setting.capability_names, kCapabilityDepth);
    return out;
}

}  // namespace vrk::reader_lib
