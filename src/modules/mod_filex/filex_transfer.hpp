// The routes of transfers, files between the page and a type folder, both
// ways, streamed:
//
// download  the page posts a multipart form; its "file" part is received
//           (filex_received.hpp) and stored whole or not at all in the
//           destination folder below the type folder.
// upload    the file is opened and checked first, counted, then sent as the
//           answer's body in pieces read on the blocking pool.
//
// Names are seen from the machine's side: a download comes down onto it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen_api/route.hpp"
#include "modules/mod_filex/filex_responses.hpp"

namespace vrk::modules::mod_filex {

struct UploadFileRequest {
    std::string entity;
    std::string type;
    std::optional<std::vector<std::string>> rel_path;
    std::string file_name;
    std::optional<bool> notify_on_completion;
    std::optional<std::uint64_t> timeout;
    static constexpr auto fields() {
        return std::tuple{field("entity", &UploadFileRequest::entity), field("type", &UploadFileRequest::type),
                          field("relPath", &UploadFileRequest::rel_path),
                          field("fileName", &UploadFileRequest::file_name),
                          field("notifyOnCompletion", &UploadFileRequest::notify_on_completion),
                          field("timeout", &UploadFileRequest::timeout)};
    }
};

boost::asio::awaitable<Result<FileInfoResponse>> download(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<gen_api::Raw>> upload(gen_api::Ctx& ctx, gen_api::Json<UploadFileRequest> body);

}  // namespace vrk::modules::mod_filex
