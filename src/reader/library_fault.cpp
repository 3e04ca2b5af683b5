/*
 * Maps a fault to a fixed phrase that can stand in a log line. The phrases are string literals, so
 * a returned view stays valid for the life of the program and nothing is allocated.
 */
#include "reader/library_fault.hpp"

namespace vrk::reader_lib {

std::string_view fault_text(LibraryFileFault fault) noexcept {
    // There is no default case, so a compiler can warn when a new enumerator lacks its phrase.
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
        case LibraryFileFault::on_overlay:
            return "it or a folder above it lies on an overlay or a mirror whose layers are not root's alone";
        case LibraryFileFault::not_a_shared_object: return "not a shared object of this machine";
        case LibraryFileFault::no_function_list: return "exports no C_GetFunctionList";
        case LibraryFileFault::run_path_relative: return "its run path names an empty or relative folder";
        case LibraryFileFault::run_path_variable: return "its run path names a variable other than $ORIGIN";
        case LibraryFileFault::run_path_folder:
            return "a folder its run path names is not root's alone and not trusted";
        case LibraryFileFault::needed_relative:
            return "it needs a library by a relative path or a variable other than $ORIGIN";
        // The walk reports this in place of the needed file's own fault, so the log does not tell
        // which rule that file broke; dependency_file works the same way.
        case LibraryFileFault::needed_file: return "a library it needs by path is not root's alone and not trusted";
        case LibraryFileFault::dependency_file:
            return "a library the loader could take for it is not root's alone and not trusted";
        // Also the answer when the loader's cache file cannot be read, is not root's alone or is
        // too large.
        case LibraryFileFault::search_folder:
            return "a folder the loader searches for its libraries is not root's alone and not trusted";
        case LibraryFileFault::library_path_folder:
            return "a folder of LD_LIBRARY_PATH is not root's alone and not trusted";
        // Given once the walk has noted more than 64 entries, the library itself included, or
        // meets a new shared object at depth 8, where its direct needs are depth 0.
        case LibraryFileFault::too_many_libraries: return "it pulls in libraries too many or too deep to judge";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "";
}
}  // namespace vrk::reader_lib
