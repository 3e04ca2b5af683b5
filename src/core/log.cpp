/*
 * Formats log lines on the calling thread and hands them to one background thread that writes them
 * to a sink. An event passes the open flag and the filter, is built into a finished line with
 * time, level, spans and fields, and joins a bounded queue; the writer takes the whole queue at
 * once and writes it without holding the lock. Installing a sink stops the old writer before the
 * new one starts, while lines may go on queueing in between. flush() compares running totals of
 * accepted and written lines. Where both locks of the core are needed, `control` is taken before
 * `mutex`.
 */
#include "core/log.hpp"

#include "core/ascii.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

namespace vrk::log {
namespace {

// Equals the position of "off" in parse_level's names.
constexpr int kOff = 5;  // above every level

// ---------------------------------------------------------------------------
// Filter

struct Directive {
    std::string target;
    int level;  // lowest admitted level, kOff for none
};

// Not changed once it is published, which is what lets readers use it without a lock.
struct Filter {
    std::string source;
    std::vector<Directive> directives;  // longest target first
    int default_level = kOff;
    int lowest = kOff;  // lowest level any directive admits
};

bool equals_ignoring_case(std::string_view a, std::string_view lower) { return ascii::iequals(a, lower); }

std::optional<int> parse_level(std::string_view text) {
    static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
    // The index of the name is the level. enabled() compares it with the Level enumeration cast to
    // int, so both must keep the same order.
    for (int i = 0; i <= kOff; ++i) {
        if (equals_ignoring_case(text, kNames[i])) return i;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

bool valid_target(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.';
    });
}

// Whether the directive target `prefix` covers `target`: equal, or a parent
// made of whole "::" components.
bool covers(std::string_view prefix, std::string_view target) {
    // "vrk::net" covers "vrk::net" and "vrk::net::tls" but not "vrk::network", because what
    // follows the prefix must start with "::".
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Reads a comma-separated list in which a bare level sets the default, a bare target admits
// everything for it, and target=level sets a limit. Pieces that fit none of these are passed over,
// so compiling has no failure result; an empty text admits nothing. "warn,vrk::net=debug" gives
// the default 3, one directive with level 1, and 1 as the lowest.
std::unique_ptr<Filter> compile(std::string_view text) {
    auto filter = std::make_unique<Filter>();
    filter->source = std::string(text);
    auto add = [&](std::string_view target, int level) {
        auto same = std::find_if(filter->directives.begin(), filter->directives.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter->directives.end()) {
            same->level = level;  // the later directive wins
        } else {
            filter->directives.push_back({std::string(target), level});
        }
    };
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto piece = trim(text.substr(0, comma));
        // Without a further comma the rest becomes empty, which ends the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            // Levels are tried first, so a target called "info" can only be named with an equals
            // sign.
            if (auto level = parse_level(piece)) {
                filter->default_level = *level;
            } else if (valid_target(piece)) {
                add(piece, 0);
            }
            continue;
        }
        const auto target = trim(piece.substr(0, eq));
        const auto level = parse_level(trim(piece.substr(eq + 1)));
        if (!level || !valid_target(target)) continue;  // malformed: skipped
        add(target, *level);
    }
    // admits() stops at the first directive that covers the target, so "a::b" has to come before
    // "a" for the more specific one to win.
    std::stable_sort(filter->directives.begin(), filter->directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    filter->lowest = filter->default_level;
    for (const auto& d : filter->directives) filter->lowest = std::min(filter->lowest, d.level);
    return filter;
}

// The current filter is a plain atomic pointer; every filter ever compiled is
// kept (by `retired`) so readers never see one freed under them.
struct FilterSlot {
    std::mutex mutex;  // guards `retired`
    std::vector<std::unique_ptr<Filter>> retired;
    std::atomic<const Filter*> current{nullptr};
};

// The static is initialised once, even with several threads arriving together, and starts with the
// default filter, so `current` is not null for any reader.
FilterSlot& filter_slot() {
    static FilterSlot* slot = [] {
        auto* s = new FilterSlot;  // never freed: usable until the very end of the process
        s->retired.push_back(compile(kDefaultFilter));
        s->current.store(s->retired.back().get(), std::memory_order_release);
        return s;
    }();
    return *slot;
}

bool admits(const Filter& filter, std::string_view target, int level) {
    // Rejects most unwanted lines with a single comparison, before any target is compared.
    if (level < filter.lowest) return false;
    for (const auto& d : filter.directives) {
        if (covers(d.target, target)) return level >= d.level;
    }
    // Used only when no directive covers the target; a covering directive decides even if it is
    // stricter than the default.
    return level >= filter.default_level;
}

// ---------------------------------------------------------------------------
// Text of a line

void append_hex(std::string& out, unsigned value) { fmt::format_to(std::back_inserter(out), "{:x}", value); }

// Appends message or value text with whatever could break the line escaped:
// C0 controls except tab, DEL, C1 controls and U+2028/U+2029.
void append_line_text(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\u{";
            append_hex(out, c);
            out += '}';
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += "\\u{";
            append_hex(out, static_cast<unsigned char>(text[i + 1]));
            out += '}';
            ++i;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
}

// `space_before_first` is false where a separator or an opening brace stands already. Values are
// not quoted, so spaces inside them stay as they are.
void append_fields(std::string& out, Fields fields, bool space_before_first) {
    bool space = space_before_first;
    for (const auto& f : fields) {
        if (space) out += ' ';
        space = true;
        append_line_text(out, f.name);
        out += '=';
        append_line_text(out, f.value);
    }
}

// ---------------------------------------------------------------------------
// Spans of this thread

struct OpenSpan {
    std::uint64_t id;
    std::string text;  // name{field=value ...}
};

}  // namespace

// Outside the unnamed namespace because SpanContext, which the public functions below pass around,
// points to it. It has no lock, so a stack must not be used by two threads at the same time.
struct SpanStack {
    std::vector<OpenSpan> spans;
};

namespace {

// The spans lines of this thread show: those of the task running now (a
// request's coroutine), else the thread's own.
thread_local std::shared_ptr<SpanStack> t_task_spans;

// The reference may be to t_task_spans itself, so it must not be kept across the start or end of a
// SpanScope.
const std::shared_ptr<SpanStack>& current_spans() {
    if (t_task_spans) return t_task_spans;
    thread_local const std::shared_ptr<SpanStack> own = std::make_shared<SpanStack>();
    return own;
}

// Starts at 1 because ~Span takes the id 0 to mean that no span was opened.
std::atomic<std::uint64_t> g_next_span_id{1};

// ---------------------------------------------------------------------------
// Sinks and the writer

struct Item {
    std::string line;  // with its final newline
    std::int64_t day;  // UTC day of the line's time stamp, days since 1970-01-01
    bool to_stdout = false;  // a line for standard output, whatever the sink
};

// Once installed, a sink belongs to the writer thread, which alone writes to it and destroys it;
// implementations therefore need no lock.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Item& item) = 0;
    virtual void flush() = 0;
};

class StdoutSink final : public Sink {
public:
    void write(const Item& item) override { std::fwrite(item.line.data(), 1, item.line.size(), stdout); }
    void flush() override { std::fflush(stdout); }
};

std::string date_text(std::int64_t day) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

std::int64_t today() {
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()).time_since_epoch().count();
}

// Keeps one append-only file per UTC day and goes by the day in the line, not by the clock. A line
// stamped just before midnight thus lands in its own day's file even when it is written later, and
// appending lets an earlier file be opened again without losing its content.
class DailyFileSink final : public Sink {
public:
    // Opens the file of today, or throws.
    DailyFileSink(std::filesystem::path folder, std::string program)
        : folder_(std::move(folder)), program_(std::move(program)) {
        std::error_code ec;
        // Opening here reports a bad folder to the caller of init_daily_file, before the sink in
        // use is replaced.
        if (!open(today(), ec)) {
            throw std::system_error(ec, "cannot open log file " + path_for(today()).string());
        }
    }
    ~DailyFileSink() override { close(); }

    void write(const Item& item) override {
        if (item.day != day_) {
            std::error_code ec;
            if (!open(item.day, ec)) {
                // Reported once per day; the lines of that day are lost.
                std::fprintf(stderr, "vrk: cannot open log file %s: %s\n", path_for(item.day).string().c_str(),
                             ec.message().c_str());
            }
        }
        // Without an open file the line is dropped silently.
        if (file_) std::fwrite(item.line.data(), 1, item.line.size(), file_);
    }
    void flush() override {
        if (file_) std::fflush(file_);
    }

private:
    std::filesystem::path path_for(std::int64_t day) const {
        return folder_ / (program_ + ".log." + date_text(day));
    }

    bool open(std::int64_t day, std::error_code& ec) {
        close();
        // Set before anything can fail, so write() does not try again for each further line of the
        // same day.
        day_ = day;
        std::filesystem::create_directories(folder_, ec);
        // Only the error code tells failure: create_directories also returns false when the folder
        // exists already.
        if (ec) return false;
        const auto path = path_for(day);
#ifdef __GLIBC__
        file_ = std::fopen(path.c_str(), "abe");  // e: close on exec, children do not inherit it
#else
        file_ = std::fopen(path.string().c_str(), "ab");
#endif
        if (!file_) {
            // Taken from errno at once, before another call can change it.
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        return true;
    }

    void close() {
        if (file_) std::fclose(file_);
        // Cleared so that a second close does nothing and write() can tell that no file is open.
        file_ = nullptr;
    }

    std::filesystem::path folder_;
    std::string program_;
    std::FILE* file_ = nullptr;
    std::int64_t day_ = 0;
};

// The state shared by callers and the writer. The writer takes only `mutex`, so it can be joined
// while `control` is held.
struct Core {
    std::mutex control;  // serialises installing and removing sinks

    std::mutex mutex;  // guards the fields below, up to `written`
    std::condition_variable work;  // lines queued, or stop
    std::condition_variable done;  // lines written, or writer gone
    std::deque<Item> queue;
    std::size_t in_flight = 0;  // lines taken by the writer, not yet written
    bool accepting = false;     // a sink is installed (or being replaced)
    bool writer_alive = false;
    bool stop = false;
    // Keeps the writer from taking lines until it is cleared; `stop` overrides it.
    bool hold = false;
    // Running totals, not the current queue length; their difference is what is still to be
    // written.
    std::uint64_t accepted = 0;
    std::uint64_t written = 0;
    std::thread thread;  // under `control`

    // Only a hint read without the lock; `accepting` decides when the line is queued.
    std::atomic<bool> open{false};  // quick check before formatting a line
    std::atomic<std::size_t> dropped{0};
    bool exit_hook_set = false;  // under `control`
};

Core& core() {
    static Core* c = new Core;  // never freed: logging stays safe during static destruction
    return *c;
}

// The layout of the lines formatted from now on, and for the console layout
// the thread numbered 01 and whether lines are coloured.
struct Layout {
    std::atomic<LineFormat> format{LineFormat::plain};
    std::atomic<std::thread::id> main_thread{};
    std::atomic<bool> colour{false};
    // Starts at 2, as 1 is kept for the main thread.
    std::atomic<unsigned> next_thread{2};
};

Layout& layout() {
    static Layout* l = new Layout;  // never freed, like the core
    return *l;
}

unsigned thread_number() {
    // Fixed when the thread formats its first console line. Naming another main thread later does
    // not renumber threads that have a number.
    thread_local const unsigned number = [] {
        auto& l = layout();
        if (std::this_thread::get_id() == l.main_thread.load(std::memory_order_relaxed)) return 1u;
        return l.next_thread.fetch_add(1, std::memory_order_relaxed);
    }();
    return number;
}

void writer_loop(Core& c, std::unique_ptr<Sink> sink) {
    std::deque<Item> batch;
    std::unique_lock lock(c.mutex);
    for (;;) {
        // Checking `stop` first lets a held or idle writer leave, and the predicate also covers
        // spurious wake-ups.
        c.work.wait(lock, [&] { return c.stop || (!c.queue.empty() && !c.hold); });
        const bool last = c.stop;  // on stop: write what is queued now, then leave
        // `batch` is empty here, so the swap empties the queue in one step and keeps the lock
        // short.
        batch.swap(c.queue);
        c.in_flight = batch.size();
        // Writing happens unlocked, so callers can queue lines during slow output.
        lock.unlock();
        bool wrote_stdout = false;
        for (const auto& item : batch) {
            if (item.to_stdout) {
                std::fwrite(item.line.data(), 1, item.line.size(), stdout);
                wrote_stdout = true;
            } else {
                sink->write(item);
            }
        }
        // Flushed before the lines count as written, so that a return from flush() means they have
        // left the stdio buffers.
        sink->flush();
        if (wrote_stdout) std::fflush(stdout);
        lock.lock();
        c.written += batch.size();
        c.in_flight = 0;
        batch.clear();
        c.done.notify_all();
        // Lines that arrived during this last batch stay in the queue for the next writer.
        if (last) break;
    }
    // With no lines accepted either, this releases any flush() still waiting.
    c.writer_alive = false;
    lock.unlock();
    sink.reset();  // closes the file
    c.done.notify_all();
}

// Stops the writer after it has written what is queued. With `keep_accepting`
// (a new sink follows) callers may go on queueing lines for the next writer.
void stop_writer(Core& c, bool keep_accepting) {
    {
        std::lock_guard lock(c.mutex);
        if (!keep_accepting) {
            // Cleared in the same locked section that sets `stop`, so no line can slip in behind
            // the final batch.
            c.accepting = false;
            c.open.store(false, std::memory_order_relaxed);
        }
        c.stop = true;
    }
    c.work.notify_all();
    // The lock is released by now, because the writer needs it to finish. There is no thread to
    // join before the first install or after a shutdown.
    if (c.thread.joinable()) c.thread.join();
    std::lock_guard lock(c.mutex);
    // Reset for the next writer, which would otherwise leave after its first batch.
    c.stop = false;
    if (!keep_accepting) {
        c.hold = false;
        // Nothing is written any more: what is still queued (none after a
        // normal stop) is discarded, and no flush waits for it.
        c.queue.clear();
        c.written = c.accepted;
    }
}

void shutdown_at_exit() { shutdown(); }

// Replaces whatever sink is in use. The old writer has finished completely before the new thread
// starts, so two writers never run side by side.
void install(std::unique_ptr<Sink> sink) {
    auto& c = core();
    std::lock_guard control(c.control);
    stop_writer(c, true);
    {
        std::lock_guard lock(c.mutex);
        c.accepting = true;
        // Set here and not by the thread itself, so a caller of flush() does not take the time
        // until the thread runs for a missing writer.
        c.writer_alive = true;
        c.open.store(true, std::memory_order_relaxed);
    }
    c.thread = std::thread(writer_loop, std::ref(c), std::move(sink));
    // Registered once, however often sinks change; at a normal exit it writes out what is still
    // queued.
    if (!c.exit_hook_set) {
        c.exit_hook_set = true;
        std::atexit(shutdown_at_exit);
    }
}

// Whether the line was queued.
bool enqueue(Item& item) {
    auto& c = core();
    {
        std::lock_guard lock(c.mutex);
        if (!c.accepting) return false;
        // Lines the writer has taken still count, so a slow sink cannot have a full batch in work
        // and a full queue waiting as well.
        if (c.queue.size() + c.in_flight >= kQueueCapacity) {
            // Lines for standard output are not counted, since write_stdout then prints them
            // itself.
            if (!item.to_stdout) c.dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        // The item is moved from only on success; write_stdout relies on it being intact after a
        // refusal.
        c.queue.push_back(std::move(item));
        ++c.accepted;
    }
    // Notified after the lock is released, so the writer does not wake up only to wait for it.
    c.work.notify_one();
    return true;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

void set_filter(std::string_view directives) {
    auto& slot = filter_slot();
    std::lock_guard lock(slot.mutex);
    // A text seen before reuses its compiled filter. Filters are kept for the life of the process,
    // so switching between a few texts does not add to them each time.
    for (const auto& f : slot.retired) {
        if (f->source == directives) {
            slot.current.store(f.get(), std::memory_order_release);
            return;
        }
    }
    slot.retired.push_back(compile(directives));
    slot.current.store(slot.retired.back().get(), std::memory_order_release);
}

bool enabled(std::string_view target, Level level) {
    // The acquire pairs with the release in set_filter, so the filter's content is visible once
    // the pointer is.
    const Filter* filter = filter_slot().current.load(std::memory_order_acquire);
    return admits(*filter, target, static_cast<int>(level));
}

void init_daily_file(const std::filesystem::path& folder, std::string program) {
    // The name becomes part of a file name: a separator would lead into another folder, and a zero
    // byte would cut short the path given to fopen.
    if (program.empty() || program == "." || program == ".." ||
        program.find_first_of("/\\") != std::string::npos || program.find('\0') != std::string::npos) {
        throw std::invalid_argument("invalid log file program name");
    }
    // Built before anything else changes, so if it throws, the current sink and layout stay in
    // use.
    auto sink = std::make_unique<DailyFileSink>(folder, std::move(program));
    layout().format.store(LineFormat::plain, std::memory_order_relaxed);
    install(std::move(sink));
}

void init_stdout() { init_stdout(LineFormat::plain); }

void init_stdout(LineFormat format) {
    auto& l = layout();
    // The calling thread becomes number 1. Colour needs a terminal on standard output and NO_COLOR
    // unset or empty.
    if (format == LineFormat::console) {
        l.main_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
        const char* no_colour = std::getenv("NO_COLOR");
        l.colour.store(::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0'),
                       std::memory_order_relaxed);
    }
    l.format.store(format, std::memory_order_relaxed);
    install(std::make_unique<StdoutSink>());
}

void write_stdout(std::string_view line) {
    // The day 0 is unused, because the writer sends such a line straight to standard output and
    // not to the sink.
    Item item{std::string(line), 0, true};
    if (item.line.empty() || item.line.back() != '\n') item.line += '\n';
    // Going through the queue keeps the line in order with the log lines before it. Without a
    // sink, or with a full queue, it is printed directly and may overtake queued lines.
    if (enqueue(item)) return;
    std::fwrite(item.line.data(), 1, item.line.size(), stdout);
    std::fflush(stdout);
}

void flush() {
    auto& c = core();
    std::unique_lock lock(c.mutex);
    // Waits only for lines accepted up to now: with 10 accepted and 7 written it returns once 10
    // are written, however many follow. A held writer keeps it waiting.
    const auto ticket = c.accepted;
    c.done.wait(lock, [&] { return c.written >= ticket || (!c.accepting && !c.writer_alive); });
}

// A repeated call finds no thread to join. A later init function starts logging again.
void shutdown() {
    auto& c = core();
    std::lock_guard control(c.control);
    stop_writer(c, false);
}

std::size_t dropped_lines() { return core().dropped.load(std::memory_order_relaxed); }

void hold_writer_for_testing(bool hold) {
    auto& c = core();
    {
        std::lock_guard lock(c.mutex);
        c.hold = hold;
    }
    // Wakes the writer so that it sees a hold being lifted with lines already queued.
    c.work.notify_all();
}

namespace {

// The level as the console layout colours it.
std::string_view level_colour(Level level) {
    // Terminal colour codes: 35 magenta, 34 blue, 32 green, 33 yellow, 31 red. write_event resets
    // the colour after the level.
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

void write_event(std::string_view target, Level level, std::string_view message, Fields fields,
                 const vrk::SourceLocation* where) {
    // The cheap tests come first, so a line nobody wants costs no formatting.
    if (!core().open.load(std::memory_order_relaxed)) return;
    if (!enabled(target, level)) return;
    auto& l = layout();
    const bool console = l.format.load(std::memory_order_relaxed) == LineFormat::console;
    const bool colour = console && l.colour.load(std::memory_order_relaxed);

    using namespace std::chrono;
    // One clock reading gives both the time stamp and the item's day, so a line cannot land in a
    // file of another date.
    const auto now = floor<microseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss hms{now - day};

    std::string line;
    line.reserve(96 + message.size());
    fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ",
                   static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                   hms.seconds().count(), hms.subseconds().count());
    if (colour) line += level_colour(level);
    // Padded on the left to five characters, so INFO becomes " INFO" and the columns line up.
    fmt::format_to(std::back_inserter(line), "{:>5}", level_name(level));
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (console) fmt::format_to(std::back_inserter(line), "ThreadId({:02}) ", thread_number());
    const auto& t_spans = current_spans()->spans;
    if (!t_spans.empty()) {
        // Outermost span first, joined by colons: "a{x=1}:b: ".
        for (std::size_t i = 0; i < t_spans.size(); ++i) {
            if (i != 0) line += ':';
            line += t_spans[i].text;
        }
        line += ": ";
    }
    if (colour) line += "\x1b[2m";
    append_line_text(line, target);
    line += ':';
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (console && where != nullptr) fmt::format_to(std::back_inserter(line), "{}: ", where->line());
    // Escaping keeps one event on one line, whatever the message contains.
    append_line_text(line, message);
    append_fields(line, fields, !message.empty());
    line += '\n';
    // A refused line is gone; enqueue has counted it if the queue was full.
    Item item{std::move(line), day.time_since_epoch().count()};
    enqueue(item);
}

}  // namespace

void event(std::string_view target, Level level, std::string_view message, Fields fields) {
    write_event(target, level, message, fields, nullptr);
}

void event_at(vrk::SourceLocation where, std::string_view target, Level level, std::string_view message,
              Fields fields) {
    write_event(target, level, message, fields, &where);
}

Span::Span(std::string_view target, std::string_view name, Level level, Fields fields) {
    // The filter is asked only when the span opens. A rejected span stays off the stack, and later
    // filter changes do not bring it back.
    if (!enabled(target, level)) return;
    std::string text;
    append_line_text(text, name);
    if (fields.size() != 0) {
        text += '{';
        append_fields(text, fields, false);
        text += '}';
    }
    id_ = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
    // Keeps the stack alive and remembers which one it was, so the destructor removes the span
    // from there even if another task is current by then.
    stack_ = current_spans();
    stack_->spans.push_back({id_, std::move(text)});
}

Span::~Span() {
    if (id_ == 0) return;
    // Usually the innermost; search from there, as spans may close out of order.
    auto& spans = stack_->spans;
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->id == id_) {
            // A reverse iterator's base() is one past its element, so the next one's base() is the
            // element itself.
            spans.erase(std::next(it).base());
            return;
        }
    }
}

SpanContext new_span_context() { return std::make_shared<SpanStack>(); }

// Copies the open spans for work that runs elsewhere. Closing the originals does not change the
// copy, and null stands for no open spans.
SpanContext carry_span_context() {
    const auto& open = current_spans();
    if (open->spans.empty()) return nullptr;
    return std::make_shared<SpanStack>(*open);
}

// A null context makes lines use the thread's own spans again. Scopes restore what they replaced,
// so nested ones must end in reverse order, on the thread where they began.
SpanScope::SpanScope(SpanContext context) : saved_(std::exchange(t_task_spans, std::move(context))) {}

SpanScope::~SpanScope() { t_task_spans = std::move(saved_); }

}  // namespace vrk::log
