// The page-path pieces and the received-file name sanitiser: split_relative
// (one piece, and a list of pieces split at byte 0xFF), is_plain_name,
// shows_hidden and sanitize_file_name, all on the whole input.
//
// Properties:
// - a piece splits exactly when every component between '/' and '\\' is
//   non-empty, not hidden (so never "." or ".."), and holds no ':' or NUL;
//   then the components are those, in order; a list splits into its pieces'
//   components, or not at all;
// - shows_hidden says whether a component is hidden; a split piece shows none;
// - a plain name is never "." or ".." and holds no control byte; not hidden,
//   it is a piece of one component, itself;
// - a sanitised name is one component: never "." or "..", no '/', '\\', NUL,
//   control byte or other character Windows forbids, at most 255 bytes, made
//   of the name's bytes in order; UTF-8 in gives UTF-8 out without U+0080 to
//   U+009F; a name not cut ends in neither '.' nor ' '; not empty and not
//   hidden, it is a piece split_relative keeps whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/page_path.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "modules/mod_filex/filex_received.hpp"

namespace {

using namespace vrk::core::page_path;
using Components = std::vector<std::string>;

Components split_at(std::string_view text, std::string_view separators) {
    Components out;
    for (;;) {
        const auto at = text.find_first_of(separators);
        out.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

void check_split(std::string_view piece) {
    const Components components = split_at(piece, "/\\");
    bool sound = true;
    bool hidden = false;
    for (const auto& c : components) {
        hidden = hidden || (!c.empty() && c.front() == '.');
        sound = sound && !c.empty() && c.front() != '.' && c.find_first_of(std::string_view(":\0", 2)) == std::string::npos;
    }
    const auto split = split_relative(piece);
    VRK_FUZZ_CHECK(split.has_value() == sound);
    VRK_FUZZ_CHECK(shows_hidden(piece) == hidden);
    if (!split) return;
    VRK_FUZZ_CHECK(*split == components);
    for (const auto& c : *split) {
        VRK_FUZZ_CHECK(!c.empty() && c != "." && c != "..");
        VRK_FUZZ_CHECK(c.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos);
    }
}

void check_list(std::string_view text) {
    const Components pieces = split_at(text, "\xff");
    std::optional<Components> expected = Components{};
    for (const auto& piece : pieces) {
        const auto split = split_relative(piece);
        if (!split) {
            expected.reset();
            break;
        }
        expected->insert(expected->end(), split->begin(), split->end());
    }
    VRK_FUZZ_CHECK(split_relative(std::span<const std::string>(pieces)) == expected);
}

void check_plain(std::string_view name) {
    if (!is_plain_name(name)) return;
    VRK_FUZZ_CHECK(name != "." && name != "..");
    for (unsigned char c : name) VRK_FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    if (!is_hidden(name)) VRK_FUZZ_CHECK(split_relative(name) == Components{std::string(name)});
}

bool is_subsequence(std::string_view part, std::string_view whole) {
    std::size_t at = 0;
    for (char c : whole) {
        if (at < part.size() && part[at] == c) ++at;
    }
    return at == part.size();
}

void check_sanitized(std::string_view name) {
    const std::string out = vrk::modules::mod_filex::sanitize_file_name(name);
    VRK_FUZZ_CHECK(out != "." && out != "..");
    VRK_FUZZ_CHECK(out.size() <= 255);
    VRK_FUZZ_CHECK(out.find_first_of(std::string_view("/\\?<>:*|\"\0", 10)) == std::string::npos);
    for (unsigned char c : out) VRK_FUZZ_CHECK(c >= 0x20);
    VRK_FUZZ_CHECK(is_subsequence(out, name));
    if (vrk::unicode::is_valid_utf8(name)) {
        VRK_FUZZ_CHECK(vrk::unicode::is_valid_utf8(out));
        for (std::size_t i = 0; i + 1 < out.size(); ++i) {
            const auto lead = static_cast<unsigned char>(out[i]);
            const auto next = static_cast<unsigned char>(out[i + 1]);
            VRK_FUZZ_CHECK(!(lead == 0xC2 && next >= 0x80 && next <= 0x9F));
        }
    }
    if (name.size() <= 255 && !out.empty()) VRK_FUZZ_CHECK(out.back() != '.' && out.back() != ' ');
    if (!out.empty() && !is_hidden(out)) VRK_FUZZ_CHECK(split_relative(out) == Components{out});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vrk::fuzz::as_text(data, size);
    check_split(text);
    check_list(text);
    check_plain(text);
    check_sanitized(text);
    return 0;
}
