// The logging facade: targets, spans named like the function that opens them,
// a `target=level` filter, and one background writer fed through a bounded queue.
//
// An event is written only when the filter admits its target and level and a
// sink is installed. The spans open on the calling thread at that moment (and
// admitted by the filter) prefix the line, outermost first, each with its fields:
//
//   2026-12-16T19:07:52.123456Z ERROR error_response{self=ReaderNotFound}: vrk_api::commons::utils: message key=value
//
// Lines are formatted on the calling thread; the writer thread only writes them.
// Line breaks and other control characters in messages and field values are
// escaped (a newline becomes `\n`), so every event stays on one line. Values are
// otherwise written as given: quote a text that may hold spaces with `quoted`.
//
// Never pass a secret (PIN, PUK, PACE secret, key text) as a message or field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include "core/source_location.hpp"
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrk::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

struct Field {
    std::string_view name;
    std::string value;
};

using Fields = std::initializer_list<Field>;

// The filter: comma-separated directives. "target=level" enables `level` and
// above for `target` and every target below it ("a" covers "a::b" but not
// "ab"); a bare level ("info", "off") sets the default for every other target;
// a bare word that is no level names a target enabled at every level. Level
// names are trace, debug, info, warn, error and off, in any letter case. The
// most specific (longest) matching target wins; without a bare level, targets
// no directive covers are off. "none,vrk_api=info" is the default.
inline constexpr std::string_view kDefaultFilter = "none,vrk_api=info";

// Replaces the process's filter. Malformed directives are skipped. The parsed
// filters are kept for the life of the process (the same text reuses its
// filter), so this is meant for start-up and tests, not for a loop.
void set_filter(std::string_view directives);

// Whether the filter admits an event of `level` for `target`. Cheap: one
// atomic load and a walk over the few directives.
bool enabled(std::string_view target, Level level);

// Where lines go. Without a sink nothing is written. Installing a sink replaces
// the previous one after writing out what was queued for it.
// Daily file: <folder>/<program>.log.YYYY-MM-DD, a new file each UTC day,
// appended to; the folder is created when missing. The first file is opened
// here: throws std::system_error (or std::filesystem::filesystem_error) when it
// cannot be, keeping the previous sink, and std::invalid_argument for a program
// name that is empty or holds a path separator.
void init_daily_file(const std::filesystem::path& folder, std::string program);
// Standard output.
void init_stdout();

// How a line is laid out. `plain` is the line shown at the top. `console` is
// the console line of vrk-diagnostics:
//
//   2026-12-16T19:07:52.123456Z  INFO ThreadId(01) resolve_hosts:diag_resolve_host{host="a"}: vrk_diagnostics::diagnostic::network: 88: message
//
// the time, the level right-aligned in five, the writing thread's number
// (the thread that installed the sink is 01, others count on from 02 in the
// order of their first line), the open spans each followed by a colon, the
// target, and the source line of an event logged with `event_at`. On a
// terminal, unless NO_COLOR is set, the level is coloured and the target dim.
enum class LineFormat { plain, console };
// Standard output with the given line format.
void init_stdout(LineFormat format);

// A line for standard output that is no log line (a newline is added when it
// lacks one). Queued behind the lines logged before it, so that on a log
// written to standard output the two keep their order; written at once when
// no sink is installed or the queue is full (never dropped).
void write_stdout(std::string_view line);

// Waits until every line queued so far is written. `shutdown` also stops the
// writer thread and removes the sink; it is safe to call more than once, and it
// runs by itself at process exit.
void flush();
void shutdown();

// Lines dropped because the queue was full, since the process started.
std::size_t dropped_lines();
// Capacity of the queue between callers and the writer thread, in lines
// (counting the lines the writer has taken but not yet written). When it is
// full new lines are dropped; callers never wait for the writer.
inline constexpr std::size_t kQueueCapacity = 128000;

void event(std::string_view target, Level level, std::string_view message,
           Fields fields = {});
// The same, with the place in the source that the `console` format shows.
void event_at(vrk::SourceLocation where, std::string_view target, Level level, std::string_view message,
              Fields fields = {});

// The open spans of one task. A line shows the spans of the task that runs
// while it is written: the task in scope (SpanScope), else the thread's own.
struct SpanStack;
using SpanContext = std::shared_ptr<SpanStack>;

// A new, empty set of spans for a task (a request's coroutine).
SpanContext new_span_context();

// A copy of the spans open now (the task's in scope, else this thread's), for
// a job that another thread runs on this task's behalf: with the copy in scope
// there (SpanScope), the job's lines show the task's spans, fields included,
// and the spans the job opens itself close with it, never touching the task's
// own. Null when no span is open: the job then shows none.
SpanContext carry_span_context();

// While alive, the spans opened and shown on this thread are the context's;
// the previous ones come back after. Scopes nest.
class SpanScope {
public:
    explicit SpanScope(SpanContext context);
    ~SpanScope();
    SpanScope(const SpanScope&) = delete;
    SpanScope& operator=(const SpanScope&) = delete;

private:
    SpanContext saved_;
};

// A span is open from construction to destruction in the task that made it
// (see SpanScope). Spans need not close in order: a span closing while newer
// ones are open leaves them in place.
class Span {
public:
    Span(std::string_view target, std::string_view name, Level level = Level::Info,
         Fields fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    std::uint64_t id_ = 0;  // 0 when the filter did not admit the span
    SpanContext stack_;     // where it was opened
};

// The quoted form of a text: between double quotes, with double quotes and
// backslashes escaped by a backslash, control characters as `\n`, `\r`, `\t`,
// `\0` or `\u{1b}`, other characters that do not print (format, unassigned,
// private-use and separator characters but the ASCII space) and combining
// marks (Grapheme_Extend) as `\u{hex}`, and bytes that are not UTF-8 as `\xff`.
std::string quoted(std::string_view text);

// For tests only: while held, the writer thread takes no lines from the queue
// (so the queue can be filled deterministically). `flush` would wait for ever
// while the writer is held; `shutdown` releases it.
void hold_writer_for_testing(bool hold);

}  // namespace vrk::log
