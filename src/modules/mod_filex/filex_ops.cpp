#include "modules/mod_filex/filex_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <utility>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"
#include "modules/mod_filex/filex_place.hpp"
#include "platform/file_access.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using core::page_path::Closed;
using core::page_path::Fd;
using core::page_path::leads_out;
using core::page_path::open_beneath;
using core::page_path::open_folder;
using core::page_path::Opened;

namespace {

void debug(std::string_view message) { log::event(kUtilsTarget, log::Level::Debug, message); }

std::error_code last_error() { return {errno, std::generic_category()}; }

bool may(const Fd& fd, platform::Access access) { return platform::has_access(fd.proc_path(), access); }

std::span<const std::string> all_but_last(std::span<const std::string> components) {
    return components.empty() ? components : components.first(components.size() - 1);
}

// The chosen folder, canonical; NotificationException for every other outcome.
awaitable<Result<fs::path>> choose_folder(Timeout timeout, std::optional<fs::path> start, ChooserSettings chooser) {
    auto choosing = mod_dialogs::dialogs_api::show_dir_chooser(timeout, std::move(start), chooser.os,
                                                               std::move(chooser.environment),
                                                               std::string(kChooserTitle),
                                                               std::string(kChooserMessage), std::move(chooser.target));
    auto chosen = co_await std::move(choosing);
    if (!chosen || !*chosen) co_return VRKError::NotificationException;
    const fs::path picked(**chosen);
    auto job = [&picked] { return core::page_path::canonical_absolute(picked); };
    auto canonical = co_await core::on_blocking_pool(job);
    if (!canonical) co_return VRKError::NotificationException;
    co_return std::move(*canonical);
}

// A name for a new file beside `name`: unique in this process; O_EXCL settles the rest.
std::string temporary_name(const std::string& name) {
    static std::atomic<std::uint64_t> counter{0};
    return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
}

std::error_code copy_bytes(int in, int out) {
    bool plain = false;
    char buffer[64 * 1024];
    for (;;) {
        if (!plain) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
            plain = true;
        }
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            done += w;
        }
    }
}

}  // namespace

// ---- shared by the routes below type folders

// Copies the regular file `source` to `name` in `folder`: a new file beside
// it, flushed, renamed over it; removed again on any failure.
std::error_code copy_over(int source, int folder, const std::string& name) {
    struct stat info {};
    if (::fstat(source, &info) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        temp = temporary_name(name);
        raw = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       info.st_mode & 0777);
        if (raw < 0 && errno != EEXIST) return last_error();
    }
    if (raw < 0) return std::make_error_code(std::errc::file_exists);
    Fd out(raw);
    std::error_code error = copy_bytes(source, out.get());
    if (!error && ::fsync(out.get()) != 0) error = last_error();
    out = Fd();  // closed before the rename
    if (!error && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) error = last_error();
    if (error) ::unlinkat(folder, temp.c_str(), 0);
    return error;
}

Result<Opened> reach(int base, std::span<const std::string> components, int flags, const Closed& closed) {
    auto opened = open_beneath(base, components, flags, closed);
    if (leads_out(opened.error)) return VRKError::InvalidInput;
    return opened;
}

Result<Opened> open_type(const Below& at, Bound bound) {
    auto opened = bound == Bound::folder ? open_folder(at.folder, at.closed)
                                         : core::page_path::open_bound(at.folder, at.closed);
    if (leads_out(opened.error)) return VRKError::InvalidInput;
    return opened;
}

// The folder `at` opened, with the answer for one that cannot be.
Result<Fd> open_checked(const Below& at, VRKError unreachable) {
    auto type_folder = open_type(at, Bound::folder);
    if (!type_folder) return type_folder.error();
    if (!*type_folder) return unreachable;
    auto opened = reach(type_folder->fd.get(), at.components, O_PATH | O_DIRECTORY, at.closed);
    if (!opened) return opened.error();
    if (!*opened) return unreachable;
    return std::move(opened->fd);
}

Result<Fd> open_readable(const Below& at) {
    auto opened = open_checked(at, VRKError::ReadAccessException);
    if (!opened) return opened.error();
    if (!may(*opened, platform::Access::read)) return VRKError::ReadAccessException;
    return opened;
}

namespace {

// The parent folder of a file named by `components` below `folder`.
Result<Fd> open_parent(const Fd& folder, std::span<const std::string> components, const Closed& closed) {
    auto opened = reach(folder.get(), all_but_last(components), O_PATH | O_DIRECTORY, closed);
    if (!opened) return opened.error();
    if (!*opened) return VRKError::FileExchangeException;
    return std::move(opened->fd);
}

// A name about to be written over in `parent`: InvalidInput when what it
// names now lies in a closed tree (one of them, or a link into one).
Result<void> writable_name(const Fd& parent, const std::string& name, const Closed& closed) {
    auto present = reach(parent.get(), std::span(&name, 1), O_PATH | O_NOFOLLOW, closed);
    if (!present) return present.error();
    return {};
}

}  // namespace

FileInfoResponse reply_for(const Fd& parent, const std::string& last, const std::string& text, FileNames names,
                           gen_api::PlatformKind kind, const Closed& closed) {
    // The object itself, reached beneath its folder; should it have gone since, the path text is asked.
    auto probe = open_beneath(parent.get(), std::span(&last, 1), O_PATH, closed);
    const std::optional<fs::path> probe_path =
        probe ? std::optional<fs::path>(probe.fd.proc_path()) : std::nullopt;
    return to_file_info(std::move(names.entity), std::move(names.type), std::move(names.name),
                        std::move(names.rel_path), fs::path(text), kind, probe_path);
}


// ---- changes of the entity list

std::vector<Entity> with_type(const std::vector<Entity>& entities, std::string_view origin, std::string_view entity,
                              EntityType type) {
    auto found = get_entity(entities, origin, entity);
    std::vector<Entity> changed;
    for (const auto& e : entities)
        if (!found || e.app_id != origin || e.entity != entity) changed.push_back(e);
    Entity bound = found ? std::move(*found) : Entity{std::string(origin), std::string(entity), {}};
    std::erase_if(bound.types, [&](const EntityType& t) { return t.entity_type == type.entity_type; });
    bound.types.push_back(std::move(type));
    changed.push_back(std::move(bound));
    return changed;
}

std::optional<std::vector<Entity>> without_type(const std::vector<Entity>& entities, std::string_view origin,
                                                std::string_view entity, std::string_view type) {
    auto found = get_entity(entities, origin, entity);
    if (!found) return std::nullopt;
    std::vector<Entity> changed;
    for (const auto& e : entities)
        if (e.app_id != origin || e.entity != entity) changed.push_back(e);
    std::erase_if(found->types, [&](const EntityType& t) { return t.entity_type == type; });
    if (!found->types.empty()) changed.push_back(std::move(*found));
    return changed;
}

// ---- type operations

namespace {

// The store as a change starts from: read, entities that share a pair merged
// (see merge_duplicates), so that no change drops the types of a duplicate.
Result<std::optional<FileExchangeConfig>, StoreError> read_for_change(const fs::path& user_folder) {
    auto read = read_file_exchange_config(user_folder);
    if (read && *read) (*read)->entities = merge_duplicates(std::move((*read)->entities));
    return read;
}

bool names_fit(std::string_view entity, std::string_view type) { return name_fits(entity) && name_fits(type); }

}  // namespace

awaitable<Result<TypeStatusResponse>> create_type(fs::path user_folder, std::string origin, std::string entity,
                                                  std::string type, fs::path asked, gen_api::PlatformKind kind,
                                                  std::optional<std::vector<std::string>> makes) {
    log::Span span(kUtilsTarget, "create_type");
    auto guard = co_await store_lock().lock();
    auto job = [&]() -> Result<TypeStatusResponse> {
        if (!names_fit(entity, type)) return VRKError::InvalidInput;
        // Judged as opened; stored as the place the kernel opened.
        const Closed closed = closed_trees(user_folder);
        const auto opened = core::page_path::open_bound(asked, closed);
        if (core::page_path::out_of_reach(opened.error)) return VRKError::InvalidInput;
        fs::path folder = std::move(asked);
        if (opened) {
            if (auto place = core::page_path::place_of(opened.fd.get())) folder = std::move(*place);
            if (makes && making_refused(opened.fd.get(), *makes, closed)) return VRKError::InvalidInput;
        }
        auto read = read_for_change(user_folder);
        if (!read) return VRKError::ConfigurationError;
        const std::vector<Entity> stored = *read ? std::move(**read).entities : std::vector<Entity>{};
        const FileExchangeConfig changed{with_type(stored, origin, entity, EntityType{type, folder.string()})};
        // An origin's types are bounded like the store: refused as a write that cannot be made.
        const std::size_t held = types_of_origin(changed.entities, origin);
        if (held > kMaxTypesPerOrigin && held > types_of_origin(stored, origin)) return VRKError::ConfigurationError;
        if (!write_file_exchange_config(user_folder, changed)) return VRKError::ConfigurationError;
        debug("Filex successfully writen to file");
        return TypeStatusResponse{origin,       entity,       type, folder.string(), access_mode(folder, kind),
                                  check_status(folder), calc_size(folder)};
    };
    auto result = co_await core::on_blocking_pool(job);
    co_return result;
}

awaitable<Result<TypeStatusResponse>> create_type_using_modal(fs::path user_folder, std::string origin,
                                                              std::string entity, std::string type, Timeout timeout,
                                                              std::optional<fs::path> start, ChooserSettings chooser,
                                                              std::optional<std::vector<std::string>> makes) {
    log::Span span(kUtilsTarget, "create_type_using_modal");
    if (!names_fit(entity, type)) co_return VRKError::InvalidInput;  // before the user is asked
    const gen_api::PlatformKind kind = chooser.os;
    auto choosing = choose_folder(timeout, std::move(start), std::move(chooser));
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return chosen.error();
    auto creating = create_type(std::move(user_folder), std::move(origin), std::move(entity), std::move(type),
                                std::move(*chosen), kind, std::move(makes));
    co_return co_await std::move(creating);
}

awaitable<Result<TypeStatusResponse>> update_type_using_modal(fs::path user_folder, std::string origin,
                                                              std::string entity, std::string type, Timeout timeout,
                                                              ChooserSettings chooser) {
    log::Span span(kUtilsTarget, "update_type_using_modal");
    auto job = [&] { return read_file_exchange_config(user_folder); };
    auto read = co_await core::on_blocking_pool(job);
    if (!read || !*read) co_return VRKError::ConfigurationError;
    auto found = get_entity_by_type((*read)->entities, origin, entity, type);
    if (!found) co_return VRKError::TypeException;
    const gen_api::PlatformKind kind = chooser.os;
    // A folder out of reach is not shown: the chooser opens where it likes.
    std::optional<fs::path> start(found->second.path);
    if (type_out_of_reach(found->second.path, closed_trees(user_folder))) start.reset();
    auto choosing = choose_folder(timeout, std::move(start), std::move(chooser));
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return chosen.error();
    auto creating = create_type(std::move(user_folder), std::move(origin), std::move(entity), std::move(type),
                                std::move(*chosen), kind);
    co_return co_await std::move(creating);
}

awaitable<bool> delete_type(fs::path user_folder, std::string origin, std::string entity, std::string type) {
    log::Span span(kUtilsTarget, "delete_type");
    auto guard = co_await store_lock().lock();
    auto job = [&] {
        auto read = read_for_change(user_folder);
        if (!read) return false;
        if (!*read) return true;
        auto changed = without_type((*read)->entities, origin, entity, type);
        if (!changed) return true;
        if (!write_file_exchange_config(user_folder, FileExchangeConfig{std::move(*changed)})) return false;
        debug("Filex successfully writen to file");
        return true;
    };
    co_return co_await core::on_blocking_pool(job);
}

awaitable<bool> reset_origin(fs::path user_folder, std::string origin) {
    log::Span span(kUtilsTarget, "reset_origin");
    auto guard = co_await store_lock().lock();
    auto job = [&] {
        auto read = read_for_change(user_folder);
        if (!read) return false;
        if (!*read) return true;
        const FileExchangeConfig changed{remove_app_id((*read)->entities, origin)};
        return static_cast<bool>(write_file_exchange_config(user_folder, changed));
    };
    co_return co_await core::on_blocking_pool(job);
}

// ---- below a type folder

Below Below::then(std::span<const std::string> more) const {
    Below below = *this;
    below.components.insert(below.components.end(), more.begin(), more.end());
    return below;
}

std::string Below::text() const {
    std::string text = folder;
    for (const auto& component : components) {
        if (text.empty() || text.back() != '/') text += '/';
        text += component;
    }
    return text;
}

bool type_out_of_reach(const std::string& folder, const Closed& closed) { return closed.holds_path(folder); }

Result<std::optional<Fd>> probe(const Below& at) {
    // The type's own path may be a file; below it lies only what a folder holds.
    auto type_path = open_type(at, at.components.empty() ? Bound::any : Bound::folder);
    if (!type_path) return type_path.error();
    if (!*type_path) return std::optional<Fd>();
    if (at.components.empty()) return std::optional<Fd>(std::move(type_path->fd));
    auto opened = reach(type_path->fd.get(), at.components, O_PATH, at.closed);
    if (!opened) return opened.error();
    if (!*opened) return std::optional<Fd>();
    return std::optional<Fd>(std::move(opened->fd));
}

std::error_code make_folders(const Below& at, bool recursive) {
    auto type_folder = open_folder(at.folder, at.closed);
    if (!type_folder) return type_folder.error;
    const int base = type_folder.fd.get();
    const std::span<const std::string> components(at.components);
    if (components.empty()) return {};
    if (!recursive) {
        auto parent = open_beneath(base, all_but_last(components), O_PATH | O_DIRECTORY, at.closed);
        if (!parent) return parent.error;
        if (!may_write_into(parent.fd.get())) return core::page_path::out_of_reach_error();
        if (::mkdirat(parent.fd.get(), components.back().c_str(), 0777) != 0) return last_error();
        return {};
    }
    Fd parent;
    for (std::size_t i = 0; i < components.size(); ++i) {
        auto next = open_beneath(base, components.first(i + 1), O_PATH | O_DIRECTORY, at.closed);
        if (!next && next.error == std::errc::no_such_file_or_directory) {
            const int in = i == 0 ? base : parent.get();
            if (!may_write_into(in)) return core::page_path::out_of_reach_error();
            if (::mkdirat(in, components[i].c_str(), 0777) != 0 && errno != EEXIST) return last_error();
            next = open_beneath(base, components.first(i + 1), O_PATH | O_DIRECTORY, at.closed);
        }
        if (!next) return next.error;
        parent = std::move(next.fd);
    }
    return {};
}

Result<FileInfoResponse> create_dir(const Below& target, bool recursive, FileNames names,
                                    gen_api::PlatformKind kind) {
    auto type_folder = open_type(target, Bound::folder);
    if (!type_folder) return type_folder.error();
    if (!*type_folder || !may(type_folder->fd, platform::Access::write)) return VRKError::WriteAccessException;
    const auto made = make_folders(target, recursive);
    if (leads_out(made)) return VRKError::InvalidInput;
    if (made) return VRKError::FileExchangeException;
    auto parent =
        open_beneath(type_folder->fd.get(), all_but_last(target.components), O_PATH | O_DIRECTORY, target.closed);
    if (!parent) return VRKError::FileExchangeException;
    return reply_for(parent.fd, target.components.back(), target.text(), std::move(names), kind, target.closed);
}

Result<FileInfoResponse> transfer_file(Transfer how, const Below& from_folder, std::span<const std::string> from_file,
                                       const Below& to_folder, std::span<const std::string> to_file, FileNames names,
                                       gen_api::PlatformKind kind) {
    auto source_folder = open_checked(from_folder, VRKError::ReadAccessException);
    if (!source_folder) return source_folder.error();
    if (!may(*source_folder, platform::Access::read)) return VRKError::ReadAccessException;
    auto target_folder = open_checked(to_folder, VRKError::WriteAccessException);
    if (!target_folder) return target_folder.error();
    if (!may(*target_folder, platform::Access::write)) return VRKError::WriteAccessException;

    auto source = reach(source_folder->get(), from_file, how == Transfer::copy ? O_RDONLY | O_NONBLOCK : O_PATH,
                        from_folder.closed);
    if (!source) return source.error();
    if (!*source) {
        // Something that cannot be opened for reading (a folder to copy) still exists.
        if (source->error == std::errc::no_such_file_or_directory || source->error == std::errc::not_a_directory)
            return VRKError::FileNotFoundException;
        return VRKError::FileExchangeException;
    }
    auto source_parent = open_parent(*source_folder, from_file, from_folder.closed);
    if (!source_parent) return source_parent.error();
    auto target_parent = open_parent(*target_folder, to_file, to_folder.closed);
    if (!target_parent) return target_parent.error();
    if (!may_write_into(target_parent->get())) return VRKError::InvalidInput;
    if (auto target = writable_name(*target_parent, to_file.back(), to_folder.closed); !target) return target.error();

    std::error_code failed;
    if (how == Transfer::copy) {
        failed = copy_over(source->fd.get(), target_parent->get(), to_file.back());
    } else if (::renameat(source_parent->get(), from_file.back().c_str(), target_parent->get(),
                          to_file.back().c_str()) != 0) {
        failed = last_error();
    }
    if (failed) return VRKError::FileExchangeException;
    return reply_for(*target_parent, to_file.back(), to_folder.then(to_file).text(), std::move(names), kind,
                     to_folder.closed);
}

Result<FileInfoResponse> rename_file(const Below& folder, std::span<const std::string> from_file,
                                     std::span<const std::string> to_file, FileNames names,
                                     gen_api::PlatformKind kind) {
    auto opened = open_checked(folder, VRKError::ReadAccessException);
    if (!opened) return opened.error();
    if (!may(*opened, platform::Access::read)) return VRKError::ReadAccessException;
    if (!may(*opened, platform::Access::write)) return VRKError::WriteAccessException;
    auto source = reach(opened->get(), from_file, O_PATH, folder.closed);
    if (!source) return source.error();
    if (!*source) return VRKError::FileNotFoundException;
    if (!may(source->fd, platform::Access::read)) return VRKError::ReadAccessException;
    auto source_parent = open_parent(*opened, from_file, folder.closed);
    if (!source_parent) return source_parent.error();
    auto target_parent = open_parent(*opened, to_file, folder.closed);
    if (!target_parent) return target_parent.error();
    if (!may_write_into(target_parent->get())) return VRKError::InvalidInput;
    if (auto target = writable_name(*target_parent, to_file.back(), folder.closed); !target) return target.error();
    if (::renameat(source_parent->get(), from_file.back().c_str(), target_parent->get(), to_file.back().c_str()) != 0)
        return VRKError::FileExchangeException;
    return reply_for(*target_parent, to_file.back(), folder.then(to_file).text(), std::move(names), kind,
                     folder.closed);
}

std::string debug_text(const std::error_code& error) {
    std::string_view kind = "Uncategorized";
    switch (error.value()) {
        case ENOENT: kind = "NotFound"; break;
        case EACCES:
        case EPERM: kind = "PermissionDenied"; break;
        case EEXIST: kind = "AlreadyExists"; break;
        case ENOTDIR: kind = "NotADirectory"; break;
        case EXDEV: kind = "CrossesDevices"; break;
        case ENOSPC: kind = "StorageFull"; break;
        case EROFS: kind = "ReadOnlyFilesystem"; break;
        default: break;
    }
    return "Os { code: " + std::to_string(error.value()) + ", kind: " + std::string(kind) + ", message: " +
           log::quoted(error.message()) + " }";
}

}  // namespace vrk::modules::mod_filex
