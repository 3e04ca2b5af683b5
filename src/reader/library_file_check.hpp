// The check of a vendor library file before it is loaded.
//
// Loading a shared object runs its constructors inside this process, so a
// file named by a page is looked at first, without loading it: it must be a
// PKCS#11 library for this machine that only root can change — the file and
// every folder above it (links resolved) owned by root and writable by nobody
// else — or lie in a folder the command line trusts
// (--pkcs11.trusted-folder), where owned by root or the user and writable by
// neither group nor others is enough. The libraries it pulls in are held to
// the same rule, its whole tree of them as the dynamic loader would find
// them (library_search.hpp): every folder a run path (DT_RUNPATH, DT_RPATH)
// names, every library needed by path (DT_NEEDED with a slash), and for a
// library needed by name every folder the loader would search for it
// (run paths, LD_LIBRARY_PATH, the system's) and every file of that name it
// could take there. Only then may dlopen see it, by the resolved path that
// was judged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::reader_lib {

// True when `text` holds NUL or any other control character (C0 or DEL):
// such a path would be read differently by the file system than it is shown.
bool has_control_character(std::string_view text) noexcept;

// What keeps a file from being loaded as a PKCS#11 library.
enum class LibraryFileFault {
    none,
    control_character,   // the path holds NUL or another control character
    unreadable,          // it cannot be opened or examined
    not_a_regular_file,  // a folder, a device, a pipe, ...
    not_owned_by_root,   // outside a trusted folder: the file is not root's
    folder_not_owned_by_root,  // outside a trusted folder: a folder above it is not root's
    folder_writable_by_others, // outside a trusted folder: others than root may write a folder above it
    foreign_owner,       // in a trusted folder: owned by neither root nor the user running us
    writable_by_others,  // group or others may write the file
    open_folder,         // in a trusted folder: others may write that folder
    not_a_shared_object, // not an ELF shared object of this machine's kind
    no_function_list,    // its dynamic symbols do not export C_GetFunctionList
    run_path_relative,   // its run path names an empty or relative folder
    run_path_variable,   // its run path names $LIB, $PLATFORM or another variable than $ORIGIN
    run_path_folder,     // a folder its run path names (or would create) passes neither rule
    needed_relative,     // it needs a library by a relative path or through a variable other than $ORIGIN
    needed_file,         // a library it needs by path passes neither rule
    dependency_file,     // a library the loader could take for a name it needs passes neither rule
    search_folder,       // a folder the loader searches for a library it needs passes neither rule
    library_path_folder, // a folder of LD_LIBRARY_PATH is not absolute, or passes neither rule
    too_many_libraries,  // its libraries nest deeper or are more than the check follows
};

// The folders named with --pkcs11.trusted-folder, absolute, and those of
// them whose libraries the loader trusts (the others: a folder that another
// account could change is trusted for nothing); set once at start-up
// (nothing a page, the Distribution Service or a file can reach sets them).
// Empty until then. The one-list form trusts every folder it is given.
void set_trusted_folders(std::vector<std::filesystem::path> named, std::vector<std::filesystem::path> trusted);
void set_trusted_folders(std::vector<std::filesystem::path> folders);
// Every folder named, trusted or not (file exchange keeps out of all of them).
std::vector<std::filesystem::path> trusted_folders();
// The folders whose libraries are judged by the trusted-folder rule.
std::vector<std::filesystem::path> folders_trusted_for_loading();

// Whether an account other than root and the one running us could change
// `folder` (links resolved) or any folder above it: one of them is owned by
// another account, or writable by group or others (sticky or not). True too
// when they cannot be examined. Such a folder is not trusted.
bool open_to_other_accounts(const std::filesystem::path& folder);

struct CheckedLibrary {
    LibraryFileFault fault = LibraryFileFault::unreadable;
    // The file that was judged, every link resolved: what to load when the
    // fault is `none`.
    std::string real_path;
};

// Examines the file at `path` (its metadata, the folders above it, the ELF
// headers, dynamic symbol table and dynamic section, each read within fixed
// bounds, then the folders of its run path and the libraries it needs by
// path) and answers the first fault found, or `none`. A file lying directly in one of
// `trusted` (links resolved on both sides) is judged by the trusted-folder
// rule, any other by the root rule. Never loads or runs the file.
CheckedLibrary check_library_file(const std::string& path, const std::vector<std::filesystem::path>& trusted);
// The same, for a loader started with `setting` (the other form: this process's).
struct LoaderSetting;
CheckedLibrary check_library_file(const std::string& path, const std::vector<std::filesystem::path>& trusted,
                                  const LoaderSetting& setting);

// Whether a library lying directly in `folder` (links resolved) would pass
// the folder part of the rule: `folder` is one of `trusted`, or it and every
// folder above it are root's and writable by nobody else. False when the
// folder cannot be examined.
bool folder_may_hold_libraries(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& trusted);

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
// replaced by `origin` (the library's own resolved folder): absolute, or the
// fault (`run_path_relative` for an empty or relative element,
// `run_path_variable` for any other '$').
struct RunPathFolder {
    LibraryFileFault fault = LibraryFileFault::none;
    std::string folder;
};
RunPathFolder expand_run_path_element(std::string_view element, const std::filesystem::path& origin);

// A short English description of a fault, for the log.
std::string_view fault_text(LibraryFileFault fault) noexcept;

}  // namespace vrk::reader_lib
