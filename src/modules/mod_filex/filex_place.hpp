// The place: where file exchange reaches, judged on what the kernel opened.
//
// Every route reaches a place as "the bound folder of this type, then these
// components, then this name": opened with the stay-beneath rule and judged
// as opened (see core::page_path::Closed): out of reach are hidden places,
// the closed trees (vrk-api's user folder, /proc, /sys, /dev, the XDG runtime
// folder, every --pkcs11.trusted-folder) and the closed file systems.
//
// Writes have one rule more: file exchange never writes into a folder from
// which the PKCS#11 library rule would load a library (a trusted folder, or
// one that root alone may change all the way up, under any path that shows
// it), so no file a page wrote is ever loaded, whatever the account vrk-api
// runs as. And content is read only from a file with one name. As a user this refuses
// nothing the kernel would allow; as root it keeps the two sets apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "core/page_path.hpp"
#include "platform/file_access.hpp"

namespace vrk::modules::mod_filex {

// The places out of reach of a request: the kernel's, the user folder and
// the trusted library folders.
core::page_path::Closed closed_trees(const std::filesystem::path& user_folder);

// Whether file exchange may write into the opened folder `folder`: false for
// a folder the PKCS#11 library rule would load from under any path that shows
// it (its own, or through another mount of its file system), and for one
// whose place or mount cannot be read.
bool may_write_into(int folder);

// Whether the opened object is a regular file with more than one name: its
// other names cannot be judged (one may lie in a closed tree), so its content
// is not read. Writes never go into such a file: they replace the name.
bool linked_elsewhere(int file);

// Whether making the folders `components` below the opened folder `base`
// (those missing) would write where may_write_into() refuses: the deepest of
// them that exists is judged. Nothing missing, nothing written: false.
bool making_refused(int base, std::span<const std::string> components, const core::page_path::Closed& closed);

// ---- below a type folder (blocking: run on the pool)

// A path below a type folder: the folder as stored, the checked components,
// and the trees out of reach (routes give the user folder's; see
// core::page_path::Closed). Everything below is opened through these.
struct Below {
    std::string folder;
    std::vector<std::string> components;
    core::page_path::Closed closed{};

    Below then(std::span<const std::string> more) const;
    // The text answered to the page: the folder and the components, joined by "/".
    std::string text() const;
};

// The one check of a path a page names below an opened folder (`base`),
// through which every route reaches what a page names: InvalidInput when
// reaching it would leave the folder (a link whose target lies outside, or an
// object in a closed tree); otherwise what opening it gave (a descriptor, or
// why there is none). `flags` as for core::page_path::open_beneath.
Result<core::page_path::Opened> reach(int base, std::span<const std::string> components, int flags,
                                      const core::page_path::Closed& closed);

// What a type may be bound to when it is opened: a folder only (to work
// below it), or anything (the type's own path, examined as it is).
enum class Bound { folder, any };

// The type's own path of `at` (its components not followed): InvalidInput
// when it lies in a closed tree; otherwise what opening it gave.
Result<core::page_path::Opened> open_type(const Below& at, Bound bound);

// Whether the type folder `folder` is out of reach (a type stored before that
// rule, or a folder since replaced by a link into a closed tree).
bool type_out_of_reach(const std::string& folder, const core::page_path::Closed& closed);

// The object at `at`, opened (O_PATH) for inspection; nothing when it cannot
// be reached; InvalidInput when reaching it would leave the type folder or
// lead into a closed tree. Without components it is the type's own path,
// which may be a regular file (a type bound to a file).
Result<std::optional<core::page_path::Fd>> probe(const Below& at);

// Creates the folder `at` (with every missing folder above it when
// `recursive`); cross_device_link when a link would lead out of the type
// folder, core::page_path::out_of_reach_error() when a folder would be made
// where may_write_into() refuses.
std::error_code make_folders(const Below& at, bool recursive);

// Copies the regular file `source` (from its current offset) to `name` in the
// opened `folder`: a new file beside it with the source's permission bits,
// flushed, renamed over it; removed again on any failure.
std::error_code copy_over(int source, int folder, const std::string& name);

// The folder `at` opened (O_PATH); `unreachable` when it cannot be,
// InvalidInput when reaching it would leave the type folder.
Result<core::page_path::Fd> open_checked(const Below& at, VRKError unreachable);

// The folder `at` opened as open_checked does, passing the read test;
// ReadAccessException when it cannot be reached or read.
Result<core::page_path::Fd> open_readable(const Below& at);

// The parent folder of a file named by `components` below `folder`;
// FileExchangeException when it cannot be opened.
Result<core::page_path::Fd> open_parent(const core::page_path::Fd& folder, std::span<const std::string> components,
                                        const core::page_path::Closed& closed);

// A name about to be written over in `parent`: InvalidInput when what it
// names now lies out of reach (a link into a closed tree, say).
Result<void> writable_name(const core::page_path::Fd& parent, const std::string& name,
                           const core::page_path::Closed& closed);

// ---- deep calls of the routes (blocking: run on the pool)

// A place ready to be written: the opened folder (`at`), the name in it and
// the text answered to the page (the folder's, then the name).
struct Destination {
    core::page_path::Fd folder;
    Below at;
    std::string name;
    std::string path;
};

// The destination of `name` in the folder `at`, ready to write: InvalidInput
// for a hidden component or name; with `make` (the page named folders) the
// type folder must be writable and the missing folders are made
// (make_folders; InvalidInput where a link leads out or the folder may not
// be written into, WriteAccessException on another fault); then the folder
// is reached (InvalidInput when that leaves the type folder or it may not be
// written into, see may_write_into) and must be writable
// (WriteAccessException, as for a type folder that cannot be opened). The
// name is not judged otherwise: an empty one is the writer's to refuse.
Result<Destination> destination(const Below& at, std::string name, bool make);

// A regular file of one name opened for reading, its length and the text
// answered to the page (the folder's, then the file's components).
struct Content {
    core::page_path::Fd fd;
    std::uint64_t length = 0;
    std::string path;
};

// The file `file` below the folder `at`, opened for reading, in two steps a
// route answers apart: the folder (open_readable), then, once it passed, the
// file (InvalidInput when reaching it leaves the folder or it has more than
// one name, FileNotFoundException when it is no regular file).
struct Readable {
    Result<void> folder;
    Result<Content> file = VRKError::FileNotFoundException;
};
Readable open_content(const Below& at, std::span<const std::string> file);

// Every component but the last (none of none).
std::span<const std::string> all_but_last(std::span<const std::string> components);

// Whether the access checker lets the user reach the opened object so.
bool may(const core::page_path::Fd& fd, platform::Access access);

// "Os { code: 17, kind: AlreadyExists, message: \"File exists\" }"
std::string debug_text(const std::error_code& error);

}  // namespace vrk::modules::mod_filex
