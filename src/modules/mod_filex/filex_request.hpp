// The prologue, which every file-exchange handler begins with: the origin
// (the Origin header; "unknown" without one; InvalidInput for one that is not
// header text), the check of every page-named path piece (InvalidInput before
// the store is read), the store read once (each route answers a missing and
// an unreadable store its own way), and the places out of reach: the
// request's scope (filex_scope.hpp).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/blocking_pool.hpp"
#include "core/page_path.hpp"
#include "gen_api/route.hpp"
#include "modules/mod_filex/filex_scope.hpp"

namespace vrk::modules::mod_filex {

using gen_api::Ctx;
using gen_api::Json;
using gen_api::Query;
using boost::asio::awaitable;

// What a route answers for a store that is missing or unreadable. Without an
// answer for a missing store the handler goes on and answers it itself.
struct StoreAnswers {
    std::optional<VRKError> missing;
    VRKError unreadable;
};

// The origin ("Requesting domain: " logged unless `log_origin` is false), the
// names check (`names_ok` false: InvalidInput), then the store, read on the
// blocking pool and answered by `answers` (not read without them; "File
// exchange config from file: " logged when present). Both lines go out under
// the route's own target (`ctx.target`).
awaitable<Result<Scope>> prologue(const Ctx& ctx, bool names_ok, std::optional<StoreAnswers> answers,
                                  bool log_origin = true);

// The checked components of an optional list of relative pieces (see
// core::page_path::split_relative: no "..", no hidden name); an absent list
// has none.
std::optional<std::vector<std::string>> split_optional(const std::optional<std::vector<std::string>>& pieces);

// Whether a page's initPath (a folder named from the root) names no hidden
// component; an absent list does not.
bool init_path_ok(const std::optional<std::vector<std::string>>& init_path);

// A blocking job on the pool, awaited.
template <class F>
auto on_pool(F job) -> awaitable<std::invoke_result_t<F&>> {
    auto result = co_await core::on_blocking_pool(std::move(job));
    co_return result;
}

}  // namespace vrk::modules::mod_filex
