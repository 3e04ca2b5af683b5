// The command line of vrk-api: every setting of the API server comes from it.
#pragma once

#include "commons/environment.hpp"
#include "core/cli.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vrk::api {

using commons::Environment;
enum class ExtStorageType { fs, vault };
enum class ExtStorageFormat { xml, json };

// The value names as given on the command line: "dev", "fs", "xml", ...
using commons::to_string;
std::string_view to_string(ExtStorageType value);
std::string_view to_string(ExtStorageFormat value);

// One field per option, in the order of the help. Optional fields are empty
// when their option is not given; the others always hold a value.
struct Cli {
    std::string log_filter;
    bool enable_curl = false;
    bool disable_ds_log = false;
    bool enable_jwt = false;
    std::optional<Environment> env;
    std::uint64_t reg_cycle = 0;
    std::int32_t dialogs_timeout = 0;
    std::uint16_t workers = 0;
    std::uint16_t workers_reg = 0;
    std::uint16_t ds_cycle = 0;
    std::optional<std::string> ds_server_address;
    std::optional<std::string> ds_api_key;
    std::optional<bool> ds_reg_flag;
    std::uint64_t payload_size = 0;
    std::optional<std::filesystem::path> user_path;
    std::optional<std::filesystem::path> root_sandbox_path;
    std::optional<std::filesystem::path> root_reg_path;
    std::optional<std::string> root_mock_file_path;
    std::optional<std::filesystem::path> root_launcher_path;
    std::optional<std::string> launcher_bin_name;
    std::optional<std::string> reg_server_bin_name;
    std::optional<std::string> grpc_server_bin_name;
    std::string reg_server_address;
    std::string api_server_address;
    std::string grpc_server_address;
    std::optional<std::string> ntlm_proxy_address;
    std::string reg_port;
    std::optional<std::string> api_port;
    std::optional<std::string> grpc_port;
    std::string dns;
    std::optional<std::string> cors;
    bool response_checksum = true;
    bool enable_file_logger = false;
    bool enable_console_logger = false;
    bool enable_multi_instance_debug = false;
    bool enable_optional_consent = false;
    bool enable_insecure = false;
    bool enable_http = false;
    bool enable_standalone = false;
    bool enable_debug = false;
    std::optional<ExtStorageType> es_type;
    std::optional<std::filesystem::path> es_path;
    bool es_overwrite = false;
    std::optional<ExtStorageFormat> es_format;
    std::uint64_t es_poll = 0;
    std::vector<std::filesystem::path> pkcs11_trusted_folders;

    bool operator==(const Cli&) const = default;

    // The command: name, description, version and the option table.
    static vrk::cli::Command command();

    // Parses the process arguments (argv[0] is the program's path). On help,
    // version or a usage error it prints and ends the process (exit code 0 or 2).
    static Cli parse(int argc, char** argv);

    // The same without printing or exiting: the record, or how the run ends.
    static std::variant<Cli, vrk::cli::Exit> try_parse(const std::vector<std::string>& args);
};

}  // namespace vrk::api
