// A push parser for "multipart/form-data" request bodies: the body goes in
// piece by piece as it arrives (`feed`, then `finish` at its end) and the
// parts come out as events, their content in pieces, so a part of any size
// passes through a bounded buffer.
//
//     auto boundary = multipart::boundary_of(content_type);  // nothing: refuse the request
//     multipart::Parser parser(*boundary);
//     for (;;) {
//         switch (parser.next()) {
//             case Event::need_more:  // feed the next body piece, or finish() at the body's end
//             case Event::part_begin:  // parser.head(): the part's name, filename, content type
//             case Event::data:  // parser.data(): the next bytes of the part's content
//             case Event::part_end:
//             case Event::done:  // the closing delimiter was read; the rest is epilogue
//             case Event::error:  // parser.error()
//         }
//     }
//
// Views that `head` and `data` give stay valid until the next `feed` or `next`.
// How the body is cut into pieces never changes the parts it gives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::http::multipart {

// Longest boundary a Content-Type may name.
constexpr std::size_t kBoundaryLimit = 70;
// Longest part head (its header lines and the blank line that ends them).
constexpr std::size_t kHeadLimit = 8 * 1024;

// The boundary of a "multipart/form-data" Content-Type value (a token or a
// quoted string, 1 to 70 of the characters a boundary may hold, not ending in
// a space). Nothing for another media type or a missing or invalid boundary.
std::optional<std::string> boundary_of(std::string_view content_type);

// What a part head says. The Content-Disposition "form-data" parameters
// `name` and `filename` (token or quoted string, `\"` and `\\` unescaped);
// absent when the head does not give them.
struct PartHead {
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

enum class Event { need_more, part_begin, data, part_end, done, error };

enum class Error {
    none,
    head_too_large,      // a part head beyond kHeadLimit
    bad_head,            // a head line or Content-Disposition that does not parse
    bad_delimiter,       // a boundary followed by something else than "--" or the line's end
    truncated,           // the body ended before the closing delimiter
};

std::string_view error_text(Error error);

class Parser {
public:
    explicit Parser(std::string boundary);

    // Appends the next piece of the body. Ignored once done or failed.
    void feed(std::string_view piece);
    // The body has ended: what is left is parsed to the end.
    void finish();

    Event next();

    const PartHead& head() const { return head_; }
    std::string_view data() const { return data_; }
    Error error() const { return error_; }

private:
    enum class State { preamble, after_delimiter, head, content, epilogue, failed };

    Event fail(Error error);
    // Drops the bytes before `pos_` from the buffer.
    void compact();

    std::string delimiter_;  // CRLF "--" boundary
    std::string buffer_;
    std::size_t pos_ = 0;
    bool finished_ = false;
    bool part_open_ = false;
    State state_ = State::preamble;
    Error error_ = Error::none;
    PartHead head_;
    std::string_view data_;
};

// Parses one head's text (header lines separated by CRLF, no blank line at the
// end). Nothing when a line or the Content-Disposition does not parse.
std::optional<PartHead> parse_part_head(std::string_view text);

}  // namespace vrk::http::multipart
