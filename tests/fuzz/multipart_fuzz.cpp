// The multipart/form-data parser. The input is a Content-Type value, a line
// feed, then the body; a Content-Type that names no boundary leaves the
// boundary "b".
//
// Properties:
// - however the body is cut into pieces (whole, at pseudo-random places, byte
//   by byte for short bodies), it gives the same parts, names, file names,
//   content types and contents, and ends the same way (done, or the same error);
// - no part's content holds the delimiter (line end, "--", boundary);
// - every error has a text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http/multipart.hpp"
#include "support/multipart_parts.hpp"

namespace {

using namespace vrk::http::multipart;
using vrk::test::parse_multipart;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vrk::fuzz::as_text(data, size);
    const auto line_end = input.find('\n');
    if (line_end == std::string_view::npos) return 0;
    const auto named = boundary_of(input.substr(0, line_end));
    if (named) VRK_FUZZ_CHECK(!named->empty() && named->size() <= kBoundaryLimit);
    const std::string boundary = named.value_or("b");
    const std::string_view body = input.substr(line_end + 1);

    const auto whole = parse_multipart(boundary, body);
    VRK_FUZZ_CHECK(whole.well_ordered);
    if (whole.error != Error::none) VRK_FUZZ_CHECK(!error_text(whole.error).empty());
    const std::string delimiter = "\r\n--" + boundary;
    for (const auto& part : whole.parts) VRK_FUZZ_CHECK(part.content.find(delimiter) == std::string::npos);

    VRK_FUZZ_CHECK(parse_multipart(boundary, body, vrk::fuzz::pseudo_random_cuts(body)) == whole);

    if (body.size() <= 2048) {
        std::vector<std::size_t> every;
        for (std::size_t at = 1; at < body.size(); ++at) every.push_back(at);
        VRK_FUZZ_CHECK(parse_multipart(boundary, body, every) == whole);
    }
    return 0;
}
