#include "modules/mod_filex/filex_received.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/ascii.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/page_path.hpp"
#include "core/temporaries.hpp"
#include "core/unicode.hpp"
#include "http/body_blocks.hpp"
#include "modules/mod_dialogs/dialogs_api.hpp"
#include "modules/mod_filex/filex_place.hpp"
#include "modules/mod_filex/filex_store.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
namespace multipart = http::multipart;
using boost::asio::awaitable;
using core::Fd;
using core::page_path::last_error;

// ---- the form

namespace {

// Digits with an optional leading "+"; anything else gives 60.
std::uint64_t timeout_of(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 60;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 60;
    return value;
}

void set_text(FormFields& form, std::string_view name, std::string value) {
    if (name == "entity") form.entity = std::move(value);
    else if (name == "type") form.type = std::move(value);
    else if (name == "fileName") form.file_name = std::move(value);
    else if (name == "relPath") form.rel_path = std::move(value);
    else if (name == "timeout") form.timeout = timeout_of(value);
    else if (name == "implicitCreationType") form.implicit_creation_type = value == "true";
    else if (name == "notifyOnCompletion") form.notify_on_completion = value == "true";
}

bool is_text_part(std::string_view name) {
    return name == "entity" || name == "type" || name == "fileName" || name == "relPath" || name == "timeout" ||
           name == "implicitCreationType" || name == "notifyOnCompletion";
}

}  // namespace

Result<FormReader::Part> FormReader::begin(const http::multipart::PartHead& head) {
    if (!head.name) return VRKError::InvalidInput;
    part_name_ = std::string(unicode::trim(*head.name));
    if (part_name_ == "file") {
        std::string name = head.filename ? *head.filename : std::string("no_name");
        if (!unicode::is_valid_utf8(name)) return VRKError::InvalidInput;
        if (sanitize_file_name(name).empty()) return VRKError::WriteAccessException;
        fields_.name = std::move(name);
        open_ = Part::file;
    } else if (is_text_part(part_name_)) {
        text_.clear();
        open_ = Part::text;
    } else {
        open_ = Part::skipped;
    }
    return open_;
}

Result<void> FormReader::data(std::string_view piece) {
    if (open_ == Part::text) {
        if (text_.size() + piece.size() > text_limit_) return VRKError::InvalidInput;
        text_.append(piece);
    }
    return {};
}

Result<void> FormReader::end() {
    if (open_ == Part::text) {
        if (!unicode::is_valid_utf8(text_)) return VRKError::InvalidInput;
        set_text(fields_, part_name_, std::move(text_));
        text_ = std::string();
    }
    open_ = Part::none;
    return {};
}

std::vector<std::string> split_rel_path(std::string_view text) {
    text = unicode::trim(text);
    std::vector<std::string> pieces;
    for (;;) {
        const auto comma = text.find(',');
        pieces.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return pieces;
        text.remove_prefix(comma + 1);
    }
}

// ---- the file part

namespace {

// The body is read in blocks of this size; while the file bytes of one are
// written on the blocking pool, the next is read (two blocks at most).
constexpr std::size_t kReadBlock = 256 * 1024;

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

}  // namespace

// The received file's temporary copy, directly in the application-data
// folder: a new name of our own (O_EXCL, owner-only), removed when this goes
// unless it was renamed away.
class Received {
public:
    static Result<ReceivedFile, std::error_code> create(const fs::path& folder) {
        std::error_code error;
        fs::create_directories(folder, error);
        Fd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!opened) return last_error();
        static std::atomic<std::uint64_t> counter{0};
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string name = download_temporary_name(counter++);
            const int fd = ::openat(opened.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    0600);
            if (fd >= 0) return ReceivedFile(new Received(std::move(opened), std::move(name), Fd(fd)));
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

void ReceivedDeleter::operator()(Received* file) const noexcept { delete file; }

std::error_code store_received(Received& file, int destination, const std::string& name) {
    return file.store(destination, name);
}

namespace {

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

}  // namespace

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

awaitable<Result<Form>> receive_download(const gen_api::Ctx& ctx) {
    const auto temp_folder = app_data_folder();
    if (!temp_folder) co_return VRKError::WriteAccessException;
    auto reading = read_form(ctx, *temp_folder);
    auto read = co_await std::move(reading);
    if (!read) co_return read.error();
    if (!read->entity) co_return VRKError::EntityException;
    if (!read->type) co_return VRKError::TypeException;
    if (!read->file) co_return VRKError::WriteAccessException;
    read->names = names_of(*read);
    co_return std::move(read);
}

FormNames names_of(const FormFields& form) {
    FormNames names;
    if (form.rel_path) {
        names.rel_path = split_rel_path(*form.rel_path);
        for (const auto& piece : names.rel_path)
            if (auto folder = sanitize_file_name(piece); !folder.empty()) names.folders.push_back(std::move(folder));
    }
    names.asked = form.file_name ? *form.file_name : form.name;
    names.stored = sanitize_file_name(names.asked);
    return names;
}

Result<void> store_into(Received& file, const Destination& there) {
    if (there.name.empty()) return VRKError::WriteAccessException;
    if (const std::error_code failed = store_received(file, there.folder.get(), there.name)) {
        log::event(kTransferTarget, log::Level::Error, "Could not store the received file: " + debug_text(failed));
        return VRKError::WriteAccessException;
    }
    return {};
}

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

// ---- the temporaries

namespace {

// The id of the process that wrote a temporary whose name holds `middle`
// ("<pid>.<n>"); nothing for a name of another shape.
std::optional<pid_t> writer_of(std::string_view middle) {
    const auto dot = middle.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == middle.size()) return std::nullopt;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(middle.data(), middle.data() + dot, pid);
    if (ec != std::errc() || end != middle.data() + dot || pid <= 0) return std::nullopt;
    std::uint64_t n = 0;
    const auto [rest, rest_ec] = std::from_chars(middle.data() + dot + 1, middle.data() + middle.size(), n);
    if (rest_ec != std::errc() || rest != middle.data() + middle.size()) return std::nullopt;
    return pid;
}

}  // namespace

std::string download_temporary_name(std::uint64_t n) {
    return std::string(kDownloadTemporaryPrefix) + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
}

void remove_stale_download_temporaries(const std::filesystem::path& folder) {
    const pid_t self = ::getpid();
    const auto removed = core::remove_temporaries(folder, kDownloadTemporaryPrefix, [self](std::string_view middle) {
        const auto pid = writer_of(middle);
        return pid && (*pid == self || !core::process_runs(*pid));
    });
    for (const std::string& name : removed)
        log::event(kTransferTarget, log::Level::Debug, "Removed a stale temporary file: " + log::quoted(name));
}

}  // namespace vrk::modules::mod_filex
