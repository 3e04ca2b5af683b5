// Files between the page and a type folder, both ways, streamed:
//
// download  the page posts a multipart form; its "file" part is written piece
//           by piece on the blocking pool into a temporary file of our own
//           (unique, owner-only) directly in the user's application-data
//           folder, then stored whole or not at all: renamed into the
//           destination folder when both lie on one file system, else copied
//           beside the destination, flushed and renamed over it. The
//           temporary file goes on every outcome; a failed store keeps an
//           earlier file of that name.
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

inline constexpr std::string_view kTransferTarget = "vrk_api::modules::mod_filex::filex_transfer";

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

// One path component made of a name a page sends, by the Windows rules: the
// characters / ? < > \ : * | " and the control characters U+0000 to U+001F
// and U+0080 to U+009F removed; a name of dots only or a reserved device name
// (CON, PRN, AUX, NUL, COM0-9, LPT0-9, any case, any extension) gives "";
// trailing dots and blanks removed; cut to 255 bytes at a character boundary.
// The name must be UTF-8.
std::string sanitize_file_name(std::string_view name);

// The folder of received files before they are stored: $XDG_DATA_HOME when it
// is absolute, else ~/.local/share; nothing when neither can be found.
std::optional<std::filesystem::path> app_data_folder();

boost::asio::awaitable<Result<FileInfoResponse>> download(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<gen_api::Raw>> upload(gen_api::Ctx& ctx, gen_api::Json<UploadFileRequest> body);

}  // namespace vrk::modules::mod_filex
