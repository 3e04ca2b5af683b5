// The reader routes, inside the "/v3" scope:
//
//   GET /readers        the listed readers, cards annotated from the ATR catalogue;
//                       queries "cardInserted" (true|false) and "excluded"
//   GET /readers/{id}   one reader by its exact identifier, card not annotated
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen_api/path_query.hpp"
#include "gen_api/route.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "modules/mod_readers/readers.hpp"

namespace vrk::modules::mod_readers {

// The query of GET /readers. A key given twice, or a "cardInserted" other than
// exactly "true" or "false", makes the query unreadable; other keys are ignored.
struct ReadersQuery {
    std::optional<std::string> excluded;
    std::optional<bool> card_inserted;
};

gen_api::Extracted<ReadersQuery> read_readers_query(std::string_view query);

// The card filter, then the exclusion filter (a reader whose lower-cased name
// holds one lower-cased comma-separated token is left out; tokens are not
// trimmed, so an empty token leaves every reader out). Order is kept.
std::vector<reader::GoReader> filter_readers(std::vector<reader::GoReader> readers, const ReadersQuery& query);

boost::asio::awaitable<http::Response> readers(gen_api::Ctx& ctx, gen_api::Query<ReadersQuery> query);
boost::asio::awaitable<http::Response> reader_by_id(gen_api::Ctx& ctx, gen_api::Path<gen_api::ReaderByIdPath> path);

// Adds GET /readers and GET /readers/{id} to the scope and "readers" to the
// loaded-module list.
void configure_module(http::Router::Scope& scope, const gen_api::AppDataHandle& data);

}  // namespace vrk::modules::mod_readers

namespace vrk::gen_api::detail {
template <>
inline Extracted<modules::mod_readers::ReadersQuery> read_query<modules::mod_readers::ReadersQuery>(
    std::string_view query) {
    return modules::mod_readers::read_readers_query(query);
}
}  // namespace vrk::gen_api::detail
