// The type operations (bind, rebind, delete a type, reset an origin) and the
// file-system work below type folders (probe, create folders, copy, move,
// rename).
//
// Every change of the store is one job on the blocking pool under the store's
// lock: read, change, write. No lock is held while a chooser is open; the
// change after it reads the store again.
//
// Below a type folder, everything goes through the opened folder: paths are
// resolved beneath it, so no page-named path and no link leads out of it
// (InvalidInput when one would).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/page_path.hpp"
#include "gen_api/gen_state/platform.hpp"
#include "modules/mod_filex/filex_responses.hpp"
#include "modules/mod_filex/filex_utils.hpp"

namespace vrk::modules::mod_filex {

// The chooser's texts, for creating and updating alike.
inline constexpr std::string_view kChooserTitle = "Create Type";
inline constexpr std::string_view kChooserMessage = "Select a folder to create a new type alias";

// What the folder chooser needs of the application.
struct ChooserSettings {
    gen_api::PlatformKind os = gen_api::PlatformKind::Linux;
    std::string environment;
    std::string target;  // the card-access service address
};

// The chooser's time-out; absent: the configured one.
using Timeout = std::optional<std::uint64_t>;

// ---- changes of the entity list

// The list with `type` bound in (origin, entity): that entity (the first of
// the pair, else a new one) without types of the same name, the new type last,
// appended after every other entity; other entities of the pair are dropped.
std::vector<Entity> with_type(const std::vector<Entity>& entities, std::string_view origin, std::string_view entity,
                              EntityType type);
// The list without the type: nothing when (origin, entity) has no entity; the
// entity moves last, or goes when it holds no type any more.
std::optional<std::vector<Entity>> without_type(const std::vector<Entity>& entities, std::string_view origin,
                                                std::string_view entity, std::string_view type);

// ---- type operations

// Binds (origin, entity, type) to `folder`, judged once opened and stored as
// the place the kernel opened. InvalidInput, and nothing stored, for a folder
// out of reach (see filex_place.hpp), picked by the user or named by the page
// alike, and, given `makes` (folders to be made below it), when making them
// would write where file exchange never writes. ConfigurationError when the
// store cannot be read or written.
boost::asio::awaitable<Result<TypeStatusResponse>> create_type(
    std::filesystem::path user_folder, std::string origin, std::string entity, std::string type,
    std::filesystem::path folder, gen_api::PlatformKind kind,
    std::optional<std::vector<std::string>> makes = std::nullopt);

// The user picks the folder; NotificationException for a chooser error, no
// folder or one that does not exist. The store is not read before the answer.
boost::asio::awaitable<Result<TypeStatusResponse>> create_type_using_modal(
    std::filesystem::path user_folder, std::string origin, std::string entity, std::string type, Timeout timeout,
    std::optional<std::filesystem::path> start, ChooserSettings chooser,
    std::optional<std::vector<std::string>> makes = std::nullopt);

// Rebinds an existing type to a folder the user picks, starting at its folder.
// ConfigurationError without a readable store; TypeException without the type.
boost::asio::awaitable<Result<TypeStatusResponse>> update_type_using_modal(std::filesystem::path user_folder,
                                                                           std::string origin, std::string entity,
                                                                           std::string type, Timeout timeout,
                                                                           ChooserSettings chooser);

// True when the store needed no change or was written; false when it exists
// but cannot be read, or the write failed (nothing changed then).
boost::asio::awaitable<bool> delete_type(std::filesystem::path user_folder, std::string origin, std::string entity,
                                         std::string type);
boost::asio::awaitable<bool> reset_origin(std::filesystem::path user_folder, std::string origin);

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
// `recursive`); cross_device_link when a link would lead out of the type folder.
std::error_code make_folders(const Below& at, bool recursive);

// The file operations of the routes, each answering the destination's record.
struct FileNames {
    std::string entity;
    std::string type;                    // the reply's type
    std::string name;                    // the reply's name
    std::vector<std::string> rel_path;   // the reply's relPath
};
Result<FileInfoResponse> create_dir(const Below& target, bool recursive, FileNames names, gen_api::PlatformKind kind);
// copy (replace = a new file written beside the destination, renamed over it)
// and move (one rename): source folder, its file, destination folder, its file.
enum class Transfer { copy, move };
Result<FileInfoResponse> transfer_file(Transfer how, const Below& from_folder, std::span<const std::string> from_file,
                                       const Below& to_folder, std::span<const std::string> to_file, FileNames names,
                                       gen_api::PlatformKind kind);
Result<FileInfoResponse> rename_file(const Below& folder, std::span<const std::string> from_file,
                                     std::span<const std::string> to_file, FileNames names,
                                     gen_api::PlatformKind kind);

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

// The record of `last` in the opened folder `parent`, answered as the path
// `text`; the object itself is examined beneath its folder.
FileInfoResponse reply_for(const core::page_path::Fd& parent, const std::string& last, const std::string& text,
                           FileNames names, gen_api::PlatformKind kind, const core::page_path::Closed& closed);

// "Os { code: 17, kind: AlreadyExists, message: \"File exists\" }"
std::string debug_text(const std::error_code& error);

}  // namespace vrk::modules::mod_filex
