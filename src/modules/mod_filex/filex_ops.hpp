// The type operations of the store: bind, rebind and delete a type, reset an
// origin, also through the folder chooser.
//
// Every change of the store is one job on the blocking pool under the store's
// lock: read, change, write. No lock is held while a chooser is open; the
// change after it reads the store again. A folder is bound only once the
// place (filex_place.hpp) has opened and judged it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "gen_api/gen_state/platform.hpp"
#include "modules/mod_filex/filex_responses.hpp"
#include "modules/mod_filex/filex_scope.hpp"
#include "modules/mod_filex/filex_store.hpp"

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

// ---- type operations

// Binds (origin, entity, type) to `folder`, judged once opened and stored as
// the place the kernel opened. InvalidInput, and nothing stored, for a folder
// out of reach (see filex_place.hpp), picked by the user or named by the page
// alike, and, given `makes` (folders to be made below it), when making them
// would write where file exchange never writes. ConfigurationError when the
// store cannot be read or written. Given `earlier` (what the request read of
// the store), the store is not read again while the file is still the one
// read then.
boost::asio::awaitable<Result<TypeStatusResponse>> create_type(
    std::filesystem::path user_folder, std::string origin, std::string entity, std::string type,
    std::filesystem::path folder, gen_api::PlatformKind kind,
    std::optional<std::vector<std::string>> makes = std::nullopt, std::optional<StoreRead> earlier = std::nullopt);

// The user picks the folder; NotificationException for a chooser error, no
// folder or one that does not exist. The store is not read before the answer.
boost::asio::awaitable<Result<TypeStatusResponse>> create_type_using_modal(
    std::filesystem::path user_folder, std::string origin, std::string entity, std::string type, Timeout timeout,
    std::optional<std::filesystem::path> start, ChooserSettings chooser,
    std::optional<std::vector<std::string>> makes = std::nullopt, std::optional<StoreRead> earlier = std::nullopt);

// The folder of a type a request writes into: the stored one of the request's
// origin and (entity, type) in what it read of the store (`scope`), else,
// given `create`, a folder the user picks now, bound as
// create_type_using_modal does (no folders to make), building on that read
// and judged against the request's places out of reach; TypeException
// without either. `created` says which. `scope` must outlive the call.
struct TypeFolder {
    std::string entity;
    std::string type;
    std::string path;
    bool created = false;
};
boost::asio::awaitable<Result<TypeFolder>> stored_or_chosen(const Scope& scope, std::filesystem::path user_folder,
                                                            std::string entity, std::string type, bool create,
                                                            ChooserSettings chooser);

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

}  // namespace vrk::modules::mod_filex
