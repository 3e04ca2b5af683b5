// Command line of the card-access simulator: the key=value arguments the card-access
// service is started with, plus the environment overrides of the simulator's own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::sim {

struct Options {
    std::vector<std::string> argv;      // as received, program name included
    std::string requested_address;      // grpc.server_address as given (never bound as such)
    std::string requested_port;         // grpc.port as given
    std::uint16_t port = 0;             // 0: any free port
    std::filesystem::path log_folder = ".";
    std::optional<std::filesystem::path> mock_file;
    bool mock = false;
};

// Thrown for an argument the simulator cannot work with (a port that is no port).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Removes the double quotes and backslashes a launcher may wrap around a path
// (e.g. \""/home/me"\" or "/tmp/mock.json"\).
std::string strip_wrapping(std::string_view text);

// Reads key=value arguments; unknown keys and arguments without '=' are accepted
// and ignored. The first occurrence of a key wins (the mock file is passed twice).
Options parse_command_line(int argc, const char* const* argv);

// Paths the simulator uses, after the environment is taken into account.
struct Paths {
    std::filesystem::path record;            // VRK_SIM_RECORD or <log folder>/sim-record.json
    std::filesystem::path journal;           // VRK_SIM_JOURNAL or <log folder>/sim-journal.jsonl
    std::optional<std::filesystem::path> scenario;  // VRK_SIM_SCENARIO or the mock file
};

// Relative paths are made absolute against the current working folder.
Paths resolve_paths(const Options& options);

}  // namespace vrk::sim
