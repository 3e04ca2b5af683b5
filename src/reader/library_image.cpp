/*
 * Judges an ELF file's bytes, taken through a caller's read callback, without loading it. Both
 * checks first compare the header with constants fixed at compile time for this machine. The
 * stricter one then looks for the PKCS#11 entry point in the dynamic symbol table before both use
 * the same reader of the dynamic section. That reader goes from program headers to dynamic entries
 * to strings, turning addresses into file offsets through the loadable segments. Run path texts
 * are returned as written; a separate function turns one element of them into a folder. No state
 * is kept between calls.
 */
#include "reader/library_image.hpp"

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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
// The low four bits of st_info hold the type and the high four the binding: 0x12 is a global (1)
// function (2).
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

constexpr std::string_view kEntryPoint = "C_GetFunctionList";
// Whether [offset, offset + size) lies inside a file of `file_size` bytes.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
    // The subtraction cannot wrap because the offset is compared first, whereas offset + size
    // could. With a file of 100 bytes, offset 90 and size 20 fail (20 > 10), while offset 100 and
    // size 0 pass.
    return offset <= file_size && size <= file_size - offset;
}

// A table of the file (headers, symbols, names, the dynamic section), read
// within bounds.
bool read_table(const ReadAt& read_at, std::vector<unsigned char>& out, std::uint64_t offset, std::uint64_t size,
                std::uint64_t file_size) {
    // Both limits are tested before the resize, so a size claimed by the file never causes an
    // allocation above kMaxTableBytes or beyond the file's own length.
    if (size > kMaxTableBytes || !inside(offset, size, file_size)) return false;
    out.resize(size);
    return read_at(out.data(), size, offset);
}

bool is_native_shared_object(const Ehdr& header) {
    // The header was copied into this machine's own struct, so its wider fields mean something
    // only when class and byte order match; the && chain tests those first.
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == kClass &&
           header.e_ident[EI_DATA] == kByteOrder && header.e_ident[EI_VERSION] == EV_CURRENT &&
           header.e_type == ET_DYN && header.e_machine == kMachine && header.e_version == EV_CURRENT;
}

// Whether the dynamic symbol table defines C_GetFunctionList as a function
// that dlsym can find (global or weak, not hidden).
LibraryFileFault check_dynamic_symbols(const ReadAt& read_at, const Ehdr& header, std::uint64_t file_size) {
    // Without a usable section table there is nowhere to look for the entry point, so the answer
    // is no_function_list; a table that is announced but cannot be read gives not_a_shared_object.
    if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0) return LibraryFileFault::no_function_list;
    std::vector<unsigned char> table;
    if (!read_table(read_at, table, header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Shdr), file_size))
        return LibraryFileFault::not_a_shared_object;
    auto section = [&](std::size_t index) {
        Shdr out;
        // Copied out because the byte buffer promises no alignment for Shdr. There is no bounds
        // check here: callers must pass an index below e_shnum, which the loop and the sh_link
        // test ensure.
        std::memcpy(&out, table.data() + index * sizeof(Shdr), sizeof(Shdr));
        return out;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        // sh_link comes from the file and becomes an index into the section table on the next
        // step, so it has to be in range before section() is called with it.
        if (symbols.sh_entsize != sizeof(Sym) || symbols.sh_link >= header.e_shnum)
            return LibraryFileFault::not_a_shared_object;
        const Shdr names = section(symbols.sh_link);
        if (names.sh_type != SHT_STRTAB) return LibraryFileFault::not_a_shared_object;
        std::vector<unsigned char> symbol_bytes;
        std::vector<unsigned char> name_bytes;
        if (!read_table(read_at, symbol_bytes, symbols.sh_offset, symbols.sh_size, file_size) ||
            !read_table(read_at, name_bytes, names.sh_offset, names.sh_size, file_size))
            return LibraryFileFault::not_a_shared_object;
        // Stops before an incomplete last entry, and an empty table gives no rounds at all.
        for (std::size_t at = 0; at + sizeof(Sym) <= symbol_bytes.size(); at += sizeof(Sym)) {
            Sym symbol;
            std::memcpy(&symbol, symbol_bytes.data() + at, sizeof(Sym));
            // An undefined symbol is one the file imports, so a library that merely uses the entry
            // point does not count as providing it.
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
            // The test above leaves at least 18 bytes from here, the 17 of the name and one more,
            // so reading the terminator stays inside the table. Requiring that terminator keeps
            // longer names with the same beginning from matching.
            const auto* name = name_bytes.data() + symbol.st_name;
            if (std::memcmp(name, kEntryPoint.data(), kEntryPoint.size()) == 0 && name[kEntryPoint.size()] == 0)
                return LibraryFileFault::none;
        }
        // The first dynamic symbol table settles the answer; later sections are not looked at.
        return LibraryFileFault::no_function_list;
    }
    return LibraryFileFault::no_function_list;
}

// Copies the table's entries out (the bytes need not be aligned).
template <class Entry>
std::vector<Entry> entries_of(const std::vector<unsigned char>& bytes) {
    // The division drops an incomplete last entry, and an empty result skips the copy, as its data
    // pointer may be null.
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
        // Counted before the file part is examined, so a segment that overlaps the range without
        // fully holding it still makes a second holder and the answer ambiguous.
        ++holders;
        if (address < segment.p_vaddr || !inside(segment.p_offset, segment.p_filesz, file_size)) continue;
        const std::uint64_t delta = address - segment.p_vaddr;
        // Memory past p_filesz is not backed by the file. With p_vaddr 0x1000, p_offset 0x200 and
        // p_filesz 0x300, address 0x1100 gives delta 0x100: size 0x50 is found at offset 0x300,
        // but size 0x250 exceeds the remaining 0x200.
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
    // A separate copy, so `dynamic` can keep pointing into it while `bytes` is reused for the
    // dynamic section and then the strings.
    const auto segments = entries_of<Phdr>(bytes);
    const Phdr* dynamic = nullptr;
    for (const Phdr& segment : segments) {
        if (segment.p_type != PT_DYNAMIC) continue;
        if (dynamic != nullptr) return false;
        dynamic = &segment;
    }
    // A file without a dynamic section names no libraries or run paths, so this succeeds with
    // empty lists.
    if (dynamic == nullptr) return true;
    const auto dynamic_at = file_offset_of(segments, dynamic->p_vaddr, dynamic->p_filesz, file_size);
    if (!dynamic_at || !read_table(read_at, bytes, *dynamic_at, dynamic->p_filesz, file_size)) return false;

    // Optional rather than zero, so that a repeated entry and a missing one can both be told from
    // a real value.
    std::optional<std::uint64_t> strings_address;
    std::optional<std::uint64_t> strings_size;
    struct Name {
        std::int64_t tag;
        std::uint64_t offset;
    };
    // Offsets are gathered first and resolved after the loop, since the string table's address and
    // size may come later in the section than the names that use them.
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
    // The string table is required only when some entry refers to it.
    if (names.empty()) return true;
    if (!strings_address || !strings_size) return false;
    const auto strings_at = file_offset_of(segments, *strings_address, *strings_size, file_size);
    if (!strings_at || !read_table(read_at, bytes, *strings_at, *strings_size, file_size)) return false;
    for (const Name& name : names) {
        if (name.offset >= bytes.size()) return false;
        const auto* start = reinterpret_cast<const char*>(bytes.data()) + name.offset;
        // The search is limited to the rest of the table, so a name without a terminator fails
        // instead of being read past the end.
        const void* end = std::memchr(start, 0, bytes.size() - name.offset);
        if (end == nullptr) return false;
        std::string text(start, static_cast<const char*>(end));
        if (name.tag == DT_NEEDED) {
            image.needed.push_back(std::move(text));
            continue;
        }
        (name.tag == DT_RPATH ? image.rpaths : image.runpaths).push_back(text);
        // The push before this one copied the text, so it can be moved here; the other order would
        // store an empty string in the split list.
        image.run_paths.push_back(std::move(text));
    }
    return true;
}
}  // namespace

LibraryImage check_library_image(std::uint64_t file_size, const ReadAt& read_at) {
    LibraryImage image;
    Ehdr header{};
    if (file_size < sizeof(header) || !read_at(&header, sizeof(header), 0) || !is_native_shared_object(header))
        return image;
    image.fault = check_dynamic_symbols(read_at, header, file_size);
    // The dynamic section is not read once the entry point check fails, which leaves the lists
    // empty for every fault.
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
    // From here on the file is of this machine's kind, so any failure means unreadable rather than
    // a file the loader passes over.
    image.fault = LibraryFileFault::unreadable;
    if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT ||
        (header.e_type != ET_DYN && header.e_type != ET_EXEC))
        return image;
    // Names go into a second image, so a failure halfway returns `image` with its lists still
    // empty.
    LibraryImage read;
    if (!read_dynamic_names(read_at, header, file_size, read)) return image;
    read.fault = LibraryFileFault::none;
    return read;
}

// Builds the folder from left to right. With origin /opt/vendor, "$ORIGIN/../lib" becomes
// "/opt/vendor/../lib"; the ".." is left in place for the caller.
RunPathFolder expand_run_path_element(std::string_view element, const std::filesystem::path& origin) {
    using F = LibraryFileFault;
    constexpr std::string_view kOrigin = "ORIGIN";
    constexpr std::string_view kBracedOrigin = "{ORIGIN}";
    // Characters that would continue a variable's name: "$ORIGIN/lib" is expanded, but "$ORIGINAL"
    // is refused as another variable.
    const auto is_name_character = [](char c) {
        return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    std::string folder;
    for (std::size_t at = 0; at < element.size();) {
        if (element[at] != '$') {
            folder += element[at++];
            continue;
        }
        // When '$' is the last character this is an empty view, not an error, and it falls through
        // to the run_path_variable answer.
        const std::string_view after = element.substr(at + 1);
        if (after.starts_with(kBracedOrigin)) {
            at += 1 + kBracedOrigin.size();
        } else if (after.starts_with(kOrigin) &&
                   (after.size() == kOrigin.size() || !is_name_character(after[kOrigin.size()]))) {
            at += 1 + kOrigin.size();
        } else {
            return {F::run_path_variable, {}};
        }
        // The origin is added as it is and not scanned again, so a '$' within it stays literal.
        folder += origin.string();
    }
    // Tested on the expanded text, so an element starting with $ORIGIN counts as absolute when the
    // origin is, while "lib/$ORIGIN" stays relative and is refused.
    if (folder.empty() || folder.front() != '/') return {F::run_path_relative, {}};
    return {F::none, std::move(folder)};
}
}  // namespace vrk::reader_lib
