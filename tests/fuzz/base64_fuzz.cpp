// Strict base64 and unpadded base64url. The input is used both as bytes to
// encode and as text to decode.
//
// Properties:
// - decode(encode(x)) == x, for both alphabets, and the encoding has the
//   canonical length and alphabet;
// - a text that decodes is canonical: its decoded bytes encode back to it;
// - a base64url text decodes exactly when its translation to the standard
//   alphabet with padding does, to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "fuzz_check.hpp"

namespace {

bool in_alphabet(std::string_view text, std::string_view extra) {
    for (char c : text) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vrk;
    const std::string_view x = fuzz::as_text(data, size);

    const std::string std_text = base64::encode(x);
    VRK_FUZZ_CHECK(std_text.size() == (x.size() + 2) / 3 * 4);
    VRK_FUZZ_CHECK(in_alphabet(std_text.substr(0, std_text.find('=')), "+/"));
    const auto std_back = base64::decode(std_text);
    VRK_FUZZ_CHECK(std_back && *std_back == x);

    const std::string url_text = base64::encode_url(x);
    VRK_FUZZ_CHECK(url_text.size() == (x.size() * 4 + 2) / 3);
    VRK_FUZZ_CHECK(in_alphabet(url_text, "-_"));
    const auto url_back = base64::decode_url(url_text);
    VRK_FUZZ_CHECK(url_back && *url_back == x);

    if (const auto decoded = base64::decode(x)) VRK_FUZZ_CHECK(base64::encode(*decoded) == x);
    const auto url_decoded = base64::decode_url(x);
    if (url_decoded) VRK_FUZZ_CHECK(base64::encode_url(*url_decoded) == x);

    // The same text in the standard alphabet, padded.
    if (x.find_first_of("+/=") == std::string_view::npos) {
        std::string translated(x);
        for (char& c : translated) {
            if (c == '-') c = '+';
            if (c == '_') c = '/';
        }
        if (translated.size() % 4 != 0) translated.append(4 - translated.size() % 4, '=');
        const auto std_decoded = base64::decode(translated);
        VRK_FUZZ_CHECK(url_decoded.has_value() == std_decoded.has_value());
        if (url_decoded) VRK_FUZZ_CHECK(*url_decoded == *std_decoded);
    }
    return 0;
}
