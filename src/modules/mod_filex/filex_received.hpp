// The received file: the download's multipart form read part by part from
// the streamed body (which part is the file, the text parts' values), the
// file part's bytes written block by block on the blocking pool into a
// temporary file of our own (unique, owner-only) directly in the user's
// application-data folder, and stored whole or not at all: renamed into the
// destination folder when both lie on one file system, else copied beside
// the destination, flushed and renamed over it. The temporary file goes on
// every outcome; a failed store keeps an earlier file of that name.
//
// The temporaries are named ".vrk-download.<pid>.<n>.tmp" by the process that
// writes them. A process killed during a download leaves its file there; the
// next start of vrk-api removes those of processes that no longer run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "gen_api/route.hpp"
#include "http/multipart.hpp"
#include "modules/mod_filex/filex_place.hpp"

namespace vrk::modules::mod_filex {

// ---- the form

// What the form said.
struct FormFields {
    std::optional<std::string> entity;
    std::optional<std::string> type;
    std::optional<std::string> file_name;  // the "fileName" part
    std::optional<std::string> rel_path;
    std::string name = "no_name";          // the file part's filename
    bool implicit_creation_type = true;
    bool notify_on_completion = false;
    std::uint64_t timeout = 60;
};

// Reads the parts into `fields`; a text part may hold at most `text_limit`
// bytes. A fault fails the request with the error given.
class FormReader {
public:
    enum class Part { none, file, text, skipped };

    FormReader(FormFields& fields, std::size_t text_limit) : fields_(fields), text_limit_(text_limit) {}

    // A part begins: the file part ("file", its filename UTF-8 and a name
    // once sanitised), a text part, or one that is skipped.
    Result<Part> begin(const http::multipart::PartHead& head);
    // The next bytes of the open part's content: kept for a text part.
    Result<void> data(std::string_view piece);
    // The open part ends: a text part's value (UTF-8) is set.
    Result<void> end();
    // The part open now.
    Part open() const { return open_; }

private:
    FormFields& fields_;
    std::size_t text_limit_;
    Part open_ = Part::none;
    std::string part_name_;
    std::string text_;
};

// The relPath text: trimmed, split at every ",", pieces kept as they are.
std::vector<std::string> split_rel_path(std::string_view text);

// ---- the file part

// The received file's temporary copy (made by read_form), removed when it
// goes unless it was stored.
class Received;
struct ReceivedDeleter {
    void operator()(Received* file) const noexcept;
};
using ReceivedFile = std::unique_ptr<Received, ReceivedDeleter>;

// The names a download's form asks for: the relPath pieces as sent, the
// folders made of them (sanitised, empty ones left out), the file name asked
// ("fileName", else the file part's filename) and the name it is stored as.
struct FormNames {
    std::vector<std::string> rel_path;
    std::vector<std::string> folders;
    std::string asked;
    std::string stored;
};
FormNames names_of(const FormFields& form);

// What the form said, and the received file; `names` as receive_download
// leaves them.
struct Form : FormFields {
    ReceivedFile file;
    FormNames names;
};

// Reads the form from the streamed body; the file part goes into a temporary
// file in `temp_folder`. The reading ends at the body's end or at a fault
// between parts; a fault inside a part fails the request. The body comes in
// blocks: the file bytes of one are written while the next is read.
boost::asio::awaitable<Result<Form>> read_form(const gen_api::Ctx& ctx, const std::filesystem::path& temp_folder);

// The form of a download, read into a temporary file in app_data_folder():
// WriteAccessException without that folder; the reading's own faults; then
// EntityException, TypeException and WriteAccessException without the
// entity, the type or the file part. The form's names (names_of) are set.
boost::asio::awaitable<Result<Form>> receive_download(const gen_api::Ctx& ctx);

// Stores the received file at `there` (store_received): WriteAccessException
// for an empty name, and for a store that fails (logged with its cause).
Result<void> store_into(Received& file, const Destination& there);

// Stores the received file whole as `name` in the opened folder
// `destination`, in the mode of a new file; an earlier file of that name
// stays on failure.
std::error_code store_received(Received& file, int destination, const std::string& name);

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

// ---- the temporaries

inline constexpr std::string_view kDownloadTemporaryPrefix = ".vrk-download.";

// The name of this process's temporary number `n`.
std::string download_temporary_name(std::uint64_t n);

// Removes from `folder` the download temporaries of processes that no longer
// run. One carrying this process's own id is left over by an earlier process
// that had the same id (this one has received nothing yet). Start-up only.
void remove_stale_download_temporaries(const std::filesystem::path& folder);

}  // namespace vrk::modules::mod_filex
