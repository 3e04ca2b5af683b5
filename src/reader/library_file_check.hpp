// The check of a vendor library file before it is loaded.
//
// Loading a shared object runs its constructors inside this process, so a
// file named by a page is looked at first, without loading it: it must be a
// PKCS#11 library for this machine that nobody but root or the user can
// change. Only then may dlopen see it.
#pragma once

#include <string>
#include <string_view>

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
    foreign_owner,       // owned by neither root nor the user running us
    writable_by_others,  // group or others may write the file
    open_folder,         // others may write the folder that holds it
    not_a_shared_object, // not an ELF shared object of this machine's kind
    no_function_list,    // its dynamic symbols do not export C_GetFunctionList
};

// Examines the file at `path` (its metadata, its folder's, and the ELF
// headers and dynamic symbol table, each read within fixed bounds) and
// answers the first fault found, or `none`. Never loads or runs the file.
LibraryFileFault check_library_file(const std::string& path);

// A short English description of a fault, for the log.
std::string_view fault_text(LibraryFileFault fault) noexcept;

}  // namespace vrk::reader_lib
