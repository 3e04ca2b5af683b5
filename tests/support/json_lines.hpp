// Reading the JSON-lines journals that stand-in programs append to while a
// test reads them.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vrk::test {

// The complete lines of `file`, each parsed. A line is complete once its line
// break is written: a long last line can reach the file in parts, so one
// without it is left for a later read. No file: none.
inline std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line) && !in.eof())
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace vrk::test
