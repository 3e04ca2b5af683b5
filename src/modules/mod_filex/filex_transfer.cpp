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
#include "modules/mod_filex/filex.hpp"
#include "modules/mod_filex/filex_form.hpp"
#include "modules/mod_filex/filex_ops.hpp"
#include "modules/mod_filex/filex_place.hpp"
#include "modules/mod_filex/filex_temporaries.hpp"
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
// The body is read in blocks of this size; while the file bytes of one are
// written on the blocking pool, the next is read (two blocks at most).
constexpr std::size_t kReadBlock = 256 * 1024;

void info(std::string_view message) { log::event(kTransferTarget, log::Level::Info, message); }

std::error_code last_error() { return {errno, std::generic_category()}; }

// The permission bits of a newly created file: 0666 narrowed by the umask
// (read from /proc, since umask(2) can only be read by changing it).
mode_t new_file_mode() {
    static const mode_t mode = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Umask:", 0) != 0) continue;
            unsigned mask = 0;
            std::string_view digits = std::string_view(line).substr(6);
            while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 8);
            if (ec == std::errc() && end == digits.data() + digits.size()) return static_cast<mode_t>(0666 & ~mask);
        }
        return static_cast<mode_t>(0644);
    }();
    return mode;
}

std::error_code write_all(int fd, std::span<iovec> pieces) {
    while (!pieces.empty()) {
        const int count = static_cast<int>(std::min<std::size_t>(pieces.size(), IOV_MAX));
        const ssize_t n = ::writev(fd, pieces.data(), count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        auto written = static_cast<std::size_t>(n);
        while (!pieces.empty() && written >= pieces.front().iov_len) {
            written -= pieces.front().iov_len;
            pieces = pieces.subspan(1);
        }
        if (written > 0) {
            pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + written;
            pieces.front().iov_len -= written;
        }
    }
    return {};
}

// The received file's temporary copy, directly in the application-data
// folder: a new name of our own (O_EXCL, owner-only), removed when this goes
// unless it was renamed away.
class Received {
public:
    static Result<std::unique_ptr<Received>, std::error_code> create(const fs::path& folder) {
        std::error_code error;
        fs::create_directories(folder, error);
        Fd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!opened) return last_error();
        static std::atomic<std::uint64_t> counter{0};
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = download_temporary_name(counter++);
            const int fd = ::openat(opened.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    0600);
            if (fd >= 0) return std::unique_ptr<Received>(new Received(std::move(opened), std::move(name), Fd(fd)));
            if (errno != EEXIST) return last_error();
        }
        return std::make_error_code(std::errc::file_exists);
    }
    ~Received() {
        if (!name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
    }
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;

    // Appends the pieces. Every few MiB the kernel is asked to start writing
    // what was appended since the last such start, without waiting for it:
    // the disk works while the body is still arriving, and the flush before
    // the file is stored waits for the last pieces only, not the whole file.
    std::error_code append(std::span<iovec> pieces) {
        std::size_t bytes = 0;
        for (const iovec& piece : pieces) bytes += piece.iov_len;
        if (const std::error_code failed = write_all(file_.get(), pieces)) return failed;
        appended_ += bytes;
#if defined(__linux__)
        if (appended_ - writing_from_ >= kWriteBehind) {
            // Only a hint: the flush before the store is what makes the file whole.
            (void)::sync_file_range(file_.get(), static_cast<off_t>(writing_from_),
                                    static_cast<off_t>(appended_ - writing_from_), SYNC_FILE_RANGE_WRITE);
            writing_from_ = appended_;
        }
#endif
        return {};
    }

    // Stores the file whole as `name` in the opened folder `destination`, in
    // the mode of a new file; an earlier file of that name stays on failure.
    std::error_code store(int destination, const std::string& name) {
        if (::fchmod(file_.get(), new_file_mode()) != 0 || ::fsync(file_.get()) != 0) return last_error();
        if (::renameat(folder_.get(), name_.c_str(), destination, name.c_str()) == 0) {
            name_.clear();  // it is the stored file now
            return {};
        }
        if (errno != EXDEV) return last_error();
        if (::lseek(file_.get(), 0, SEEK_SET) != 0) return last_error();
        return copy_over(file_.get(), destination, name);
    }

private:
    Received(Fd folder, std::string name, Fd file)
        : folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)) {}

    // How much is appended before the kernel is asked to start writing it.
    static constexpr std::uint64_t kWriteBehind = 8 * 1024 * 1024;

    Fd folder_;
    std::string name_;
    Fd file_;
    std::uint64_t appended_ = 0;      // bytes appended so far
    std::uint64_t writing_from_ = 0;  // where the bytes not yet handed to the disk begin
};

// What the form said, and the received file.
struct Form : FormFields {
    std::unique_ptr<Received> file;
};

// One block of the body as read, and the file bytes found in it: views of
// the block itself, and copies of the few bytes the parser kept across a cut.
struct Block {
    struct Span {
        bool copied;
        std::size_t offset;
        std::size_t length;
    };
    std::vector<char> bytes = std::vector<char>(kReadBlock);
    std::string copied;
    std::vector<Span> spans;

    // The parser's last data.
    void add(const multipart::Parser& parser) {
        const std::string_view data = parser.data();
        if (!parser.data_in_piece()) {
            spans.push_back({true, copied.size(), data.size()});
            copied.append(data);
            return;
        }
        const auto offset = static_cast<std::size_t>(data.data() - bytes.data());
        if (!spans.empty() && !spans.back().copied && spans.back().offset + spans.back().length == offset) {
            spans.back().length += data.size();
        } else {
            spans.push_back({false, offset, data.size()});
        }
    }
    bool empty() const { return spans.empty(); }
    void clear() {
        spans.clear();
        copied.clear();
    }
    std::vector<iovec> pieces() {
        std::vector<iovec> out;
        out.reserve(spans.size());
        for (const Span& span : spans)
            out.push_back({(span.copied ? copied.data() : bytes.data()) + span.offset, span.length});
        return out;
    }
};

// Writes the block's file bytes into the temporary file on the blocking pool.
awaitable<bool> write_block(Received& file, Block& block) {
    if (block.empty()) co_return true;
    auto job = [&file, &block] {
        auto pieces = block.pieces();
        return file.append(pieces);
    };
    const std::error_code failed = co_await core::on_blocking_pool(std::move(job));
    block.clear();
    co_return !failed;
}

// The next bytes of the body into the block: straight from the connection
// where the source can, else one piece copied.
awaitable<http::BodyRead> read_block(http::BodySource& source, Block& block) {
    if (auto* blocks = dynamic_cast<http::BlockBodySource*>(&source)) co_return co_await blocks->read_into(block.bytes);
    http::BodyRead got = co_await source.read();
    if (got.status != http::BodyStatus::piece) co_return got;
    if (got.data.size() > block.bytes.size()) block.bytes.resize(got.data.size());
    std::memcpy(block.bytes.data(), got.data.data(), got.data.size());
    co_return http::BodyRead{http::BodyStatus::piece, std::string_view(block.bytes.data(), got.data.size())};
}

// Reads the form from the streamed body; the file part goes into a temporary
// file. The reading ends at the body's end or at a fault between parts; a
// fault inside a part fails the request. The body comes in blocks: the file
// bytes of one are written while the next is read.
awaitable<Result<Form>> read_form(const gen_api::Ctx& ctx, const fs::path& temp_folder) {
    using namespace boost::asio::experimental::awaitable_operators;
    Form form;
    http::BodySource* source = ctx.request.body_source;
    const auto content_type = ctx.request.headers.first("Content-Type");
    const auto boundary = content_type ? multipart::boundary_of(*content_type) : std::nullopt;
    if (source == nullptr || !boundary) co_return form;
    multipart::Parser parser(*boundary);
    FormReader reader(form, ctx.app.json.limit);
    std::array<Block, 2> blocks;
    std::size_t current = 0;  // the block the parser reads
    bool ended = false;       // the body has ended (a parser that asks for more is done)
    // The file bytes found so far are written.
    auto flush = [&]() -> awaitable<bool> {
        if (!form.file) co_return true;
        auto writing = write_block(*form.file, blocks[current]);
        co_return co_await std::move(writing);
    };
    for (;;) {
        switch (parser.next()) {
            case multipart::Event::need_more: {
                // The current block is parsed: its file bytes go out while the next one comes in.
                if (ended) {
                    if (reader.open() != FormReader::Part::none) co_return VRKError::InvalidInput;
                    if (!co_await flush()) co_return VRKError::WriteAccessException;
                    co_return form;
                }
                Block& parsed = blocks[current];
                Block& next = blocks[1 - current];
                http::BodyRead read;
                if (form.file && !parsed.empty()) {
                    auto writing = write_block(*form.file, parsed);
                    auto reading = read_block(*source, next);
                    auto both = std::move(writing) && std::move(reading);
                    const auto [written, got] = co_await std::move(both);
                    if (!written) co_return VRKError::WriteAccessException;
                    read = got;
                } else {
                    auto reading = read_block(*source, next);
                    read = co_await std::move(reading);
                }
                parsed.clear();
                current = 1 - current;
                if (read.status == http::BodyStatus::piece) {
                    parser.feed(read.data);
                } else if (read.status == http::BodyStatus::end) {
                    ended = true;
                    parser.finish();
                } else {
                    if (reader.open() != FormReader::Part::none) co_return VRKError::InvalidInput;
                    co_return form;
                }
                break;
            }
            case multipart::Event::part_begin: {
                const auto part = reader.begin(parser.head());
                if (!part) co_return part.error();
                if (*part == FormReader::Part::file) {
                    // A second file part replaces the first, and what is left of it.
                    blocks[current].clear();
                    auto previous = std::move(form.file);
                    auto created = co_await core::on_blocking_pool([&] {
                        previous.reset();
                        return Received::create(temp_folder);
                    });
                    if (!created) co_return VRKError::WriteAccessException;
                    form.file = std::move(*created);
                }
                break;
            }
            case multipart::Event::data:
                if (reader.open() == FormReader::Part::file) {
                    blocks[current].add(parser);
                } else if (const auto kept = reader.data(parser.data()); !kept) {
                    co_return kept.error();
                }
                break;
            case multipart::Event::part_end: {
                if (const auto ended = reader.end(); !ended) co_return ended.error();
                break;
            }
            case multipart::Event::done:
                if (!co_await flush()) co_return VRKError::WriteAccessException;
                co_return form;
            case multipart::Event::error:
                if (reader.open() != FormReader::Part::none) co_return VRKError::InvalidInput;
                if (!co_await flush()) co_return VRKError::WriteAccessException;
                co_return form;
        }
    }
}

// The destination folder below the type folder, its folders made; the
// answers of a folder that cannot be written to.
Result<Fd> destination_folder(const Below& at, bool with_rel_path) {
    auto type_folder = open_type(at, Bound::folder);
    if (!type_folder) return type_folder.error();
    if (!*type_folder) return VRKError::WriteAccessException;
    if (with_rel_path) {
        if (!platform::has_access(type_folder->fd.proc_path(), platform::Access::write))
            return VRKError::WriteAccessException;
        const std::error_code made = make_folders(at, true);
        if (leads_out(made)) return VRKError::InvalidInput;
        if (made) return VRKError::WriteAccessException;
    }
    auto opened = reach(type_folder->fd.get(), at.components, O_PATH | O_DIRECTORY, at.closed);
    if (!opened) return opened.error();
    if (*opened && !may_write_into(opened->fd.get())) return VRKError::InvalidInput;
    if (!*opened || !platform::has_access(opened->fd.proc_path(), platform::Access::write))
        return VRKError::WriteAccessException;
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

std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || std::string_view("/?<>\\:*|\"").find(static_cast<char>(c)) != std::string_view::npos)
            continue;
        // U+0080 to U+009F: C2 80 to C2 9F.
        if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(name[i + 1]) >= 0x80) {
            ++i;
            continue;
        }
        out += static_cast<char>(c);
    }
    if (out.find_first_not_of('.') == std::string::npos) return {};
    const std::string lower = ascii::to_lower(out.substr(0, out.find('.')));
    const bool device = lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" ||
                        (lower.size() == 4 && (lower.rfind("com", 0) == 0 || lower.rfind("lpt", 0) == 0) &&
                         lower[3] >= '0' && lower[3] <= '9');
    if (device) return {};
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.size() > 255) {
        // Back to the first byte of the character cut through: at most three
        // bytes, so that stray continuation bytes never shorten the name to
        // almost nothing ("." from "." and 300 of them).
        std::size_t cut = 255;
        while (cut > 252 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

std::optional<fs::path> app_data_folder() {
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr) {
        const fs::path folder(data_home);
        if (folder.is_absolute()) return folder;
    }
    auto home = mod_dialogs::dialogs_api::home_folder();
    if (!home || !home->is_absolute()) return std::nullopt;
    return *home / ".local" / "share";
}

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
                                                std::nullopt, std::nullopt, chooser);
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
        co_await core::on_blocking_pool([&] { return form.file->store(destination.get(), stored_name); });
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
