// The check of a vendor library file before it is loaded.
//
// Loading a shared object runs its constructors inside this process, so a
// file named by a page is looked at first, without loading it: it must be a
// PKCS#11 library for this machine that only root can change — the file and
// every folder above it (links resolved) owned by root and writable by nobody
// else — or lie in a folder the command line trusts
// (--pkcs11.trusted-folder), where owned by root or the user and writable by
// neither group nor others is enough. What a file system shows counts as
// well: a file or folder on one that shows other folders (an overlay other
// than the root file system's, a FUSE mirror) passes only where every layer,
// as it is opened now, is a folder root alone can change (it and every
// folder above it root's and writable by nobody else, on such a mount too),
// as a system extension's read-only images are. A layer this namespace does
// not show counts, on an overlay with no upper layer, where the nearest
// folder of its path shown here passes (only root made or moved what stood
// there); every FUSE file system is refused. The libraries it pulls in are held to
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/library_image.hpp"

namespace vrk::reader_lib {

// True when `text` holds NUL or any other control character (C0 or DEL):
// such a path would be read differently by the file system than it is shown.
bool has_control_character(std::string_view text) noexcept;

// A folder trusted to hold libraries, as it stood when it was trusted: its
// path (absolute, links resolved) and the identity (device, inode) of "/" and
// of every folder on the way down to it, the folder's own last. Later it is
// that folder only while walking its path from "/", a name at a time and no
// link followed, reaches those same objects: a folder renamed or moved away,
// or another made in its place, is trusted for nothing.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};
struct TrustedFolder {
    std::filesystem::path path;
    std::vector<FolderIdentity> chain;
};

// The folder `folder` (links resolved) as it stands now; nothing when it does
// not exist or cannot be walked.
std::optional<TrustedFolder> record_trusted_folder(const std::filesystem::path& folder);

// The folders named with --pkcs11.trusted-folder, absolute, and those of
// them whose libraries the loader trusts, as they stood when they were
// recorded (the others: a folder that another account could change, or that
// did not exist, is trusted for nothing); set once at start-up (nothing a
// page, the Distribution Service or a file can reach sets them). Empty until
// then. The one-list form trusts every folder it is given as it stands now.
void set_trusted_folders(std::vector<std::filesystem::path> named, std::vector<TrustedFolder> trusted);
void set_trusted_folders(std::vector<std::filesystem::path> folders);
// Every folder named, trusted or not (file exchange keeps out of all of them).
std::vector<std::filesystem::path> trusted_folders();
// The folders whose libraries are judged by the trusted-folder rule.
std::vector<TrustedFolder> folders_trusted_for_loading();
// Opens the trusted folder by walking its path from "/" (O_PATH, no link
// followed), checking that each folder reached is the one recorded: the
// descriptor (the caller closes it), or -1 when the path no longer reaches
// the folder that was trusted by the same chain.
int reach_trusted_folder(const TrustedFolder& folder);
// Each of `folders` as it stands now (those that do not exist left out).
std::vector<TrustedFolder> trusted_as_now(const std::vector<std::filesystem::path>& folders);

// Whether an account other than root and the one running us could change
// `folder` (links resolved) or any folder above it: one of them is owned by
// another account, or writable by group or others (sticky or not). True too
// when they cannot be examined. Such a folder is not trusted.
bool open_to_other_accounts(const std::filesystem::path& folder);

// Whether what the opened object's mount shows only root can change: any
// mount but a FUSE one or an overlay; the root file system's own overlay (a
// container's root); another overlay only when each of its layers (lower,
// upper and work folders) is, as opened now, a folder of root's that nobody
// else may write, with every folder above it, each on a mount that passes
// the same (a layer this namespace does not show: the nearest folder of its
// path shown here, on an overlay with no upper layer; else refused). False
// when the mount cannot be found. Blocking (reads /proc).
bool shown_by_root_alone(int fd);

// Whether `folder` (links resolved) or a folder above it lies on a file
// system that shows other folders than root's alone (see
// shown_by_root_alone()); true when they cannot be examined.
bool on_overlay_others_may_change(const std::filesystem::path& folder);

struct CheckedLibrary {
    LibraryFileFault fault = LibraryFileFault::unreadable;
    // The file that was judged, every link resolved: what to load when the
    // fault is `none`.
    std::string real_path;
    // The trusted folders whose path no longer reaches the folder that was
    // trusted (trusted for nothing in this check).
    std::vector<std::filesystem::path> moved_trusted;
    // Whether a folder or file the loader would take lies on a file system
    // that shows other folders than root's alone (the reason, or one of them).
    bool through_overlay = false;
};

// Examines the file at `path` (its metadata, the folders above it, the ELF
// headers, dynamic symbol table and dynamic section, each read within fixed
// bounds, then the folders of its run path and the libraries it needs by
// path) and answers the first fault found, or `none`. A file lying directly in one of
// `trusted` (links resolved; the folder reached by the trusted folder's path
// being still the one recorded) is judged by the trusted-folder rule, any
// other by the root rule. Never loads or runs the file.
CheckedLibrary check_library_file(const std::string& path, const std::vector<TrustedFolder>& trusted);
// The same, for a loader started with `setting` (the other form: this process's).
struct LoaderSetting;
CheckedLibrary check_library_file(const std::string& path, const std::vector<TrustedFolder>& trusted,
                                  const LoaderSetting& setting);

// The rule the libraries outside a trusted folder follow, for any file (a
// program run on the user's behalf): `path` with every link resolved, when
// that is a regular file owned by root and writable by nobody else, in a
// folder that, and every folder above it, is owned by root and writable by
// nobody else (a sticky world-writable folder does not pass). Nothing when it
// fails the rule or cannot be examined.
std::optional<std::filesystem::path> only_root_can_change(const std::filesystem::path& path);

// Whether a library lying directly in `folder` (links resolved) would pass
// the folder part of the rule: `folder` is one of `trusted`, or it and every
// folder above it are root's and writable by nobody else. What its file
// system shows is left aside (a wider answer: file exchange, which asks, keeps
// out of overlays and mirrors on its own). False when the folder cannot be
// examined.
bool folder_may_hold_libraries(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& trusted);

}  // namespace vrk::reader_lib
