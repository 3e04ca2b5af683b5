// The reader routes, inside the "/v3" scope:
//
//   GET /readers        the listed readers, cards annotated from the ATR catalogue;
//                       queries "cardInserted" (true|false) and "excluded"
//   GET /readers/{id}   one reader by its exact identifier, card not annotated
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen_api/route.hpp"
#include "modules/mod_readers/readers.hpp"

namespace vrk::modules::mod_readers {

// The query of GET /readers. A key given twice, or a "cardInserted" other than
// exactly "true" or "false", makes the query unreadable; other keys are ignored.
struct ReadersQuery {
    std::optional<std::string> excluded;
    std::optional<bool> card_inserted;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("excluded", &ReadersQuery::excluded),
                          field("cardInserted", &ReadersQuery::card_inserted)};
    }
};

// The card filter, then the exclusion filter (a reader whose lower-cased name
// holds one lower-cased comma-separated token is left out; tokens are not
// trimmed, so an empty token leaves every reader out). Order is kept.
std::vector<reader::GoReader> filter_readers(std::vector<reader::GoReader> readers, const ReadersQuery& query);

boost::asio::awaitable<Result<std::vector<Reader>>> readers(gen_api::Ctx& ctx, gen_api::Query<ReadersQuery> query);
boost::asio::awaitable<Result<Reader>> reader_by_id(gen_api::Ctx& ctx, gen_api::Path<gen_api::ReaderByIdPath> path);

// The two routes, made in readers_routes.cpp.
extern const gen_api::Route kRoutes[];
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_readers
