#include "modules/mod_filex/filex_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/ascii.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/page_path.hpp"
#include "core/span_executor.hpp"
#include "core/text_cut.hpp"
#include "core/unicode.hpp"
#include "ds/ds_utils.hpp"
#include "http/body_blocks.hpp"
#include "http/multipart.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"
#include "modules/mod_filex/filex_ops.hpp"
#include "modules/mod_filex/filex_place.hpp"
#include "modules/mod_filex/filex_received.hpp"
#include "modules/mod_filex/filex_request.hpp"
#include "platform/file_access.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
namespace multipart = http::multipart;
using boost::asio::awaitable;
using core::page_path::Fd;
using core::page_path::leads_out;
using core::page_path::split_relative;

namespace {

constexpr StoreAnswers kTransferStore{VRKError::ConfigurationError, VRKError::ConfigurationError};

void info(std::string_view message) { log::event(kTransferTarget, log::Level::Info, message); }

// The destination folder below the type folder, its folders made; the
// answers of a folder that cannot be written to.
Result<Fd> destination_folder(const Below& at, bool with_rel_path) {
    auto type_folder = open_type(at, Bound::folder);
    if (!type_folder) return type_folder.error();
    if (!*type_folder) return VRKError::WriteAccessException;
    if (with_rel_path) {
        if (!may(type_folder->fd, platform::Access::write)) return VRKError::WriteAccessException;
        const std::error_code made = make_folders(at, true);
        if (leads_out(made)) return VRKError::InvalidInput;
        if (made) return VRKError::WriteAccessException;
    }
    auto opened = reach(type_folder->fd.get(), at.components, O_PATH | O_DIRECTORY, at.closed);
    if (!opened) return opened.error();
    if (*opened && !may_write_into(opened->fd.get())) return VRKError::InvalidInput;
    if (!*opened || !may(opened->fd, platform::Access::write)) return VRKError::WriteAccessException;
    return std::move(opened->fd);
}

// "\"C:\\\\a\\\\b\"": the quoted form, apostrophes escaped as well.
std::string escaped_path(std::string_view path) {
    std::string quoted = log::quoted(path);
    std::string out;
    out.reserve(quoted.size());
    for (const char c : quoted) {
        if (c == '\'') out += '\\';
        out += c;
    }
    return out;
}

awaitable<void> notify_uploaded(mod_dialogs::dialogs_api::Timeout timeout, gen_api::PlatformKind os, std::string title,
                                std::string message, std::string environment, std::string target) {
    auto showing = mod_dialogs::dialogs_api::show_notification(timeout, os, std::move(title), std::move(message),
                                                               std::move(environment), std::move(target));
    (void)co_await std::move(showing);
}

}  // namespace

awaitable<Result<FileInfoResponse>> download(gen_api::Ctx& ctx) {
    auto scope = co_await prologue(ctx, true, kTransferStore, false);
    if (!scope) co_return scope.error();
    const auto temp_folder = app_data_folder();
    if (!temp_folder) co_return VRKError::WriteAccessException;

    auto reading = read_form(ctx, *temp_folder);
    auto read = co_await std::move(reading);
    if (!read) co_return read.error();
    Form& form = *read;
    if (!form.entity) co_return VRKError::EntityException;
    if (!form.type) co_return VRKError::TypeException;
    if (!form.file) co_return VRKError::WriteAccessException;

    // The type folder: the stored one, or one the user picks now.
    std::string entity;
    std::string type_folder;
    const auto found = get_entity_by_type(scope->store->entities, scope->origin, *form.entity, *form.type);
    if (found) {
        entity = found->first.entity;
        type_folder = found->second.path;
    } else {
        if (!form.implicit_creation_type) co_return VRKError::TypeException;
        const ChooserSettings chooser{ctx.app.platform, ctx.app.environment, ctx.app.app_state->grpc_url};
        auto creating = create_type_using_modal(ctx.app.user_folder, scope->origin, *form.entity, *form.type,
                                                std::nullopt, std::nullopt, chooser, std::nullopt, scope->read());
        auto created = co_await std::move(creating);
        if (!created) co_return created.error();
        info("Type created with entity " + core::logged_page_text(created->entity) + " and name " +
             core::logged_page_text(created->type));
        entity = created->entity;
        type_folder = created->path;
    }

    // The destination below it: no hidden folder.
    std::vector<std::string> rel_path;
    std::vector<std::string> folders;
    if (form.rel_path) {
        rel_path = split_rel_path(*form.rel_path);
        for (const auto& piece : rel_path)
            if (auto folder = sanitize_file_name(piece); !folder.empty()) folders.push_back(std::move(folder));
    }
    if (std::any_of(folders.begin(), folders.end(), [](const std::string& f) { return core::page_path::is_hidden(f); }))
        co_return VRKError::InvalidInput;
    const std::string& asked = form.file_name ? *form.file_name : form.name;
    const std::string stored_name = sanitize_file_name(asked);
    if (core::page_path::is_hidden(stored_name)) co_return VRKError::InvalidInput;
    const Below at = scope->below(type_folder, folders);
    const bool with_rel_path = form.rel_path.has_value();
    auto preparing = co_await core::on_blocking_pool([&] { return destination_folder(at, with_rel_path); });
    if (!preparing) co_return preparing.error();
    const Fd destination = std::move(*preparing);
    info("Upload file with name " + core::logged_page_text(asked) + " to entity:[" +
         core::logged_page_text(*form.entity) + "] - type:[" + core::logged_page_text(*form.type) + "]");
    if (stored_name.empty()) co_return VRKError::WriteAccessException;
    const std::error_code failed =
        co_await core::on_blocking_pool([&] { return store_received(*form.file, destination.get(), stored_name); });
    if (failed) {
        log::event(kTransferTarget, log::Level::Error, "Could not store the received file: " + debug_text(failed));
        co_return VRKError::WriteAccessException;
    }
    const std::string path = at.then(std::span(&stored_name, 1)).text();

    if (form.notify_on_completion) {
        auto showing = mod_dialogs::dialogs_api::show_notification(
            form.timeout, ctx.app.platform, "File [" + form.name + "] has been downloaded", "Download location: " + path,
            ctx.app.environment, ctx.app.app_state->grpc_url);
        (void)co_await std::move(showing);
    }
    co_await core::on_blocking_pool([&form] { form.file.reset(); });
    if (found) {
        auto counting = ds::update_counters_download(ctx.request, std::string(kFilexName), ctx.app.user_folder);
        if (auto counted = co_await std::move(counting); !counted) co_return counted.error();
    }
    FileNames names{std::move(entity), *form.type, form.name, std::move(rel_path)};
    const auto kind = ctx.app.platform;
    co_return co_await core::on_blocking_pool(
        [&] { return reply_for(destination, stored_name, path, std::move(names), kind, at.closed); });
}

awaitable<Result<gen_api::Raw>> upload(gen_api::Ctx& ctx, gen_api::Json<UploadFileRequest> body) {
    const auto& request = body.value;
    const auto below = split_optional(request.rel_path);
    const auto file = split_relative(request.file_name);
    // The name goes into a header: no control character.
    const bool header_text = std::none_of(request.file_name.begin(), request.file_name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    auto scope = co_await prologue(ctx, below && file && header_text, kTransferStore, false);
    if (!scope) co_return scope.error();
    auto found = get_entity_by_type(scope->store->entities, scope->origin, request.entity, request.type);
    if (!found) co_return VRKError::TypeException;
    const Below at = scope->below(found->second.path, *below);
    auto opening = co_await core::on_blocking_pool([&at] { return open_readable(at); });
    if (!opening) co_return opening.error();
    const Fd folder = std::move(*opening);
    info("Download file with name " + core::logged_page_text(request.file_name) + " to entity:[" +
         core::logged_page_text(request.entity) + "] - type:[" + core::logged_page_text(request.type) + "]");
    struct Content {
        Fd fd;
        std::uint64_t length = 0;
    };
    auto content = co_await core::on_blocking_pool([&]() -> Result<Content> {
        auto opened = reach(folder.get(), *file, O_RDONLY | O_NONBLOCK | O_CLOEXEC, at.closed);
        if (!opened) return opened.error();
        struct stat info {};
        if (!*opened || ::fstat(opened->fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return VRKError::FileNotFoundException;
        if (info.st_nlink > 1) return VRKError::InvalidInput;
        return Content{std::move(opened->fd), static_cast<std::uint64_t>(info.st_size)};
    });
    if (!content) co_return content.error();
    auto counting = ds::update_counters_upload(ctx.request, std::string(kFilexName), ctx.app.user_folder);
    if (auto counted = co_await std::move(counting); !counted) co_return counted.error();

    if (request.notify_on_completion.value_or(false)) {
        const std::string path = at.then(*file).text();
        log::spawn_detached(co_await boost::asio::this_coro::executor,
                            notify_uploaded(request.timeout, ctx.app.platform,
                                            "File [" + request.file_name + "] has been uploaded",
                                            "Uploaded from location: " + escaped_path(path), ctx.app.environment,
                                            ctx.app.app_state->grpc_url));
    }
    http::Response response = http::file_response(content->fd.release(), content->length);
    response.headers.add("Content-Disposition", "form-data; filename=" + request.file_name);
    co_return gen_api::Raw{std::move(response)};
}

}  // namespace vrk::modules::mod_filex
