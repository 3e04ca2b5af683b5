// What keeps a file from being loaded as a PKCS#11 library, and its text
// for the log: the faults of the file rule, of the library image and of the
// loader's search alike.
#pragma once

#include <string_view>

namespace vrk::reader_lib {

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
    on_overlay,          // it or a folder above it lies on an overlay or mirror whose layers others may change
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

// A short English description of a fault, for the log.
std::string_view fault_text(LibraryFileFault fault) noexcept;

}  // namespace vrk::reader_lib
