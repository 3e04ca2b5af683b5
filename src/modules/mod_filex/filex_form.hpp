// The fields of the download's multipart form, read part by part from the
// multipart parser's events: which part is the file, the text parts' values.
// The file part's bytes are not kept here: the download writes them into its
// temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "http/multipart.hpp"

namespace vrk::modules::mod_filex {

// What the form said.
struct FormFields {
    std::optional<std::string> entity;
    std::optional<std::string> type;
    std::optional<std::string> file_name;  // the "fileName" part
    std::optional<std::string> rel_path;
    std::string name = "no_name";          // the file part's filename
    bool implicit_creation_type = true;
    bool notify_on_completion = false;
    std::uint64_t timeout = 60;
};

// Reads the parts into `fields`; a text part may hold at most `text_limit`
// bytes. A fault fails the request with the error given.
class FormReader {
public:
    enum class Part { none, file, text, skipped };

    FormReader(FormFields& fields, std::size_t text_limit) : fields_(fields), text_limit_(text_limit) {}

    // A part begins: the file part ("file", its filename UTF-8 and a name
    // once sanitised), a text part, or one that is skipped.
    Result<Part> begin(const http::multipart::PartHead& head);
    // The next bytes of the open part's content: kept for a text part.
    Result<void> data(std::string_view piece);
    // The open part ends: a text part's value (UTF-8) is set.
    Result<void> end();
    // The part open now.
    Part open() const { return open_; }

private:
    FormFields& fields_;
    std::size_t text_limit_;
    Part open_ = Part::none;
    std::string part_name_;
    std::string text_;
};

// The relPath text: trimmed, split at every ",", pieces kept as they are.
std::vector<std::string> split_rel_path(std::string_view text);

}  // namespace vrk::modules::mod_filex
