/*
 * Gathers the download's form fields while the multipart body is still arriving. `begin` sorts a
 * part by its name, `data` collects the bytes of a text part, and `end` checks the finished text
 * and stores it, so the calls must come in that order for each part. The open part's kind, name
 * and text are carried between calls; bytes of file and skipped parts pass through `data` unkept.
 */
#include "modules/mod_filex/filex_form.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/unicode.hpp"
#include "modules/mod_filex/filex_transfer.hpp"

namespace vrk::modules::mod_filex {

namespace {

// Digits with an optional leading "+"; anything else gives 60.
std::uint64_t timeout_of(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    // The empty test is needed because `all_of` is true for no characters: "+15" gives 15, while
    // "", "+" and "-5" give 60.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 60;
    // Digits too large for 64 bits fail here and also give 60; "0" stays 0.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 60;
    return value;
}

void set_text(FormFields& form, std::string_view name, std::string value) {
    // A repeated part overwrites the earlier value. The two flags are true for exactly "true";
    // "True" or "1" gives false.
    if (name == "entity") form.entity = std::move(value);
    else if (name == "type") form.type = std::move(value);
    else if (name == "fileName") form.file_name = std::move(value);
    else if (name == "relPath") form.rel_path = std::move(value);
    else if (name == "timeout") form.timeout = timeout_of(value);
    else if (name == "implicitCreationType") form.implicit_creation_type = value == "true";
    else if (name == "notifyOnCompletion") form.notify_on_completion = value == "true";
}

// Must list the same names as `set_text`: one missing here is skipped, one missing there is read
// and then dropped.
bool is_text_part(std::string_view name) {
    return name == "entity" || name == "type" || name == "fileName" || name == "relPath" || name == "timeout" ||
           name == "implicitCreationType" || name == "notifyOnCompletion";
}

}  // namespace

Result<FormReader::Part> FormReader::begin(const http::multipart::PartHead& head) {
    if (!head.name) return VRKError::InvalidInput;
    part_name_ = std::string(unicode::trim(*head.name));
    if (part_name_ == "file") {
        std::string name = head.filename ? *head.filename : std::string("no_name");
        if (!unicode::is_valid_utf8(name)) return VRKError::InvalidInput;
        // Sanitising is only a test here; the name is stored as it was sent.
        if (sanitize_file_name(name).empty()) return VRKError::WriteAccessException;
        fields_.name = std::move(name);
        open_ = Part::file;
    } else if (is_text_part(part_name_)) {
        text_.clear();
        open_ = Part::text;
    } else {
        open_ = Part::skipped;
    }
    return open_;
}

Result<void> FormReader::data(std::string_view piece) {
    if (open_ == Part::text) {
        // Tested before appending, so the text never outgrows the limit: with a limit of 10 and 8
        // bytes held, a piece of 2 fits and one of 3 is refused.
        if (text_.size() + piece.size() > text_limit_) return VRKError::InvalidInput;
        text_.append(piece);
    }
    return {};
}

Result<void> FormReader::end() {
    if (open_ == Part::text) {
        // Checked on the whole text, since a multi-byte character may be split between two pieces.
        if (!unicode::is_valid_utf8(text_)) return VRKError::InvalidInput;
        set_text(fields_, part_name_, std::move(text_));
        text_ = std::string();
    }
    open_ = Part::none;
    return {};
}

std::vector<std::string> split_rel_path(std::string_view text) {
    text = unicode::trim(text);
    std::vector<std::string> pieces;
    for (;;) {
        // Empty pieces count: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
        const auto comma = text.find(',');
        pieces.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return pieces;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace vrk::modules::mod_filex
