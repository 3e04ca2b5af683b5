// Finding a running process by the file name of its executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrk::sys {

struct ProcInfo {
    std::string name;  // the executable's file name
    std::uint32_t pid = 0;

    bool operator==(const ProcInfo&) const = default;
};

// The file name of a process's executable as this host reports it: the last
// component of /proc/<pid>/exe (without the " (deleted)" mark of a replaced
// file), or, when that link cannot be read (another user's process), of the
// first command-line word. Absent when neither can be read.
std::optional<std::string> process_name(std::uint32_t pid);

// A fresh look at the process table: the first process whose name equals
// `name` exactly (same bytes, case-sensitive, no extension added), or nothing.
// The calling process is looked at first, so a program that asks for its own
// name gets its own pid even when other copies of it run.
std::optional<ProcInfo> get_proc(std::string_view name);

}  // namespace vrk::sys
