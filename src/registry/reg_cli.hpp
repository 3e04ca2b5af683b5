// The command line of vrk-reg: one table for the shared parser, read into
// `Cli`. Usage errors end with exit status 2, help and version with 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commons/environment.hpp"
#include "core/cli.hpp"

namespace vrk::registry {

using commons::Environment;
using commons::to_string;

struct Cli {
    std::string log_filter;
    std::optional<Environment> env;
    bool enable_jwt = false;
    std::optional<std::filesystem::path> user_path;
    std::optional<std::string> ds_server_address;
    std::string reg_server_address;
    std::string dns;
    std::optional<std::string> cors;
    bool enable_http = false;
    std::string reg_port;
    bool enable_file_logger = false;
    bool enable_console_logger = false;
    std::uint16_t workers = 3;
    bool enable_optional_consent = false;
    bool ds_reg_flag = false;
    bool response_checksum = true;
    bool enable_debug = false;

    // The option table: 17 options in their help order.
    static vrk::cli::Command command();
    // The parsed record, or the parser's end (help, version, usage error).
    static std::variant<Cli, vrk::cli::Exit> parse(const std::vector<std::string>& args);
};

}  // namespace vrk::registry
