/*
 * Turns a request into a scope in a fixed order: the origin, the verdict on the names, then one
 * trip to the blocking pool for the closed trees and, if asked, the store. Each step can end the
 * request, so a bad origin is answered before a bad name, and both before a store fault. The path
 * helpers give verdicts a caller can pass in as names_ok.
 */
#include "modules/mod_filex/filex_request.hpp"

#include <algorithm>
#include <utility>

#include "commons/utils/cors.hpp"
#include "core/log.hpp"
#include "core/text_cut.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
using core::page_path::split_relative;

namespace {

// The page's origin: the Origin header, "unknown" without one.
Result<std::string> origin_of(const Ctx& ctx, bool log_origin) {
    auto header = commons::utils::get_origin_header(ctx.request);
    if (!header) return header.error();
    std::string origin = *header ? std::move(**header) : std::string("unknown");
    if (log_origin) log::event(ctx.target, log::Level::Debug, "Requesting domain: " + core::logged_page_text(origin));
    return origin;
}

}  // namespace

awaitable<Result<Scope>> prologue(const Ctx& ctx, bool names_ok, std::optional<StoreAnswers> answers,
                                  bool log_origin) {
    auto origin = origin_of(ctx, log_origin);
    if (!origin) co_return origin.error();
    if (!names_ok) co_return VRKError::InvalidInput;
    // The closed trees are looked up (canonical paths, status) and the store
    // read on the pool, never on the worker.
    struct Looked {
        core::page_path::Closed closed;
        std::optional<Result<StoreRead, StoreError>> read;
    };
    const fs::path& user_folder = ctx.app.user_folder;
    const bool reads = answers.has_value();
    // The job borrows user_folder from ctx.app, which must therefore outlive the co_await below.
    auto job = [&user_folder, reads] {
        Looked looked{closed_trees(user_folder), std::nullopt};
        if (reads) looked.read.emplace(read_store(user_folder));
        return looked;
    };
    auto looked = co_await core::on_blocking_pool(job);
    Scope scope{std::move(*origin), std::nullopt, std::move(looked.closed), std::nullopt};
    if (!answers) co_return scope;
    // Engaged here, because reads was true exactly when answers was given.
    auto& read = *looked.read;
    if (!read) co_return answers->unreadable;
    // Set before the missing-store test, so a handler that goes on without a store still gets the
    // stamp.
    scope.stamp = read->stamp;
    if (!read->config) {
        if (answers->missing) co_return *answers->missing;
        co_return scope;
    }
    if (log::enabled(ctx.target, log::Level::Debug))
        log::event(ctx.target, log::Level::Debug, "File exchange config from file: " + debug_text(*read->config));
    scope.store = std::move(read->config);
    co_return scope;
}

std::optional<std::vector<std::string>> split_optional(const std::optional<std::vector<std::string>>& pieces) {
    // An empty list means nothing was named; nullopt is left to mean that split_relative refused a
    // piece, so callers must test the optional itself.
    if (!pieces) return std::vector<std::string>{};
    return split_relative(*pieces);
}

bool init_path_ok(const std::optional<std::vector<std::string>>& init_path) {
    if (!init_path) return true;
    return std::none_of(init_path->begin(), init_path->end(),
                        [](const std::string& piece) { return core::page_path::shows_hidden(piece); });
}

}  // namespace vrk::modules::mod_filex
