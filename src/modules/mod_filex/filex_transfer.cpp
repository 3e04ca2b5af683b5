/*
 * Moves one file between the page and a type folder, in two coroutine routes with a common plan:
 * the prologue settles the request's scope, the type's folder is found through it, and the file
 * work goes to the blocking pool so that it does not stall the thread running the coroutines. A
 * download is received, stored, announced, counted and then answered; an upload is opened and
 * counted before its open file becomes the answer's body. A step that reports an error ends the
 * route, so later steps build on its success.
 */
#include "modules/mod_filex/filex_transfer.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/page_path.hpp"
#include "core/span_executor.hpp"
#include "core/text_cut.hpp"
#include "ds/ds_client.hpp"
#include "ds/ds_utils.hpp"
#include "http/message.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"
#include "modules/mod_filex/filex_ops.hpp"
#include "modules/mod_filex/filex_place.hpp"
#include "modules/mod_filex/filex_received.hpp"
#include "modules/mod_filex/filex_request.hpp"

namespace vrk::modules::mod_filex {

using boost::asio::awaitable;
using core::page_path::split_relative;

namespace {

constexpr StoreAnswers kTransferStore{VRKError::ConfigurationError, VRKError::ConfigurationError};

void info(std::string_view message) { log::event(kTransferTarget, log::Level::Info, message); }

// The notice of a stored download, when the form asks for one; the received
// file's temporary goes on the pool once it is over.
awaitable<void> notify_downloaded(const gen_api::Ctx& ctx, Form& form, std::string path) {
    // The notice is awaited, so download replies only after it is over; without one the file is
    // released straight away.
    if (form.notify_on_completion) {
        auto showing = mod_dialogs::dialogs_api::show_notification(
            form.timeout, ctx.app.platform, "File [" + form.name + "] has been downloaded", "Download location: " + path,
            ctx.app.environment, ctx.app.app_state->grpc_url);
        (void)co_await std::move(showing);
    }
    // Capturing form by reference holds because download keeps it in its own frame and stays
    // suspended until this ends.
    co_await core::on_blocking_pool([&form] { form.file.reset(); });
}

// The usage counter of a download into a stored type (none for one created now).
awaitable<Result<void>> count_download(const gen_api::Ctx& ctx, bool stored_type) {
    if (!stored_type) co_return Result<void>{};
    auto counting = ds::update_counters_download(ctx.request, std::string(kFilexName), ctx.app.user_folder);
    co_return co_await std::move(counting);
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

// Takes its texts by value: it is spawned detached and may still run when upload and its request
// are gone, so a reference or view would dangle.
awaitable<void> notify_uploaded(mod_dialogs::dialogs_api::Timeout timeout, gen_api::PlatformKind os, std::string title,
                                std::string message, std::string environment, std::string target) {
    auto showing = mod_dialogs::dialogs_api::show_notification(timeout, os, std::move(title), std::move(message),
                                                               std::move(environment), std::move(target));
    (void)co_await std::move(showing);
}

}  // namespace

awaitable<Result<FileInfoResponse>> download(gen_api::Ctx& ctx) {
    // The scope comes before the body, so a request refused here is answered without receiving the
    // file.
    auto scope = co_await prologue(ctx, true, kTransferStore, false);
    if (!scope) co_return scope.error();
    auto read = co_await receive_download(ctx);
    if (!read) co_return read.error();
    // Refers into `read`, which lives in the coroutine's frame until the reply, so the lambdas and
    // helpers below may hold it by reference. The entity, type and file are dereferenced on the
    // strength of receive_download's success.
    Form& form = *read;
    const ChooserSettings chooser{ctx.app.platform, ctx.app.environment, ctx.app.app_state->grpc_url};
    auto finding = stored_or_chosen(*scope, ctx.app.user_folder, *form.entity, *form.type,
                                    form.implicit_creation_type, chooser);
    auto type = co_await std::move(finding);
    if (!type) co_return type.error();
    if (type->created)
        info("Type created with entity " + core::logged_page_text(type->entity) + " and name " +
             core::logged_page_text(type->type));
    FormNames& asked = form.names;
    const Below at = scope->below(type->path, asked.folders);
    auto there = co_await on_pool([&] { return destination(at, asked.stored, form.rel_path.has_value()); });
    if (!there) co_return there.error();
    // "Upload" in the download is this line's fixed wording (log readers match it), not a slip.
    info("Upload file with name " + core::logged_page_text(asked.asked) + " to entity:[" +
         core::logged_page_text(*form.entity) + "] - type:[" + core::logged_page_text(*form.type) + "]");
    // A failed store ends here, before the notice and the counter, so neither reports a file that
    // was not stored.
    if (auto stored = co_await on_pool([&] { return store_into(*form.file, *there); }); !stored)
        co_return stored.error();
    co_await notify_downloaded(ctx, form, there->path);
    if (auto counted = co_await count_download(ctx, !type->created); !counted) co_return counted.error();
    FileNames names{std::move(type->entity), *form.type, form.name, std::move(asked.rel_path)};
    const auto kind = ctx.app.platform;
    co_return co_await on_pool(
        [&] { return reply_for(there->folder, there->name, there->path, std::move(names), kind, at.closed); });
}

awaitable<Result<gen_api::Raw>> upload(gen_api::Ctx& ctx, gen_api::Json<UploadFileRequest> body) {
    const auto& request = body.value;
    const auto below = split_optional(request.rel_path);
    const auto file = split_relative(request.file_name);
    // The name goes into a header: nothing a header value cannot carry (a tab it can).
    const bool header_text = ds::is_sendable_header_value(request.file_name);
    // The three checks go to the prologue as one flag, and `*below` and `*file` further down count
    // on it returning an error when the flag is false.
    auto scope = co_await prologue(ctx, below && file && header_text, kTransferStore, false);
    if (!scope) co_return scope.error();
    auto found = get_entity_by_type(scope->store->entities, scope->origin, request.entity, request.type);
    if (!found) co_return VRKError::TypeException;
    const Below at = scope->below(found->second.path, *below);
    auto content = co_await on_pool([&] { return open_content(at, *file); });
    // Folder and file errors come apart: a folder error returns before the log line, a file error
    // after it, so the log also shows requests for files that could not be opened.
    if (!content.folder) co_return content.folder.error();
    // "Download" in the upload is this line's fixed wording (log readers match it), not a slip.
    info("Download file with name " + core::logged_page_text(request.file_name) + " to entity:[" +
         core::logged_page_text(request.entity) + "] - type:[" + core::logged_page_text(request.type) + "]");
    if (!content.file) co_return content.file.error();
    // Counted before the response is built: if counting fails, the page gets the error and no
    // content.
    auto counting = ds::update_counters_upload(ctx.request, std::string(kFilexName), ctx.app.user_folder);
    if (auto counted = co_await std::move(counting); !counted) co_return counted.error();

    if (request.notify_on_completion.value_or(false)) {
        const std::string& path = content.file->path;
        // Unlike a download's notice, this one is detached, so the answer does not wait for it.
        log::spawn_detached(co_await boost::asio::this_coro::executor,
                            notify_uploaded(request.timeout, ctx.app.platform,
                                            "File [" + request.file_name + "] has been uploaded",
                                            "Uploaded from location: " + escaped_path(path), ctx.app.environment,
                                            ctx.app.app_state->grpc_url));
    }
    // release() gives the descriptor up, so `content` does not close it when this coroutine ends
    // and the body can still be read from it afterwards.
    http::Response response = http::file_response(content.file->fd.release(), content.file->length);
    response.headers.add("Content-Disposition", "form-data; filename=" + request.file_name);
    co_return gen_api::Raw{std::move(response)};
}

}  // namespace vrk::modules::mod_filex
