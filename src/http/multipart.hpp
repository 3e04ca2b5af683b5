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
//
// A fed piece is read where it lies, not copied: it must stay in place until
// `next` asks for more (need_more), and then only the few bytes the parser
// still needs (a part head, bytes that may begin a boundary) are kept. Content
// that lies in the piece comes out as views of it (`data_in_piece`), which stay
// valid for as long as the caller keeps the piece, so a large part passes from
// the caller's read buffer to its destination without a copy.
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

    // Hands over the next piece of the body (see above: it stays in place
    // until `next` asks for more). Ignored once done or failed.
    void feed(std::string_view piece);
    // The body has ended: what is left is parsed to the end.
    void finish();

    Event next();

    const PartHead& head() const { return head_; }
    std::string_view data() const { return data_; }
    // The last `data` is a view of the fed piece (else of the parser's own
    // bytes, valid only until the next `feed` or `next`).
    bool data_in_piece() const { return data_in_piece_; }
    Error error() const { return error_; }

private:
    enum class State { preamble, after_delimiter, head, content, epilogue, failed };

    Event fail(Error error);
    // The bytes not parsed yet, and moving past some of them.
    std::string_view rest() const;
    void advance(std::size_t n);
    // Leaves the parser's own bytes for the piece once those left are only
    // copies of it.
    void settle();
    // The parser's own bytes need what follows them: takes a little of the
    // piece (a copy). False when the piece has nothing more.
    bool borrow();
    // Nothing more to parse in what was fed: keeps what is left of the piece.
    Event need_more();

    std::string delimiter_;  // CRLF "--" boundary
    // Bytes of our own (what an earlier piece left, and bytes borrowed from
    // the piece), parsed before the rest of the piece; `pos_` of them parsed.
    std::string buffer_;
    std::size_t pos_ = 0;
    // The piece fed last; `ipos_` of it taken (parsed or borrowed). The last
    // `borrowed_` bytes of `buffer_` are copies of the piece's bytes before `ipos_`.
    std::string_view input_;
    std::size_t ipos_ = 0;
    std::size_t borrowed_ = 0;
    bool data_in_piece_ = false;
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
