/*
 * Turns the simulator's key=value arguments into Options, then combines these with environment
 * variables into absolute file paths. parse_command_line looks only at argv, while resolve_paths
 * reads the environment and the current folder, so its result depends on when it runs. No file is
 * opened or created here.
 */
#include "sim_options.hpp"

#include <charconv>
#include <cstdlib>
#include <map>

namespace vrk::sim {

std::string strip_wrapping(std::string_view text) {
    auto wrapping = [](char c) { return c == '"' || c == '\\'; };
    while (!text.empty() && wrapping(text.front())) text.remove_prefix(1);
    while (!text.empty() && wrapping(text.back())) text.remove_suffix(1);
    return std::string(text);
}

Options parse_command_line(int argc, const char* const* argv) {
    Options options;
    std::map<std::string, std::string, std::less<>> values;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        options.argv.emplace_back(arg);
        if (i == 0) continue;
        const auto eq = arg.find('=');
        if (eq == std::string_view::npos) continue;
        // try_emplace keeps an existing entry, which makes the first occurrence win. The split is
        // at the first '=', so a=b=c gives key a and value b=c.
        values.try_emplace(std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1)));
    }

    if (auto it = values.find("grpc.server_address"); it != values.end()) options.requested_address = it->second;
    if (auto it = values.find("grpc.port"); it != values.end()) {
        options.requested_port = it->second;
        const std::string& text = it->second;
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first non-digit, so the end test is what refuses "80x". The
        // range test must precede the cast, where 65536 would turn into 0.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535)
            throw UsageError("grpc.port is not a port number: \"" + text + "\"");
        options.port = static_cast<std::uint16_t>(value);
    }
    if (auto it = values.find("grpc.log.file.path"); it != values.end()) {
        const std::string folder = strip_wrapping(it->second);
        options.log_folder = folder.empty() ? "." : folder;
    }
    if (auto it = values.find("grpc.mock"); it != values.end()) options.mock = it->second == "true";
    if (auto it = values.find("grpc.mock.file.path"); it != values.end()) {
        const std::string file = strip_wrapping(it->second);
        if (!file.empty()) options.mock_file = file;
    }
    return options;
}

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

Paths resolve_paths(const Options& options) {
    Paths paths;
    const auto log_folder = std::filesystem::absolute(options.log_folder).lexically_normal();
    paths.record = std::filesystem::absolute(env_path("VRK_SIM_RECORD").value_or(log_folder / "sim-record.json"));
    paths.journal = std::filesystem::absolute(env_path("VRK_SIM_JOURNAL").value_or(log_folder / "sim-journal.jsonl"));
    if (auto scenario = env_path("VRK_SIM_SCENARIO")) {
        paths.scenario = std::filesystem::absolute(*scenario);
    } else if (options.mock_file) {
        paths.scenario = std::filesystem::absolute(*options.mock_file);
    }
    return paths;
}

}  // namespace vrk::sim
