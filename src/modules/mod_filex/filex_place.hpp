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
// runs as; an overlay's upper layer, where its writes land, is judged so too.
// No folder that holds a closed tree is renamed or moved, and nothing is made,
// renamed or moved to a closed tree's path (nor a folder to a path above one):
// a trusted folder that does not exist yet is made by no page. Content is read
// only from a file with one name. As a user this refuses
// nothing the kernel would allow; as root it keeps the two sets apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "core/page_path.hpp"

namespace vrk::modules::mod_filex {

// The places out of reach of a request: the kernel's, the user folder and
// the trusted library folders.
core::page_path::Closed closed_trees(const std::filesystem::path& user_folder);

// Whether making the folders `components` below the opened folder `base`
// (those missing) would write where file exchange never writes: the deepest of
// them that exists is judged, and the path the folders would have (see
// Closed::holds_new). Nothing missing, nothing written: false.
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

// Whether the type folder `folder` is out of reach (a type stored before that
// rule, or a folder since replaced by a link into a closed tree).
bool type_out_of_reach(const std::string& folder, const core::page_path::Closed& closed);

// The object at `at`, opened (O_PATH) for inspection; nothing when it cannot
// be reached; InvalidInput when reaching it would leave the type folder or
// lead into a closed tree. Without components it is the type's own path,
// which may be a regular file (a type bound to a file).
Result<std::optional<core::Fd>> probe(const Below& at);

// Creates the folder `at` (with every missing folder above it when
// `recursive`); cross_device_link when a link would lead out of the type
// folder, core::page_path::out_of_reach_error() when a folder would be made
// where file exchange never writes or where a closed tree stands (by its path:
// one that does not exist yet is made by no page).
std::error_code make_folders(const Below& at, bool recursive);

// Copies the regular file `source` (from its current offset) to `name` in the
// opened `folder`: a new file beside it with the source's permission bits,
// flushed, renamed over it; removed again on any failure.
std::error_code copy_over(int source, int folder, const std::string& name);

// ---- deep calls of the routes (blocking: run on the pool)
//
// A folder these read is opened below its type folder (InvalidInput when
// reaching it would leave that) and must pass the read test
// (ReadAccessException when it cannot be reached or read): "readable" below.

// A place ready to be written: the opened folder (`at`), the name in it and
// the text answered to the page (the folder's, then the name).
struct Destination {
    core::Fd folder;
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
// written into (see above), or the name stands where a closed tree
// does, see Closed::holds_new) and must be writable
// (WriteAccessException, as for a type folder that cannot be opened). The
// name is not judged otherwise: an empty one is the writer's to refuse.
Result<Destination> destination(const Below& at, std::string name, bool make);

// A regular file of one name opened for reading, its length and the text
// answered to the page (the folder's, then the file's components).
struct Content {
    core::Fd fd;
    std::uint64_t length = 0;
    std::string path;
};

// The file `file` below the folder `at`, opened for reading, in two steps a
// route answers apart: the folder (readable), then, once it passed, the
// file (InvalidInput when reaching it leaves the folder or it has more than
// one name, FileNotFoundException when it is no regular file).
struct Readable {
    Result<void> folder;
    Result<Content> file = VRKError::FileNotFoundException;
};
Readable open_content(const Below& at, std::span<const std::string> file);

// The folder `target` made (with every missing folder above it when
// `recursive`), described as the destination of its last component in its
// parent: WriteAccessException when the type folder cannot be opened or
// written; InvalidInput where a link would lead out of the type folder or a
// folder would be made where file exchange never writes;
// FileExchangeException for another fault of the making, or a parent that
// cannot be opened then. `target` names at least one component.
Result<Destination> new_folder(const Below& target, bool recursive);

// Copy (a new file written beside the destination, renamed over it) and move
// (one rename).
enum class Transfer { copy, move };

// The file `from_file` below the folder `from` copied or moved to `to_file`
// below the folder `to`, answered as its destination. In this order: the
// source folder (ReadAccessException when it cannot be reached or read), the
// destination folder (WriteAccessException likewise), the source file
// (FileNotFoundException when it is missing, FileExchangeException when it
// cannot be opened otherwise; a copy reads a file of one name only,
// InvalidInput for another), its parent (FileExchangeException when it
// cannot be opened), the destination's parent (InvalidInput when it may not
// be written into (see above), or the name now leads out of reach or
// stands where a closed tree does, or above one for a folder moved there);
// then the copy or the rename (FileExchangeException when it fails).
// InvalidInput, too, wherever reaching a place would leave its type folder,
// and for a move of a folder that holds a closed tree beneath it.
Result<Destination> transferred(Transfer how, const Below& from, std::span<const std::string> from_file,
                                const Below& to, std::span<const std::string> to_file);

// The file `from_file` below the folder `at` renamed to `to_file` below it,
// answered as its destination. In this order: the folder
// (ReadAccessException when it cannot be reached or read,
// WriteAccessException when it cannot be written), the file
// (FileNotFoundException when it is missing, ReadAccessException when it
// cannot be read; InvalidInput for a folder that holds a closed tree beneath
// it), the parents as for transferred(), then the rename
// (FileExchangeException when it fails).
Result<Destination> renamed(const Below& at, std::span<const std::string> from_file,
                            std::span<const std::string> to_file);

// The entry named by `file` below the folder `at`, opened (O_PATH) for
// inspection, in two steps a route answers apart: the folder
// (readable), then, once it passed, the entry (InvalidInput when
// reaching it would leave the folder; otherwise what opening it gave); and
// the text answered to the page (the folder's, then the entry's components).
struct Inspected {
    Result<void> folder;
    Result<core::page_path::Opened> entry = VRKError::FileExchangeException;
    std::string path;
};
Inspected inspect(const Below& at, std::span<const std::string> file);

// ---- listings (blocking: run on the pool)

// Of the names of a folder's entries a page may see (see below), those a
// listing shows, in the order it shows them (a page of them, say).
using Pick = std::function<std::vector<std::string>(std::vector<std::string>)>;
// One entry shown: the index of its folder in the listing, its name, the text
// answered to the page (the folder's, then the name) and what opening it
// (O_PATH, beneath the folder) gave: nothing for a link whose target lies
// outside the folder.
using Visit = std::function<void(std::size_t folder, const std::string& name, std::string text,
                                 const core::page_path::Opened& opened)>;

// The entries a page may see of the folder `at`: not hidden (listing the home
// folder leaves out ".ssh") and outside the closed trees (listing "/" leaves
// out "proc", listing the home folder the user folder), in the order the
// system gives them, picked by `pick`, each opened and visited (folder index
// 0); an entry that has moved into a closed tree since it was listed is left
// out. In two steps a route answers apart: the folder (readable), then
// the entries (ReadAccessException when the folder cannot be read,
// FileExchangeException, and no further visit, at a text that is not UTF-8).
struct Listing {
    Result<void> folder;
    Result<void> entries;
};
Listing list_folder(const Below& at, const Pick& pick, const Visit& visit);

// The entries a page may see of each type folder of `folders` (their own
// paths, no components), in turn, all of them, each visited with its
// folder's index; a folder that cannot be opened (missing, or out of reach)
// or read is skipped. FileExchangeException, and no further visit, at a text
// that is not UTF-8.
Result<void> list_type_folders(std::span<const Below> folders, const Visit& visit);

// "Os { code: 17, kind: AlreadyExists, message: \"File exists\" }"
std::string debug_text(const std::error_code& error);

}  // namespace vrk::modules::mod_filex
