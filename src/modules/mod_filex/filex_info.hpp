// The read-only routes below type folders: the listings of one type folder
// (with paging) and of every type folder of an entity, and the information on
// one entry.
//
// Entries are examined beneath their type folder: an entry whose link leads
// out of it is described as a broken link (size 0, no access letters, isDir
// false, the current time).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen_api/route.hpp"
#include "modules/mod_filex/filex_responses.hpp"

namespace vrk::modules::mod_filex {

inline constexpr std::string_view kInfoTarget = "vrk_api::modules::mod_filex::filex_info";

struct ListTypeContentRequest {
    std::string entity;
    std::string type;
    std::optional<std::vector<std::string>> rel_path;
    static constexpr auto fields() {
        return std::tuple{field("entity", &ListTypeContentRequest::entity),
                          field("type", &ListTypeContentRequest::type),
                          field("relPath", &ListTypeContentRequest::rel_path)};
    }
};

struct ListContentRequest {
    std::string entity;
    static constexpr auto fields() { return std::tuple{field("entity", &ListContentRequest::entity)}; }
};

struct GetFileInfoRequest {
    std::string entity;
    std::string type;
    std::optional<std::vector<std::string>> rel_path;
    std::string file_name;
    static constexpr auto fields() {
        return std::tuple{field("entity", &GetFileInfoRequest::entity), field("type", &GetFileInfoRequest::type),
                          field("relPath", &GetFileInfoRequest::rel_path),
                          field("fileName", &GetFileInfoRequest::file_name)};
    }
};

// The names of one page: every name in the given order unless both start and
// size are given; then sorted by their bytes (ascending unless sort is DESC,
// stable) and cut to the indexes [start, start + size), ends clamped.
std::vector<std::string> page_of(std::vector<std::string> names, const PageQuery& query);

boost::asio::awaitable<Result<FilesListResponse>> post_list_type_content(gen_api::Ctx& ctx,
                                                                         gen_api::Json<ListTypeContentRequest> body,
                                                                         gen_api::Query<PageQuery> query);
// Skips a type folder that cannot be opened.
boost::asio::awaitable<Result<FilesListResponse>> post_list_content(gen_api::Ctx& ctx,
                                                                    gen_api::Json<ListContentRequest> body,
                                                                    gen_api::Query<PageQuery>);
// An empty fileName is refused (InvalidInput); a name that names nothing is
// described as such (size 0, no access letters, the current time).
boost::asio::awaitable<Result<FileInfoResponse>> post_file_info(gen_api::Ctx& ctx,
                                                                gen_api::Json<GetFileInfoRequest> body);

}  // namespace vrk::modules::mod_filex
