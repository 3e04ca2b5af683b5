// The kernel's tables as files (procfs, sysfs), for the peer lookups where
// netlink cannot be asked.
//
//     const auto text = kernel_tables::read_small_file("/proc/net/route");
//     kernel_tables::each_row(*text, [&](const std::vector<std::string>& fields) { ... });
#pragma once

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::http::kernel_tables {

// A whole small file of procfs or sysfs; nothing when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

// The white-space separated fields of one line of a table.
std::vector<std::string> fields_of(const std::string& line);

// Hands the fields of each line of `text` after its first (the column
// names) to `each`.
template <class EachFn>
void each_row(const std::string& text, EachFn&& each) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) each(fields_of(line));
}

}  // namespace vrk::http::kernel_tables
