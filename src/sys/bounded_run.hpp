// A program run with a bound in time: started with a fixed argument list and
// no shell, in a session of its own, with only the variables and descriptors
// it is given; fed its input and read (up to a bound) until it ends or the
// deadline passes. Past the deadline its whole session is killed with SIGKILL
// and it is collected before the run returns, so nothing it started outlives
// the call and its pid never becomes another process's while we hold it.
//
// What a program writes may be a secret (a clipboard's text): the buffers it
// passes through are wiped, and the output of a run that did not end in time
// is wiped and dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::sys {

// The descriptor a program finds the descriptor it is handed on.
inline constexpr int kHandedDescriptor = 3;

struct BoundedRunSpec {
    std::filesystem::path program;       // run as it is, never looked up
    std::vector<std::string> args;       // after the program's own name
    std::vector<std::string> variables;  // "NAME=value": all the program's environment
    int handed = -1;                     // given as kHandedDescriptor when not -1; no other beyond 2
    std::optional<std::string_view> input;  // its standard input through a pipe; else /dev/null
    bool read_output = false;               // its standard output through a pipe; else /dev/null
    std::size_t most_output = 0;            // more output than this is not read
    std::chrono::steady_clock::time_point deadline;
};

enum class RunEnd {
    exited,       // it ended (by itself or a signal) before the deadline
    not_started,  // it could not be started
    out_of_time,  // the deadline passed: its session was killed and it was collected
};

struct BoundedRun {
    RunEnd end = RunEnd::not_started;
    int status = 0;      // the wait status when it exited
    std::string output;  // what it wrote, when read and it exited within most_output
    bool output_too_long = false;  // it wrote more than most_output: output is left empty

    // It exited with code 0.
    bool succeeded() const;
};

// The milliseconds from now to `deadline` as poll takes them: 0 once it
// has passed, at most a minute.
int milliseconds_left(std::chrono::steady_clock::time_point deadline);

// Runs the program as `spec` says. Its standard error is /dev/null; signals
// have their default dispositions and none is blocked. SIGPIPE from a program
// that stops reading its input is taken on the calling thread, never delivered.
BoundedRun run_bounded(const BoundedRunSpec& spec);

}  // namespace vrk::sys
