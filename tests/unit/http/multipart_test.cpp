/*
 * Tests the reading of multipart form bodies from the content type down to the content bytes:
 * boundary_of finds the boundary, parse_part_head reads one part's header lines, and Parser walks
 * a body that arrives in pieces. Most body tests go through parse, which cuts the body at given
 * offsets and returns the parts, the error and whether the end was reached. One test drives Parser
 * by hand, since it has to see where each data view points.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/multipart.hpp"
#include "support/multipart_parts.hpp"

namespace vrk::http::multipart {
namespace {

using Part = test::MultipartPart;

// `cuts` are offsets into the body. Every call also expects well_ordered, so each test that uses
// this helper checks it without saying so.
test::MultipartOutcome parse(const std::string& boundary, std::string_view body,
                             const std::vector<std::size_t>& cuts = {}) {
    auto outcome = test::parse_multipart(boundary, body, cuts);
    EXPECT_TRUE(outcome.well_ordered);
    return outcome;
}

TEST(Multipart, BoundaryComesFromAFormDataContentType) {
    // The longest boundary accepted: 70 characters pass, and the case with one more gives none.
    const std::string seventy(70, 'b');
    const struct {
        std::string content_type;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundaryAbC", "----WebKitFormBoundaryAbC"},
        {"Multipart/Form-Data;BOUNDARY=x", "x"},
        {"multipart/form-data; charset=utf-8; boundary=\"a b:c?\"", "a b:c?"},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"ends in space \"", std::nullopt},
        {"multipart/form-data; boundary=" + seventy, seventy},
        {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"open", std::nullopt},
        {"multipart/mixed; boundary=x", std::nullopt},
        {"application/json", std::nullopt},
        {"multipart/form-data; boundary=\"a\\\"b\"", std::nullopt},  // a quote is no boundary character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(boundary_of(c.content_type), c.boundary);
    }
}

TEST(Multipart, PartHeadsGiveNameFilenameAndType) {
    using S = std::optional<std::string>;
    const struct {
        const char* text;
        // False is for malformed text. An empty head or an attachment disposition still parses,
        // with the name absent.
        bool parses;
        // Absent and empty differ: filename="" gives an empty string, no filename parameter gives
        // nullopt. In quoted values a backslash escapes a quote or another backslash and otherwise
        // stays, so C:\dir\f.txt comes through whole.
        S name, filename, type;
    } cases[] = {
        {"Content-Disposition: form-data; name=\"file\"; filename=\"a b.txt\"\r\nContent-Type: text/plain", true,
         "file", "a b.txt", "text/plain"},
        {"content-disposition: FORM-DATA;NAME=entity", true, "entity", S{}, S{}},
        {R"(Content-Disposition: form-data; name="q\"x\\y\z"; filename="C:\dir\f.txt")", true, R"(q"x\y\z)",
         R"(C:\dir\f.txt)", S{}},
        {"Content-Disposition: form-data; filename=\"\"; name=\"f\"", true, "f", "", S{}},
        {"Content-Disposition: form-data; name=\"ü.txt\"", true, "ü.txt", S{}, S{}},
        {"Content-Disposition: form-data; name=a; name=b", true, "a", S{}, S{}},
        {"Content-Disposition: attachment; name=a", true, S{}, S{}, S{}},
        {"Content-Type: text/plain", true, S{}, S{}, "text/plain"},
        {"", true, S{}, S{}, S{}},
        {"Content-Disposition: form-data; name=\"open", false, S{}, S{}, S{}},
        {"Content-Disposition: form-data; name=", false, S{}, S{}, S{}},
        {"Content-Disposition: form-data; name=a b", false, S{}, S{}, S{}},
        {"no colon here", false, S{}, S{}, S{}},
        {"Content-Type: a\r\n folded", false, S{}, S{}, S{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto head = parse_part_head(c.text);
        // Has to stop the test on a mismatch: the lines below dereference head whenever it is
        // present.
        ASSERT_EQ(head.has_value(), c.parses);
        if (!head) continue;
        EXPECT_EQ(head->name, c.name);
        EXPECT_EQ(head->filename, c.filename);
        EXPECT_EQ(head->content_type, c.type);
    }
}

// As curl sends it, with a preamble, an epilogue, padding after a boundary,
// and content holding near-boundaries.
constexpr char kBodyText[] =
    "preamble --XyZ\r\nnot yet\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"entity\"\r\n\r\n"
    "e\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"src.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "\r\n--XyY \r\n--Xy\r\n-XyZ\r\r\n\0bytes"
    "\r\n--XyZ\r\n"
    "\r\n"
    "headless\r\n"
    "--XyZ--\r\nepilogue \r\n--XyZ\r\n";
// The explicit length keeps the NUL inside the content; built from the pointer alone, the string
// would end there. The 1 taken off is the literal's own terminator.
const std::string kBody(kBodyText, sizeof kBodyText - 1);

// The line break before a boundary belongs to the boundary, so "e\r\n--XyZ" gives "e". The second
// content needs its length, 29, because of the NUL. The third part has a blank line directly after
// its boundary, hence no head fields. The boundary in the epilogue starts no fourth part.
std::vector<Part> expected_parts() {
    return {
        {{"entity", std::nullopt, std::nullopt}, "e"},
        {{"file", "src.bin", "application/octet-stream"}, std::string("\r\n--XyY \r\n--Xy\r\n-XyZ\r\r\n\0bytes", 29)},
        {{std::nullopt, std::nullopt, std::nullopt}, "headless"},
    };
}

TEST(Multipart, EverySplitOfABodyGivesTheSameParts) {
    const std::string& body = kBody;
    const auto whole = parse("XyZ", body);
    EXPECT_EQ(whole.error, Error::none);
    EXPECT_TRUE(whole.done);
    EXPECT_EQ(whole.parts, expected_parts());

    // Puts the cut at each offset, both ends included, so it falls inside every boundary, head and
    // near-boundary once.
    for (std::size_t at = 0; at <= body.size(); ++at) {
        SCOPED_TRACE(at);
        const auto split = parse("XyZ", body, {at});
        EXPECT_TRUE(split.done);
        EXPECT_EQ(split.parts, whole.parts);
    }
    // Cuts at 1 to size - 1 leave pieces of a single byte, so no delimiter ever arrives whole.
    std::vector<std::size_t> every;
    for (std::size_t at = 1; at < body.size(); ++at) every.push_back(at);
    const auto bytewise = parse("XyZ", body, every);
    EXPECT_TRUE(bytewise.done);
    EXPECT_EQ(bytewise.parts, whole.parts);
}

// A large part fed in large pieces comes out as views of the pieces: only the
// few bytes around each cut (that might begin a boundary) are copied.
TEST(Multipart, LargeContentPassesAsViewsOfThePieces) {
    std::string content(600 * 1024, 'x');
    // A carriage return may begin a delimiter. One every 997 bytes makes the parser look closer
    // again and again without finding any.
    for (std::size_t i = 0; i < content.size(); i += 997) content[i] = '\r';
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + content + "\r\n--b--\r\n";
    // The body is slightly over 600 KiB, so it arrives in three pieces: two full ones and the
    // rest.
    constexpr std::size_t kPiece = 256 * 1024;
    Parser parser("b");
    // Owns the piece that the parser's views point into, so it may change only when the parser
    // asks for more.
    std::string fed;
    std::string got;
    std::size_t copied = 0;
    std::size_t from = 0;
    // A break inside the switch leaves just the switch, so a flag ends the loop.
    for (bool done = false; !done;) {
        switch (parser.next()) {
            case Event::need_more:
                if (from == body.size()) {
                    // The input is used up. The loop then calls next again to learn how the parse
                    // ended.
                    parser.finish();
                    break;
                }
                fed.assign(body.substr(from, kPiece));
                from += fed.size();
                parser.feed(fed);
                break;
            case Event::data: {
                const auto data = parser.data();
                // A view into the piece must lie wholly within `fed`; anything else counts as
                // copied bytes.
                if (parser.data_in_piece()) {
                    EXPECT_GE(data.data(), fed.data());
                    EXPECT_LE(data.data() + data.size(), fed.data() + fed.size());
                } else {
                    copied += data.size();
                }
                // Taken at once, before a later feed overwrites the piece under the view.
                got += data;
                break;
            }
            case Event::done:
            case Event::error:
                done = true;
                break;
            default:
                break;
        }
    }
    EXPECT_EQ(parser.error(), Error::none);
    EXPECT_EQ(got, content);
    // Allows 8 KiB for each of the three pieces: 24576 bytes against 614400 of content.
    EXPECT_LT(copied, 3 * 8 * 1024) << "bytes copied out of " << content.size();
}

TEST(Multipart, BrokenBodiesFailWithTheirReason) {
    const std::string disposition = "Content-Disposition: form-data; name=\"f\"\r\n";
    // The 7 is "X-Pad: " and the 4 is the line end plus the blank line. With the 42 bytes of
    // `disposition`, a total of 100 takes 47 bytes of padding. A total under 53 would wrap the
    // unsigned subtraction.
    const auto head_of = [&](std::size_t total) {
        // A head of `total` bytes with its blank line.
        return disposition + "X-Pad: " + std::string(total - disposition.size() - 7 - 4, 'p') + "\r\n\r\n";
    };
    const struct {
        const char* name;
        std::string body;
        Error error;
        // Parts completed before the error. A part is complete once the delimiter after it is
        // recognised, so "--bc" still yields one part before it fails, while content with no
        // delimiter after it yields none.
        std::size_t parts;
    } cases[] = {
        {"no boundary at all", "just text", Error::truncated, 0},
        {"empty", "", Error::truncated, 0},
        {"no closing boundary", "--b\r\n" + disposition + "\r\ncontent", Error::truncated, 0},
        {"ends after a part", "--b\r\n" + disposition + "\r\nx\r\n--b", Error::truncated, 1},
        {"ends inside a head", "--b\r\n" + disposition, Error::truncated, 0},
        {"a boundary running on", "--b\r\n" + disposition + "\r\nx\r\n--bc\r\n", Error::bad_delimiter, 1},
        {"half a closing boundary", "--b-\r\n", Error::bad_delimiter, 0},
        {"a head at the limit", "--b\r\n" + head_of(kHeadLimit) + "x\r\n--b--", Error::none, 1},
        {"a head one over", "--b\r\n" + head_of(kHeadLimit + 1) + "x\r\n--b--", Error::head_too_large, 0},
        {"a head that never ends", "--b\r\n" + std::string(20000, 'h'), Error::head_too_large, 0},
        {"a head line without colon", "--b\r\nnonsense\r\n\r\nx\r\n--b--", Error::bad_head, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reason for a failure must not depend on where the input is cut.
        for (const std::size_t cut : {std::size_t{0}, c.body.size() / 2, c.body.size()}) {
            const auto outcome = parse("b", c.body, {cut});
            EXPECT_EQ(outcome.error, c.error) << error_text(outcome.error);
            // Done and an error exclude each other.
            EXPECT_EQ(outcome.done, c.error == Error::none);
            EXPECT_EQ(outcome.parts.size(), c.parts);
        }
    }
}

}  // namespace
}  // namespace vrk::http::multipart
