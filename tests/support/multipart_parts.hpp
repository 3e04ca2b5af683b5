// Runs the multipart parser over a body cut into pieces and collects what it
// gives: for tests and the fuzz target, which compare the outcomes of
// different cuts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"

namespace vrk::test {

struct MultipartPart {
    http::multipart::PartHead head;
    std::string content;
    bool operator==(const MultipartPart& o) const {
        return head.name == o.head.name && head.filename == o.head.filename &&
               head.content_type == o.head.content_type && content == o.content;
    }
};

struct MultipartOutcome {
    std::vector<MultipartPart> parts;  // the parts that ended
    http::multipart::Error error = http::multipart::Error::none;
    bool done = false;
    // The events came in a sound order: content and ends only inside a part,
    // no empty content piece, no part left open at the end.
    bool well_ordered = true;
    bool operator==(const MultipartOutcome& o) const {
        return parts == o.parts && error == o.error && done == o.done && well_ordered == o.well_ordered;
    }
};

// A body cut at the given offsets (ascending), handed to a parser one piece
// each time it needs more, then finished.
class BodyPieces {
public:
    BodyPieces(std::string_view body, const std::vector<std::size_t>& cuts) : body_(body), cuts_(cuts) {}

    void feed_next(http::multipart::Parser& parser) {
        if (from_ == body_.size()) {
            parser.finish();
            return;
        }
        const std::size_t to = cut_ < cuts_.size() ? cuts_[cut_++] : body_.size();
        parser.feed(body_.substr(from_, to - from_));
        from_ = to;
    }

private:
    std::string_view body_;
    const std::vector<std::size_t>& cuts_;
    std::size_t from_ = 0;
    std::size_t cut_ = 0;
};

// Feeds the body cut at the given offsets (ascending), then finishes it.
inline MultipartOutcome parse_multipart(const std::string& boundary, std::string_view body,
                                        const std::vector<std::size_t>& cuts = {}) {
    using http::multipart::Event;
    http::multipart::Parser parser(boundary);
    BodyPieces pieces(body, cuts);
    MultipartOutcome outcome;
    std::optional<MultipartPart> open;
    for (;;) {
        switch (parser.next()) {
            case Event::need_more:
                pieces.feed_next(parser);
                break;
            case Event::part_begin:
                if (open) outcome.well_ordered = false;
                open = MultipartPart{parser.head(), {}};
                break;
            case Event::data:
                if (!open || parser.data().empty()) return outcome.well_ordered = false, outcome;
                open->content += parser.data();
                break;
            case Event::part_end:
                if (!open) return outcome.well_ordered = false, outcome;
                outcome.parts.push_back(std::move(*open));
                open.reset();
                break;
            case Event::done:
                if (open) outcome.well_ordered = false;
                outcome.done = true;
                return outcome;
            case Event::error:
                outcome.error = parser.error();
                if (outcome.error == http::multipart::Error::none) outcome.well_ordered = false;
                return outcome;
        }
    }
}

}  // namespace vrk::test
