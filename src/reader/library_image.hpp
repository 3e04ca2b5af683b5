// The ELF part of the library check: what a shared object's headers and
// dynamic section say (its kind, its entry point, its run paths and the
// libraries it needs), read within bounds and without loading it, and how a
// run path element names a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/library_fault.hpp"

namespace vrk::reader_lib {

// Upper bounds of what is read: far above any real library's dynamic symbol
// table (libc's is below 100 KiB), low enough that no file can make us
// allocate much.
inline constexpr std::uint64_t kMaxTableBytes = 16u << 20;

// Reads exactly `size` bytes at `offset` of a file into `out`, or fails.
using ReadAt = std::function<bool(void* out, std::uint64_t size, std::uint64_t offset)>;

// What the ELF part of the check found.
struct LibraryImage {
    // `none` for a shared object of this machine whose dynamic symbols export
    // C_GetFunctionList, else `not_a_shared_object` or `no_function_list`.
    LibraryFileFault fault = LibraryFileFault::not_a_shared_object;
    // The texts of every DT_RPATH and DT_RUNPATH entry of the dynamic section,
    // in its order (each a ':'-separated list of folders, as written), and
    // the same split by tag.
    std::vector<std::string> run_paths;
    std::vector<std::string> rpaths;
    std::vector<std::string> runpaths;
    // The names of the DT_NEEDED entries, in order.
    std::vector<std::string> needed;
};

// The ELF part of the check, on a file of `file_size` bytes read through
// `read_at` (only within those bytes, each table within fixed bounds): the
// dynamic section is found through the program headers and its strings
// through the loadable segments, as the loader finds them. The lists are
// filled only when `fault` is `none`; a dynamic section the loader could read
// otherwise than this does (two of them, no end, strings outside the file) is
// `not_a_shared_object`.
LibraryImage check_library_image(std::uint64_t file_size, const ReadAt& read_at);

// The ELF part for a library the loader pulls in (no entry point asked):
// `none` with the lists for a shared object of this machine whose dynamic
// section reads as the loader reads it; `not_a_shared_object` for a file of
// another kind, which the loader passes over; `unreadable` for one of this
// machine's kind that is no such shared object (the loader would fail on it,
// or could read it otherwise).
LibraryImage check_dependency_image(std::uint64_t file_size, const ReadAt& read_at);

// The folder one element of a run path names once $ORIGIN and ${ORIGIN} are
// replaced by `origin` (the library's $ORIGIN, see ChainLink): absolute, or the
// fault (`run_path_relative` for an empty or relative element,
// `run_path_variable` for any other '$').
struct RunPathFolder {
    LibraryFileFault fault = LibraryFileFault::none;
    std::string folder;
};
RunPathFolder expand_run_path_element(std::string_view element, const std::filesystem::path& origin);

}  // namespace vrk::reader_lib
