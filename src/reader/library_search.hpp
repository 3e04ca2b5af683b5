// Where the dynamic loader looks for a library that a PKCS#11 library (or
// one of the libraries it pulls in) needs by a plain name, so that every
// folder it could search, and every file it could take, is judged before the
// library is loaded.
//
// For a name that an object needs, the loader searches, in this order: when
// that object has no DT_RUNPATH, the DT_RPATH of that object and of each
// object that loaded it (those without a DT_RUNPATH of their own), up to the
// main program's; then LD_LIBRARY_PATH; then the object's own DT_RUNPATH;
// then the files /etc/ld.so.cache names; then the system folders. Below each
// folder it also tries the hardware-capability subfolders
// ("glibc-hwcaps/...", "tls", the platform's name, ...).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reader/library_image.hpp"

namespace vrk::reader_lib {

// What the loader of this process was started with.
struct LoaderSetting {
    // LD_LIBRARY_PATH as the loader read it at start-up: none when unset,
    // empty or ignored (a secure-execution program).
    std::optional<std::string> library_path;
    // The main program's DT_RPATH texts, when it has no DT_RUNPATH, and its
    // folder (the $ORIGIN of those texts).
    std::vector<std::string> program_rpaths;
    std::filesystem::path program_origin;
    // The loader's cache of library names; nothing is read when it is missing.
    std::filesystem::path cache_file = "/etc/ld.so.cache";
    // The folders searched last, in order.
    std::vector<std::filesystem::path> system_folders;
    // The names of the legacy capability subfolders (nested up to three deep
    // below a searched folder); every entry of its "glibc-hwcaps" is searched too.
    std::vector<std::string> capability_names;
};

// This process's setting, read once.
const LoaderSetting& process_loader_setting();

// An object on the loader's way to a needed name: the one that needs it
// first, then the one that loaded that one, and so on up to the PKCS#11
// library itself.
struct ChainLink {
    // Its $ORIGIN, as the loader expands it: the folder part of the path the
    // loader opened it by (dlopen's path; for a library pulled in, the folder
    // searched and the name, or the needed path), links not resolved.
    std::filesystem::path origin;
    std::vector<std::string> rpaths;    // its DT_RPATH texts
    std::vector<std::string> runpaths;  // its DT_RUNPATH texts
};

// Which list of the loader a searched folder comes from.
enum class SearchSource { rpath, library_path, runpath, system };

struct SearchFolder {
    SearchSource source = SearchSource::system;
    // `none`, or why the element names no folder that can be judged (empty,
    // relative, an unknown variable).
    LibraryFileFault fault = LibraryFileFault::none;
    std::string folder;
};

// The folders searched for a name that `chain.front()` needs, in the
// loader's order (capability subfolders and the cache aside).
std::vector<SearchFolder> search_folders(std::span<const ChainLink> chain, const LoaderSetting& setting);

// The elements of LD_LIBRARY_PATH as the loader splits them (at ':' and ';';
// an empty element is kept: the loader reads it as the working folder).
std::vector<std::string_view> library_path_elements(std::string_view text);

// The files an ld.so.cache (its bytes) names for `name`, every entry of that
// name whatever its kind; none when the bytes are no cache this code reads.
std::optional<std::vector<std::string>> cache_entries(std::string_view bytes, std::string_view name);

// The capability subfolders of `folder` that exist (links followed), where
// the loader would look before `folder` itself.
std::vector<std::filesystem::path> capability_subfolders(const std::filesystem::path& folder,
                                                         const LoaderSetting& setting);

}  // namespace vrk::reader_lib
