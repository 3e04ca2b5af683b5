// The paths of the built programs, the doubles and the checkout that a test
// program uses (VRK_REG_BIN, VRK_SOURCE_DIR, ...). The build writes them, one
// "NAME=path" a line, into "built_paths" beside the test programs
// (tests/CMakeLists.txt); each such macro stands for built_path("NAME"), the
// same text in every clone, so a clone in another folder compiles the tests
// from the compiler cache.
//
// The table is read on first use and kept. A test that forks takes the path
// before the fork: reading a file is not safe in the child of a threaded program.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace vrk::test {

namespace built_paths_detail {

// The table in `file`: "NAME=path" lines (a path may hold '=').
inline std::map<std::string, std::string> read_table(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read the table of built paths " + file.string());
    std::map<std::string, std::string> table;
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        table.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return table;
}

// The table beside this test program.
inline std::map<std::string, std::string> read_own_table() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find this test program (/proc/self/exe): " + ec.message());
    return read_table(exe.parent_path() / "built_paths");
}

}  // namespace built_paths_detail

// The path the build gave `name`; throws, naming it, when the table lacks it.
inline const std::string& built_path(const std::string& name) {
    static const std::map<std::string, std::string> table = built_paths_detail::read_own_table();
    const auto found = table.find(name);
    if (found == table.end() || found->second.empty())
        throw std::runtime_error("the table of built paths has no path for " + name);
    return found->second;
}

}  // namespace vrk::test
