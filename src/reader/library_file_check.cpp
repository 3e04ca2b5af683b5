#include "reader/library_file_check.hpp"

#include "reader/library_search.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vrk::reader_lib {

namespace {

// This machine's kind of ELF file: word size, byte order and architecture.
#if __SIZEOF_POINTER__ == 8
using Ehdr = Elf64_Ehdr;
using Shdr = Elf64_Shdr;
using Phdr = Elf64_Phdr;
using Dyn = Elf64_Dyn;
using Sym = Elf64_Sym;
constexpr unsigned char kClass = ELFCLASS64;
constexpr unsigned char symbol_type(unsigned char info) { return ELF64_ST_TYPE(info); }
constexpr unsigned char symbol_binding(unsigned char info) { return ELF64_ST_BIND(info); }
constexpr unsigned char symbol_visibility(unsigned char other) { return ELF64_ST_VISIBILITY(other); }
#else
using Ehdr = Elf32_Ehdr;
using Shdr = Elf32_Shdr;
using Phdr = Elf32_Phdr;
using Dyn = Elf32_Dyn;
using Sym = Elf32_Sym;
constexpr unsigned char kClass = ELFCLASS32;
constexpr unsigned char symbol_type(unsigned char info) { return ELF32_ST_TYPE(info); }
constexpr unsigned char symbol_binding(unsigned char info) { return ELF32_ST_BIND(info); }
constexpr unsigned char symbol_visibility(unsigned char other) { return ELF32_ST_VISIBILITY(other); }
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kByteOrder = ELFDATA2MSB;
#endif

#if defined(__x86_64__)
constexpr unsigned kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned kMachine = EM_386;
#elif defined(__arm__)
constexpr unsigned kMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr unsigned kMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr unsigned kMachine = EM_S390;
#else
#error "the ELF machine of this architecture is not known here"
#endif

// Upper bounds of what is read: far above any real library's dynamic symbol
// table (libc's is below 100 KiB), low enough that no file can make us
// allocate much.
constexpr std::uint64_t kMaxTableBytes = 16u << 20;

constexpr std::string_view kEntryPoint = "C_GetFunctionList";

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly `size` bytes at `offset`, or fails.
bool read_at_fd(int fd, void* out, std::uint64_t size, std::uint64_t offset) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Whether [offset, offset + size) lies inside a file of `file_size` bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
    return offset <= file_size && size <= file_size - offset;
}

// A table of the file (headers, symbols, names, the dynamic section), read
// within bounds.
bool read_table(const ReadAt& read_at, std::vector<unsigned char>& out, std::uint64_t offset, std::uint64_t size,
                std::uint64_t file_size) {
    if (size > kMaxTableBytes || !inside(offset, size, file_size)) return false;
    out.resize(size);
    return read_at(out.data(), size, offset);
}

bool is_native_shared_object(const Ehdr& header) {
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == kClass &&
           header.e_ident[EI_DATA] == kByteOrder && header.e_ident[EI_VERSION] == EV_CURRENT &&
           header.e_type == ET_DYN && header.e_machine == kMachine && header.e_version == EV_CURRENT;
}

// Whether the dynamic symbol table defines C_GetFunctionList as a function
// that dlsym can find (global or weak, not hidden).
LibraryFileFault check_dynamic_symbols(const ReadAt& read_at, const Ehdr& header, std::uint64_t file_size) {
    if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0) return LibraryFileFault::no_function_list;
    std::vector<unsigned char> table;
    if (!read_table(read_at, table, header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Shdr), file_size))
        return LibraryFileFault::not_a_shared_object;
    auto section = [&](std::size_t index) {
        Shdr out;
        std::memcpy(&out, table.data() + index * sizeof(Shdr), sizeof(Shdr));
        return out;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        if (symbols.sh_entsize != sizeof(Sym) || symbols.sh_link >= header.e_shnum)
            return LibraryFileFault::not_a_shared_object;
        const Shdr names = section(symbols.sh_link);
        if (names.sh_type != SHT_STRTAB) return LibraryFileFault::not_a_shared_object;
        std::vector<unsigned char> symbol_bytes;
        std::vector<unsigned char> name_bytes;
        if (!read_table(read_at, symbol_bytes, symbols.sh_offset, symbols.sh_size, file_size) ||
            !read_table(read_at, name_bytes, names.sh_offset, names.sh_size, file_size))
            return LibraryFileFault::not_a_shared_object;
        for (std::size_t at = 0; at + sizeof(Sym) <= symbol_bytes.size(); at += sizeof(Sym)) {
            Sym symbol;
            std::memcpy(&symbol, symbol_bytes.data() + at, sizeof(Sym));
            if (symbol.st_shndx == SHN_UNDEF) continue;
            const unsigned type = symbol_type(symbol.st_info);
            const unsigned binding = symbol_binding(symbol.st_info);
            const unsigned visibility = symbol_visibility(symbol.st_other);
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                visibility == STV_HIDDEN || visibility == STV_INTERNAL)
                continue;
            // The name, NUL-terminated inside the table.
            if (symbol.st_name >= name_bytes.size() || name_bytes.size() - symbol.st_name <= kEntryPoint.size())
                continue;
            const auto* name = name_bytes.data() + symbol.st_name;
            if (std::memcmp(name, kEntryPoint.data(), kEntryPoint.size()) == 0 && name[kEntryPoint.size()] == 0)
                return LibraryFileFault::none;
        }
        return LibraryFileFault::no_function_list;
    }
    return LibraryFileFault::no_function_list;
}

// Copies the table's entries out (the bytes need not be aligned).
template <class Entry>
std::vector<Entry> entries_of(const std::vector<unsigned char>& bytes) {
    std::vector<Entry> out(bytes.size() / sizeof(Entry));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Entry));
    return out;
}

// Where the loader finds [address, address + size) of the loaded image in the
// file: inside the file part of the one loadable segment whose memory holds
// it (none when no segment or more than one does, or the file lacks it).
std::optional<std::uint64_t> file_offset_of(const std::vector<Phdr>& segments, std::uint64_t address,
                                            std::uint64_t size, std::uint64_t file_size) {
    std::optional<std::uint64_t> found;
    int holders = 0;
    for (const Phdr& segment : segments) {
        if (segment.p_type != PT_LOAD) continue;
        // Overlapping the segment's memory at all.
        if (address + size < address || segment.p_vaddr + segment.p_memsz < segment.p_vaddr) return std::nullopt;
        if (address >= segment.p_vaddr + segment.p_memsz || address + size <= segment.p_vaddr) continue;
        ++holders;
        if (address < segment.p_vaddr || !inside(segment.p_offset, segment.p_filesz, file_size)) continue;
        const std::uint64_t delta = address - segment.p_vaddr;
        if (delta > segment.p_filesz || size > segment.p_filesz - delta) continue;
        found = segment.p_offset + delta;
    }
    if (holders != 1) return std::nullopt;
    return found;
}

// The run path and needed names of the dynamic section the loader reads: the
// one PT_DYNAMIC segment (up to its DT_NULL) and the one DT_STRTAB of
// DT_STRSZ bytes, both found through the loadable segments.
bool read_dynamic_names(const ReadAt& read_at, const Ehdr& header, std::uint64_t file_size, LibraryImage& image) {
    if (header.e_phnum == 0) return true;  // nothing for the loader to read: it refuses the file itself
    if (header.e_phentsize != sizeof(Phdr)) return false;
    std::vector<unsigned char> bytes;
    if (!read_table(read_at, bytes, header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Phdr), file_size))
        return false;
    const auto segments = entries_of<Phdr>(bytes);
    const Phdr* dynamic = nullptr;
    for (const Phdr& segment : segments) {
        if (segment.p_type != PT_DYNAMIC) continue;
        if (dynamic != nullptr) return false;
        dynamic = &segment;
    }
    if (dynamic == nullptr) return true;
    const auto dynamic_at = file_offset_of(segments, dynamic->p_vaddr, dynamic->p_filesz, file_size);
    if (!dynamic_at || !read_table(read_at, bytes, *dynamic_at, dynamic->p_filesz, file_size)) return false;

    std::optional<std::uint64_t> strings_address;
    std::optional<std::uint64_t> strings_size;
    struct Name {
        std::int64_t tag;
        std::uint64_t offset;
    };
    std::vector<Name> names;
    bool ended = false;
    for (const Dyn& entry : entries_of<Dyn>(bytes)) {
        if (entry.d_tag == DT_NULL) {
            ended = true;
            break;
        }
        switch (entry.d_tag) {
            case DT_STRTAB:
                if (strings_address) return false;
                strings_address = entry.d_un.d_ptr;
                break;
            case DT_STRSZ:
                if (strings_size) return false;
                strings_size = entry.d_un.d_val;
                break;
            case DT_NEEDED:
            case DT_RPATH:
            case DT_RUNPATH: names.push_back({static_cast<std::int64_t>(entry.d_tag), entry.d_un.d_val}); break;
            default: break;
        }
    }
    if (!ended) return false;  // the loader would read on past the segment
    if (names.empty()) return true;
    if (!strings_address || !strings_size) return false;
    const auto strings_at = file_offset_of(segments, *strings_address, *strings_size, file_size);
    if (!strings_at || !read_table(read_at, bytes, *strings_at, *strings_size, file_size)) return false;
    for (const Name& name : names) {
        if (name.offset >= bytes.size()) return false;
        const auto* start = reinterpret_cast<const char*>(bytes.data()) + name.offset;
        const void* end = std::memchr(start, 0, bytes.size() - name.offset);
        if (end == nullptr) return false;
        std::string text(start, static_cast<const char*>(end));
        if (name.tag == DT_NEEDED) {
            image.needed.push_back(std::move(text));
            continue;
        }
        (name.tag == DT_RPATH ? image.rpaths : image.runpaths).push_back(text);
        image.run_paths.push_back(std::move(text));
    }
    return true;
}

// The path with every link resolved; nothing when it cannot be.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::filesystem::path(real.get());
}

bool writable_by_group_or_others(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whether `folder` (resolved) is one of the trusted folders (each resolved).
bool in_trusted_folder(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& trusted) {
    for (const auto& candidate : trusted) {
        if (auto real = resolved(candidate); real && *real == folder) return true;
    }
    return false;
}

// In a folder the command line trusts: owned by root or the user running us,
// writable by neither group nor others, in a folder others cannot write.
LibraryFileFault judge_in_trusted_folder(const struct stat& file, const std::filesystem::path& folder) {
    if (file.st_uid != 0 && file.st_uid != ::geteuid()) return LibraryFileFault::foreign_owner;
    if (writable_by_group_or_others(file.st_mode)) return LibraryFileFault::writable_by_others;
    struct stat folder_status {};
    if (::stat(folder.c_str(), &folder_status) != 0) return LibraryFileFault::unreadable;
    if ((folder_status.st_mode & S_IWOTH) != 0) return LibraryFileFault::open_folder;
    return LibraryFileFault::none;
}

// Anywhere else only root may be able to change the file or any folder on
// the way to it: each owned by root, none writable by group or others (a
// sticky world-writable folder such as /tmp lets anybody add a name, so it
// fails too).
// `real` (a resolved folder) and every folder above it: each owned by root
// and writable by nobody else.
LibraryFileFault judge_root_folders(const std::filesystem::path& real) {
    for (std::filesystem::path folder = real;; folder = folder.parent_path()) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return LibraryFileFault::unreadable;
        if (status.st_uid != 0) return LibraryFileFault::folder_not_owned_by_root;
        if (writable_by_group_or_others(status.st_mode)) return LibraryFileFault::folder_writable_by_others;
        if (!folder.has_relative_path()) break;  // the root folder
    }
    return LibraryFileFault::none;
}

LibraryFileFault judge_root_chain(const struct stat& file, const std::filesystem::path& real) {
    if (file.st_uid != 0) return LibraryFileFault::not_owned_by_root;
    if (writable_by_group_or_others(file.st_mode)) return LibraryFileFault::writable_by_others;
    return judge_root_folders(real.parent_path());
}

// The file rule on the file at `path`, opened read-only in `file`: a regular
// file, judged (links resolved) by the trusted-folder rule or the root rule.
CheckedLibrary judge_file(const std::string& path, const std::vector<std::filesystem::path>& trusted, Fd& file,
                          struct stat& status) {
    using F = LibraryFileFault;
    // Non-blocking: opening a named pipe must not wait for a writer.
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.fd < 0) return {F::unreadable, {}};
    if (::fstat(file.fd, &status) != 0) return {F::unreadable, {}};
    if (!S_ISREG(status.st_mode)) return {F::not_a_regular_file, {}};

    // The file itself, every link followed: the one judged, and later loaded.
    const auto real = resolved(path);
    if (!real) return {F::unreadable, {}};
    struct stat real_status {};
    if (::stat(real->c_str(), &real_status) != 0 || real_status.st_dev != status.st_dev ||
        real_status.st_ino != status.st_ino)
        return {F::unreadable, {}};  // replaced while we looked
    const std::filesystem::path folder = real->parent_path();
    const F fault =
        in_trusted_folder(folder, trusted) ? judge_in_trusted_folder(status, folder) : judge_root_chain(status, *real);
    return {fault, real->string()};
}

// Where a folder the loader is told to search leads: `existing`, the folder
// reached with every link resolved, and whether names below it are still
// missing. The walk goes as the kernel's does, a name at a time; from the
// first name that does not exist (or is no folder) on, the rest is taken
// lexically, a ".." undoing a missing name. Nothing when a name cannot be
// examined or is a link that leads nowhere.
struct Reached {
    std::filesystem::path existing;
    bool missing = false;
};

std::optional<Reached> walk_folder(const std::filesystem::path& folder) {
    std::filesystem::path current = "/";
    std::vector<std::string> missing;
    for (const auto& part : folder.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (!missing.empty()) {
                missing.pop_back();
            } else {
                current = current.parent_path();
            }
            continue;
        }
        if (!missing.empty()) {
            missing.push_back(name);
            continue;
        }
        const std::filesystem::path candidate = current / name;
        struct stat status {};
        if (::lstat(candidate.c_str(), &status) != 0) {
            if (errno != ENOENT) return std::nullopt;
            missing.push_back(name);
            continue;
        }
        if (::stat(candidate.c_str(), &status) != 0) return std::nullopt;
        if (!S_ISDIR(status.st_mode)) {
            // Nothing is found below a file; only who may replace it counts.
            missing.push_back(name);
            continue;
        }
        auto real = resolved(candidate);
        if (!real) return std::nullopt;
        current = std::move(*real);
    }
    return Reached{std::move(current), !missing.empty()};
}

// A folder of the run path: an existing one passes as the library's own
// folder would (trusted, or root's alone all the way up); a missing one only
// when nobody but root can create it, i.e. when its nearest existing folder
// passes the root rule.
bool run_path_folder_passes(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& trusted) {
    const auto reached = walk_folder(folder);
    if (!reached) return false;
    if (!reached->missing && in_trusted_folder(reached->existing, trusted)) return true;
    return judge_root_folders(reached->existing) == LibraryFileFault::none;
}

// The bounds of the walk through a library's tree: far above a real one's
// (SoftHSM's reaches five deep, about ten files); beyond them nothing loads.
constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxLibraries = 64;

// One walk through the tree of libraries the loader would pull in with a
// PKCS#11 library: each file judged once for each way the loader would
// search from it, each folder once.
struct TreeWalk {
    const std::vector<std::filesystem::path>& trusted;
    const LoaderSetting& setting;
    std::set<std::string> visited;
    std::map<std::string, bool> folders;
    std::optional<std::optional<std::string>> cache;  // its bytes; none when missing
    bool cache_judged = false;

    bool folder_passes(const std::filesystem::path& folder) {
        const auto [at, fresh] = folders.try_emplace(folder.string(), false);
        if (fresh) at->second = run_path_folder_passes(folder, trusted);
        return at->second;
    }
};

LibraryFileFault walk_tree(TreeWalk& walk, const LibraryImage& image, std::vector<ChainLink>& chain,
                           std::size_t depth);

// A file the loader could take for a needed library: the file rule, then,
// for a shared object of this machine, its own tree.
LibraryFileFault walk_file(TreeWalk& walk, const std::string& path, LibraryFileFault fault,
                           std::vector<ChainLink>& chain, std::size_t depth) {
    using F = LibraryFileFault;
    Fd file;
    struct stat status {};
    const CheckedLibrary checked = judge_file(path, walk.trusted, file, status);
    if (checked.fault != F::none) return fault;
    const ReadAt read_at = [fd = file.fd](void* out, std::uint64_t size, std::uint64_t offset) {
        return read_at_fd(fd, out, size, offset);
    };
    const LibraryImage image = check_dependency_image(static_cast<std::uint64_t>(status.st_size), read_at);
    if (image.fault == F::not_a_shared_object) return F::none;  // passed over by the loader
    if (image.fault != F::none) return fault;
    const std::filesystem::path origin = std::filesystem::path(checked.real_path).parent_path();
    // The same file searches the same folders from the same chain of run paths.
    std::string key = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    if (image.runpaths.empty()) {
        for (const ChainLink& link : chain) {
            if (!link.runpaths.empty()) continue;
            key += '\0' + link.origin.string();
            for (const auto& text : link.rpaths) key += '\0' + text;
        }
    }
    if (!walk.visited.insert(key).second) return F::none;
    if (walk.visited.size() > kMaxLibraries || depth >= kMaxDepth) return F::too_many_libraries;
    chain.insert(chain.begin(), ChainLink{origin, image.rpaths, image.runpaths});
    const F found = walk_tree(walk, image, chain, depth + 1);
    chain.erase(chain.begin());
    return found;
}

// The fault of a folder the loader searches, by the list it comes from.
LibraryFileFault folder_fault(SearchSource source) {
    switch (source) {
        case SearchSource::library_path: return LibraryFileFault::library_path_folder;
        case SearchSource::system: return LibraryFileFault::search_folder;
        default: return LibraryFileFault::run_path_folder;
    }
}

// Every folder the loader would search for `name`, needed by chain.front(),
// and every file of that name it could take there or from its cache.
LibraryFileFault walk_name(TreeWalk& walk, const std::string& name, std::vector<ChainLink>& chain,
                           std::size_t depth) {
    using F = LibraryFileFault;
    std::vector<std::string> candidates;
    for (const SearchFolder& searched : search_folders(chain, walk.setting)) {
        if (searched.fault != F::none)
            return searched.source == SearchSource::library_path ? F::library_path_folder : searched.fault;
        if (!walk.folder_passes(searched.folder)) return folder_fault(searched.source);
        auto folders = capability_subfolders(searched.folder, walk.setting);
        for (const auto& below : folders)
            if (!walk.folder_passes(below)) return F::search_folder;
        folders.emplace_back(searched.folder);
        for (const auto& folder : folders) {
            const std::filesystem::path candidate = std::filesystem::path(folder) / name;
            struct stat status {};
            if (::lstat(candidate.c_str(), &status) == 0) {
                candidates.push_back(candidate.string());
            } else if (errno != ENOENT && errno != ENOTDIR) {
                return F::search_folder;
            }
        }
    }
    if (!walk.cache) {
        // The cache is root's alone, or nothing it names is believed.
        Fd file;
        struct stat status {};
        file.fd = ::open(walk.setting.cache_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (file.fd < 0) {
            if (errno != ENOENT) return F::search_folder;
            walk.cache.emplace(std::nullopt);
        } else {
            if (judge_file(walk.setting.cache_file.string(), {}, file, status).fault != F::none ||
                static_cast<std::uint64_t>(status.st_size) > kMaxTableBytes)
                return F::search_folder;
            std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
            if (!read_at_fd(file.fd, bytes.data(), bytes.size(), 0)) return F::search_folder;
            walk.cache.emplace(std::move(bytes));
        }
    }
    if (*walk.cache) {
        const auto named = cache_entries(**walk.cache, name);
        if (!named) return F::search_folder;  // a cache this code cannot read
        candidates.insert(candidates.end(), named->begin(), named->end());
    }
    for (const auto& candidate : candidates) {
        if (const F fault = walk_file(walk, candidate, F::dependency_file, chain, depth); fault != F::none)
            return fault;
    }
    return F::none;
}

// The libraries the loader would pull in with chain.front(), whose image is
// `image`: every folder of its run paths, every library it needs by path,
// every folder searched and file found for a library it needs by name, and
// so on through theirs. The first fault, or `none`.
LibraryFileFault walk_tree(TreeWalk& walk, const LibraryImage& image, std::vector<ChainLink>& chain,
                           std::size_t depth) {
    using F = LibraryFileFault;
    const std::filesystem::path origin = chain.front().origin;
    for (const std::string& run_path : image.run_paths) {
        std::string_view rest = run_path;
        for (;;) {
            const auto colon = rest.find(':');
            const auto element = expand_run_path_element(rest.substr(0, colon), origin);
            if (element.fault != F::none) return element.fault;
            if (!walk.folder_passes(element.folder)) return F::run_path_folder;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const std::string& name : image.needed) {
        // A name with a slash (after $ORIGIN) is opened as it stands; any
        // other is searched for.
        if (name.find_first_of("/$") == std::string::npos) {
            if (const F fault = walk_name(walk, name, chain, depth); fault != F::none) return fault;
            continue;
        }
        const auto expanded = expand_run_path_element(name, origin);
        if (expanded.fault != F::none) return F::needed_relative;
        if (const F fault = walk_file(walk, expanded.folder, F::needed_file, chain, depth); fault != F::none)
            return fault;
    }
    return F::none;
}

}  // namespace

bool has_control_character(std::string_view text) noexcept {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

CheckedLibrary check_library_file(const std::string& path, const std::vector<std::filesystem::path>& trusted) {
    return check_library_file(path, trusted, process_loader_setting());
}

CheckedLibrary check_library_file(const std::string& path, const std::vector<std::filesystem::path>& trusted,
                                  const LoaderSetting& setting) {
    using F = LibraryFileFault;
    if (path.empty()) return {F::unreadable, {}};
    if (has_control_character(path)) return {F::control_character, {}};
    Fd file;
    struct stat status {};
    CheckedLibrary checked = judge_file(path, trusted, file, status);
    if (checked.fault != F::none) return checked;

    const ReadAt read_at = [fd = file.fd](void* out, std::uint64_t size, std::uint64_t offset) {
        return read_at_fd(fd, out, size, offset);
    };
    const LibraryImage image = check_library_image(static_cast<std::uint64_t>(status.st_size), read_at);
    if (image.fault != F::none) {
        checked.fault = image.fault;
        return checked;
    }
    TreeWalk walk{trusted, setting, {}, {}, {}};
    std::vector<ChainLink> chain = {
        {std::filesystem::path(checked.real_path).parent_path(), image.rpaths, image.runpaths}};
    walk.visited.insert(std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
    checked.fault = walk_tree(walk, image, chain, 0);
    return checked;
}

bool folder_may_hold_libraries(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& trusted) {
    const auto real = resolved(folder);
    if (!real) return false;
    return in_trusted_folder(*real, trusted) || judge_root_folders(*real) == LibraryFileFault::none;
}

LibraryImage check_library_image(std::uint64_t file_size, const ReadAt& read_at) {
    LibraryImage image;
    Ehdr header{};
    if (file_size < sizeof(header) || !read_at(&header, sizeof(header), 0) || !is_native_shared_object(header))
        return image;
    image.fault = check_dynamic_symbols(read_at, header, file_size);
    if (image.fault != LibraryFileFault::none) return image;
    if (!read_dynamic_names(read_at, header, file_size, image)) {
        image = {};  // not_a_shared_object, nothing listed
    }
    return image;
}

LibraryImage check_dependency_image(std::uint64_t file_size, const ReadAt& read_at) {
    LibraryImage image;
    Ehdr header{};
    if (file_size < sizeof(header) || !read_at(&header, sizeof(header), 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kClass ||
        header.e_ident[EI_DATA] != kByteOrder || header.e_machine != kMachine)
        return image;  // not_a_shared_object: not of this machine's kind
    image.fault = LibraryFileFault::unreadable;
    if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT ||
        (header.e_type != ET_DYN && header.e_type != ET_EXEC))
        return image;
    LibraryImage read;
    if (!read_dynamic_names(read_at, header, file_size, read)) return image;
    read.fault = LibraryFileFault::none;
    return read;
}

RunPathFolder expand_run_path_element(std::string_view element, const std::filesystem::path& origin) {
    using F = LibraryFileFault;
    constexpr std::string_view kOrigin = "ORIGIN";
    constexpr std::string_view kBracedOrigin = "{ORIGIN}";
    const auto is_name_character = [](char c) {
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    std::string folder;
    for (std::size_t at = 0; at < element.size();) {
        if (element[at] != '$') {
            folder += element[at++];
            continue;
        }
        const std::string_view after = element.substr(at + 1);
        if (after.starts_with(kBracedOrigin)) {
            at += 1 + kBracedOrigin.size();
        } else if (after.starts_with(kOrigin) &&
                   (after.size() == kOrigin.size() || !is_name_character(after[kOrigin.size()]))) {
            at += 1 + kOrigin.size();
        } else {
            return {F::run_path_variable, {}};
        }
        folder += origin.string();
    }
    if (folder.empty() || folder.front() != '/') return {F::run_path_relative, {}};
    return {F::none, std::move(folder)};
}

std::string_view fault_text(LibraryFileFault fault) noexcept {
    switch (fault) {
        case LibraryFileFault::none: return "a PKCS#11 library";
        case LibraryFileFault::control_character: return "the path holds a control character";
        case LibraryFileFault::unreadable: return "the file cannot be examined";
        case LibraryFileFault::not_a_regular_file: return "not a regular file";
        case LibraryFileFault::not_owned_by_root: return "not owned by root, outside the trusted folders";
        case LibraryFileFault::folder_not_owned_by_root: return "a folder above it is not owned by root";
        case LibraryFileFault::folder_writable_by_others: return "a folder above it is writable by others than root";
        case LibraryFileFault::foreign_owner: return "owned by neither root nor this user";
        case LibraryFileFault::writable_by_others: return "writable by group or others";
        case LibraryFileFault::open_folder: return "its trusted folder is writable by others";
        case LibraryFileFault::not_a_shared_object: return "not a shared object of this machine";
        case LibraryFileFault::no_function_list: return "exports no C_GetFunctionList";
        case LibraryFileFault::run_path_relative: return "its run path names an empty or relative folder";
        case LibraryFileFault::run_path_variable: return "its run path names a variable other than $ORIGIN";
        case LibraryFileFault::run_path_folder:
            return "a folder its run path names is not root's alone and not trusted";
        case LibraryFileFault::needed_relative:
            return "it needs a library by a relative path or a variable other than $ORIGIN";
        case LibraryFileFault::needed_file: return "a library it needs by path is not root's alone and not trusted";
        case LibraryFileFault::dependency_file:
            return "a library the loader could take for it is not root's alone and not trusted";
        case LibraryFileFault::search_folder:
            return "a folder the loader searches for its libraries is not root's alone and not trusted";
        case LibraryFileFault::library_path_folder:
            return "a folder of LD_LIBRARY_PATH is not root's alone and not trusted";
        case LibraryFileFault::too_many_libraries: return "it pulls in libraries too many or too deep to judge";
    }
    return "";
}

}  // namespace vrk::reader_lib
