/*
 * Reads kernel text files whole and splits table lines into fields, both through string streams.
 */
#include "http/kernel_tables.hpp"

#include <fstream>
#include <iterator>

namespace vrk::http::kernel_tables {

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Copied until end of file, since procfs reports size 0; an empty file gives an empty string,
    // not nothing.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::vector<std::string> fields_of(const std::string& line) {
    std::istringstream fields(line);
    // A run of blanks separates once, so a blank line gives no fields.
    return {std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
}

}  // namespace vrk::http::kernel_tables
