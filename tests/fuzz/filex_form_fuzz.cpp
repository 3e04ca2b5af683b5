// The download form's field layer (FormReader over the multipart parser, as
// the file-exchange download reads its body) and the names the download
// makes of the fields. The input is a Content-Type value, a line feed, then
// the body; a Content-Type that names no boundary leaves the boundary "b".
// Text parts may hold at most kTextLimit bytes here.
//
// Properties:
// - however the body is cut into pieces, the form reads the same: the same
//   fields and file parts, or the same error;
// - a read form's file parts are exactly the parser's parts named "file", in
//   order and whole; its text fields are UTF-8, within the limit, each the
//   content of a part of that name; its file name is UTF-8, sanitises to a
//   non-empty name and is the filename of a file part, or "no_name";
// - a failure is InvalidInput or WriteAccessException;
// - each relPath piece and the stored name sanitise to one path component:
//   never "." or "..", no '/', '\\' or NUL, at most 255 bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "http/multipart.hpp"
#include "modules/mod_filex/filex_received.hpp"
#include "support/multipart_parts.hpp"

namespace {

using namespace vrk::modules::mod_filex;
using vrk::VRKError;
using vrk::http::multipart::Event;

constexpr std::size_t kTextLimit = 256;

struct Read {
    std::optional<VRKError> error;
    FormFields fields;
    std::vector<std::string> files;  // each file part's content

    bool operator==(const Read& o) const {
        const auto& a = fields;
        const auto& b = o.fields;
        return error == o.error && files == o.files && a.entity == b.entity && a.type == b.type &&
               a.file_name == b.file_name && a.rel_path == b.rel_path && a.name == b.name &&
               a.implicit_creation_type == b.implicit_creation_type &&
               a.notify_on_completion == b.notify_on_completion && a.timeout == b.timeout;
    }
};

// The download's reading, the file's bytes kept in memory instead of a
// temporary file; the body cut at the given offsets (ascending).
Read read_form(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& cuts) {
    Read read;
    FormReader reader(read.fields, kTextLimit);
    vrk::http::multipart::Parser parser(boundary);
    vrk::test::BodyPieces pieces(body, cuts);
    auto failed = [&](VRKError error) {
        read.error = error;
        return std::move(read);
    };
    for (;;) {
        switch (parser.next()) {
            case Event::need_more:
                pieces.feed_next(parser);
                break;
            case Event::part_begin: {
                const auto part = reader.begin(parser.head());
                if (!part) return failed(part.error());
                if (*part == FormReader::Part::file) read.files.emplace_back();
                break;
            }
            case Event::data:
                if (reader.open() == FormReader::Part::file) {
                    read.files.back().append(parser.data());
                } else if (const auto kept = reader.data(parser.data()); !kept) {
                    return failed(kept.error());
                }
                break;
            case Event::part_end:
                if (const auto ended = reader.end(); !ended) return failed(ended.error());
                break;
            case Event::done:
                return read;
            case Event::error:
                if (reader.open() != FormReader::Part::none) return failed(VRKError::InvalidInput);
                return read;
        }
    }
}

void check_component(const std::string& name) {
    VRK_FUZZ_CHECK(name != "." && name != "..");
    VRK_FUZZ_CHECK(name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
    VRK_FUZZ_CHECK(name.size() <= 255);
}

bool named(const vrk::test::MultipartPart& part, std::string_view name) {
    return part.head.name && vrk::unicode::trim(*part.head.name) == name;
}

// The text field is UTF-8, within the limit and the content of a part of its name.
void check_text(const std::optional<std::string>& value, std::string_view name,
                const std::vector<vrk::test::MultipartPart>& parts) {
    if (!value) return;
    VRK_FUZZ_CHECK(value->size() <= kTextLimit && vrk::unicode::is_valid_utf8(*value));
    bool found = false;
    for (const auto& part : parts) found = found || (named(part, name) && part.content == *value);
    VRK_FUZZ_CHECK(found);
}

void check_read(const Read& read, const std::vector<vrk::test::MultipartPart>& parts) {
    if (read.error) {
        VRK_FUZZ_CHECK(*read.error == VRKError::InvalidInput || *read.error == VRKError::WriteAccessException);
        return;
    }
    std::vector<std::string> files;
    bool name_found = read.fields.name == "no_name";
    for (const auto& part : parts) {
        if (!named(part, "file")) continue;
        files.push_back(part.content);
        name_found = name_found || part.head.filename == read.fields.name;
    }
    VRK_FUZZ_CHECK(read.files == files);
    VRK_FUZZ_CHECK(name_found);
    VRK_FUZZ_CHECK(vrk::unicode::is_valid_utf8(read.fields.name));
    VRK_FUZZ_CHECK(!sanitize_file_name(read.fields.name).empty());
    check_text(read.fields.entity, "entity", parts);
    check_text(read.fields.type, "type", parts);
    check_text(read.fields.file_name, "fileName", parts);
    check_text(read.fields.rel_path, "relPath", parts);

    // The names the download stores under.
    if (read.fields.rel_path) {
        const auto pieces = split_rel_path(*read.fields.rel_path);
        std::string joined;
        for (const auto& piece : pieces) {
            if (&piece != &pieces.front()) joined += ',';
            joined += piece;
            check_component(sanitize_file_name(piece));
        }
        VRK_FUZZ_CHECK(joined == vrk::unicode::trim(*read.fields.rel_path));
    }
    check_component(sanitize_file_name(read.fields.file_name ? *read.fields.file_name : read.fields.name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vrk::fuzz::as_text(data, size);
    const auto line_end = input.find('\n');
    if (line_end == std::string_view::npos) return 0;
    const std::string boundary =
        vrk::http::multipart::boundary_of(input.substr(0, line_end)).value_or("b");
    const std::string_view body = input.substr(line_end + 1);

    const Read whole = read_form(boundary, body, {});
    const auto parsed = vrk::test::parse_multipart(boundary, body);
    check_read(whole, parsed.parts);

    VRK_FUZZ_CHECK(read_form(boundary, body, vrk::fuzz::pseudo_random_cuts(body)) == whole);
    if (body.size() <= 1024) {
        std::vector<std::size_t> every;
        for (std::size_t at = 1; at < body.size(); ++at) every.push_back(at);
        VRK_FUZZ_CHECK(read_form(boundary, body, every) == whole);
    }
    return 0;
}
