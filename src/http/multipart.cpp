#include "http/multipart.hpp"

#include <algorithm>
#include <utility>

#include "core/ascii.hpp"
#include "core/http_token.hpp"

namespace vrk::http::multipart {

namespace {

using http_token::is_ows;
using http_token::is_tchar;
using http_token::trim_ows;

// Most blanks allowed between a boundary and the end of its line.
constexpr std::size_t kPaddingLimit = 256;

struct Parameter {
    std::string name;  // lower case
    std::string value;
};

// The ";"-separated "name=value" parameters after a media or disposition
// type: names are tokens, values tokens or quoted strings (in which `\"` and
// `\\` stand for the character after the backslash; another backslash stays).
// Nothing when they do not parse.
std::optional<std::vector<Parameter>> parse_parameters(std::string_view text) {
    std::vector<Parameter> parameters;
    std::size_t i = 0;
    const auto skip_ows = [&] {
        while (i < text.size() && is_ows(text[i])) ++i;
    };
    for (;;) {
        skip_ows();
        if (i == text.size()) return parameters;
        if (text[i] != ';') return std::nullopt;
        ++i;
        skip_ows();
        if (i == text.size()) return parameters;  // a trailing ";"
        const std::size_t name_start = i;
        while (i < text.size() && is_tchar(text[i])) ++i;
        if (i == name_start) return std::nullopt;
        Parameter parameter{ascii::to_lower(text.substr(name_start, i - name_start)), {}};
        skip_ows();
        if (i == text.size() || text[i] != '=') return std::nullopt;
        ++i;
        skip_ows();
        if (i < text.size() && text[i] == '"') {
            ++i;
            for (;;) {
                if (i == text.size()) return std::nullopt;  // no closing quote
                const char c = text[i++];
                if (c == '"') break;
                if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
                    parameter.value += text[i++];
                    continue;
                }
                parameter.value += c;
            }
        } else {
            const std::size_t value_start = i;
            while (i < text.size() && is_tchar(text[i])) ++i;
            if (i == value_start) return std::nullopt;
            parameter.value.assign(text.substr(value_start, i - value_start));
        }
        parameters.push_back(std::move(parameter));
    }
}

// The first parameter of that (lower-case) name.
const Parameter* find_parameter(const std::vector<Parameter>& parameters, std::string_view name) {
    const auto it = std::find_if(parameters.begin(), parameters.end(), [&](const Parameter& p) { return p.name == name; });
    return it == parameters.end() ? nullptr : &*it;
}

// A boundary character: a letter, a digit, '()+_,-./:=? or a space, and,
// as clients write boundaries as tokens, any other token character.
bool is_boundary_char(char c) {
    return is_tchar(c) || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
    const auto semicolon = content_type.find(';');
    const std::string_view media_type = trim_ows(content_type.substr(0, semicolon));
    if (!ascii::iequals(media_type, "multipart/form-data") || semicolon == std::string_view::npos) return std::nullopt;
    const auto parameters = parse_parameters(content_type.substr(semicolon));
    if (!parameters) return std::nullopt;
    const Parameter* boundary = find_parameter(*parameters, "boundary");
    if (boundary == nullptr) return std::nullopt;
    const std::string& value = boundary->value;
    if (value.empty() || value.size() > kBoundaryLimit || value.back() == ' ') return std::nullopt;
    if (!std::all_of(value.begin(), value.end(), is_boundary_char)) return std::nullopt;
    return value;
}

std::optional<PartHead> parse_part_head(std::string_view text) {
    PartHead head;
    bool disposition_seen = false;
    bool type_seen = false;
    while (!text.empty()) {
        const auto end = text.find("\r\n");
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !http_token::is_token(line.substr(0, colon))) return std::nullopt;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        if (ascii::iequals(name, "content-disposition")) {
            if (disposition_seen) continue;  // the first one counts
            disposition_seen = true;
            const auto semicolon = value.find(';');
            const std::string_view type = trim_ows(value.substr(0, semicolon));
            if (!http_token::is_token(type)) return std::nullopt;
            const auto parameters = parse_parameters(semicolon == std::string_view::npos ? std::string_view()
                                                                                        : value.substr(semicolon));
            if (!parameters) return std::nullopt;
            if (!ascii::iequals(type, "form-data")) continue;  // no form field
            if (const auto* p = find_parameter(*parameters, "name")) head.name = p->value;
            if (const auto* p = find_parameter(*parameters, "filename")) head.filename = p->value;
        } else if (ascii::iequals(name, "content-type")) {
            if (type_seen) continue;
            type_seen = true;
            head.content_type = std::string(value);
        }
    }
    return head;
}

std::string_view error_text(Error error) {
    switch (error) {
        case Error::none: return "no error";
        case Error::head_too_large: return "a part head is too large";
        case Error::bad_head: return "a part head does not parse";
        case Error::bad_delimiter: return "a boundary is followed by something else than the end of its line";
        case Error::truncated: return "the body ends before its closing boundary";
    }
    return "unknown error";
}

// How much of the piece the parser's own bytes take at a time when they need
// what follows them: a part head fits in a few takes.
constexpr std::size_t kBorrow = 4 * 1024;

// The buffer starts with a line end of its own, so that a body that starts
// with its first boundary needs no case apart: every delimiter, the first
// too, is CRLF "--" boundary.
Parser::Parser(std::string boundary) : delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

void Parser::feed(std::string_view piece) {
    if (state_ == State::epilogue || state_ == State::failed || finished_) return;
    // What the last piece still holds becomes our own: it goes away now.
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(input_.substr(ipos_));
    borrowed_ = 0;
    input_ = piece;
    ipos_ = 0;
}

void Parser::finish() { finished_ = true; }

std::string_view Parser::rest() const {
    if (!buffer_.empty()) return std::string_view(buffer_).substr(pos_);
    return input_.substr(ipos_);
}

void Parser::advance(std::size_t n) {
    if (!buffer_.empty()) {
        pos_ += n;
    } else {
        ipos_ += n;
    }
}

void Parser::settle() {
    if (buffer_.empty() || pos_ < buffer_.size() - borrowed_) return;
    // Only copies of the piece are left: parse them where they lie instead.
    ipos_ -= buffer_.size() - pos_;
    buffer_.clear();
    pos_ = 0;
    borrowed_ = 0;
}

bool Parser::borrow() {
    if (buffer_.empty() || ipos_ >= input_.size()) return false;
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    const std::size_t n = std::min(kBorrow, input_.size() - ipos_);
    buffer_.append(input_.substr(ipos_, n));
    ipos_ += n;
    borrowed_ += n;
    return true;
}

Event Parser::need_more() {
    // The piece may go now: what is left of it becomes our own.
    if (buffer_.empty()) {
        buffer_.assign(input_.substr(ipos_));
        pos_ = 0;
    }
    borrowed_ = 0;
    input_ = {};
    ipos_ = 0;
    return Event::need_more;
}

Event Parser::fail(Error error) {
    state_ = State::failed;
    error_ = error;
    buffer_.clear();
    buffer_.shrink_to_fit();
    pos_ = 0;
    input_ = {};
    ipos_ = 0;
    borrowed_ = 0;
    return Event::error;
}

Event Parser::next() {
    data_ = {};
    data_in_piece_ = false;
    for (;;) {
        settle();
        const std::string_view rest = this->rest();
        // The piece has bytes beyond the parser's own ones.
        const bool more = !buffer_.empty() && ipos_ < input_.size();
        switch (state_) {
            case State::failed:
                return Event::error;
            case State::epilogue:
                return Event::done;
            case State::preamble: {
                const auto at = rest.find(delimiter_);
                if (at != std::string_view::npos) {
                    advance(at + delimiter_.size());
                    state_ = State::after_delimiter;
                    continue;
                }
                // Only the bytes that may begin a delimiter are kept.
                if (rest.size() >= delimiter_.size()) advance(rest.size() - (delimiter_.size() - 1));
                if (borrow()) continue;
                if (finished_) return fail(Error::truncated);
                return need_more();
            }
            case State::after_delimiter: {
                if (!rest.empty() && rest[0] == '-') {
                    if (rest.size() < 2) {
                        if (borrow()) continue;
                        return finished_ ? fail(Error::truncated) : need_more();
                    }
                    if (rest[1] != '-') return fail(Error::bad_delimiter);
                    state_ = State::epilogue;
                    buffer_.clear();
                    pos_ = 0;
                    input_ = {};
                    ipos_ = 0;
                    borrowed_ = 0;
                    return Event::done;
                }
                std::size_t blanks = 0;
                while (blanks < rest.size() && is_ows(rest[blanks])) ++blanks;
                if (blanks > kPaddingLimit) return fail(Error::bad_delimiter);
                if (rest.size() < blanks + 2) {
                    if (borrow()) continue;
                    return finished_ ? fail(Error::truncated) : need_more();
                }
                if (rest[blanks] != '\r' || rest[blanks + 1] != '\n') return fail(Error::bad_delimiter);
                advance(blanks + 2);
                state_ = State::head;
                continue;
            }
            case State::head: {
                // A head without header lines is a bare line end.
                std::size_t length = 0;
                std::size_t text_length = 0;
                if (rest.starts_with("\r\n")) {
                    length = 2;
                } else if (const auto end = rest.find("\r\n\r\n"); end != std::string_view::npos) {
                    text_length = end;
                    length = end + 4;
                } else {
                    // Its end would lie beyond the limit.
                    if (rest.size() >= kHeadLimit) return fail(Error::head_too_large);
                    if (borrow()) continue;
                    return finished_ ? fail(Error::truncated) : need_more();
                }
                if (length > kHeadLimit) return fail(Error::head_too_large);
                auto head = parse_part_head(rest.substr(0, text_length));
                if (!head) return fail(Error::bad_head);
                head_ = std::move(*head);
                advance(length);
                state_ = State::content;
                part_open_ = true;
                return Event::part_begin;
            }
            case State::content: {
                const auto at = rest.find(delimiter_);
                if (at == 0) {
                    advance(delimiter_.size());
                    part_open_ = false;
                    state_ = State::after_delimiter;
                    return Event::part_end;
                }
                std::size_t ready = at;
                if (at == std::string_view::npos) {
                    // The last bytes may begin a delimiter: they wait for more.
                    ready = rest.size() >= delimiter_.size() ? rest.size() - (delimiter_.size() - 1) : 0;
                    if (finished_ && !more) return fail(Error::truncated);
                }
                if (ready == 0) {
                    if (borrow()) continue;
                    return need_more();
                }
                data_ = rest.substr(0, ready);
                data_in_piece_ = buffer_.empty();
                advance(ready);
                return Event::data;
            }
        }
    }
}

}  // namespace vrk::http::multipart
