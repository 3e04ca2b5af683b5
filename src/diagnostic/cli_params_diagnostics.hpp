// The command line of vrk-diagnostics and its configuration file,
// "diag-config.yaml" (or the file -c/-f name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/cli.hpp"
#include "core/record.hpp"

namespace vrk::diagnostic {

struct Cli {
    std::string log_filter;
    std::filesystem::path config_path;
    std::string filename;
};

// The command: its options, with the current working folder `cwd` as the
// default of --config.path.
cli::Command diagnostics_command(const std::filesystem::path& cwd);
Cli cli_from(const cli::Values& values);

// What the checks look for. A file must give every member that is not
// optional; the built-in defaults stand only for a missing file.
struct YamlConfig {
    static constexpr std::string_view kTypeName = "YamlConfig";
    std::string proc_api;
    std::optional<std::string> proc_reg;
    std::optional<std::string> proc_sandbox;
    std::vector<std::string> dns;
    std::vector<std::string> cors;
    std::vector<std::uint16_t> reg_ports;
    std::optional<std::string> local_uri_protocol;
    std::optional<std::string> local_dns;
    std::uint16_t local_reg_port = 0;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("proc_api", &YamlConfig::proc_api),
                          field("proc_reg", &YamlConfig::proc_reg),
                          field("proc_sandbox", &YamlConfig::proc_sandbox),
                          field("dns", &YamlConfig::dns),
                          field("cors", &YamlConfig::cors),
                          field("reg_ports", &YamlConfig::reg_ports),
                          field("local_uri_protocol", &YamlConfig::local_uri_protocol),
                          field("local_dns", &YamlConfig::local_dns),
                          field("local_reg_port", &YamlConfig::local_reg_port)};
    }
    bool operator==(const YamlConfig&) const = default;
};

// The built-in defaults: the operator's DNS name (VRK_DNS), the host of its
// acceptance Distribution Service (VRK_DS_ACC_URL) and its DS host
// (VRK_DS_HOST).
YamlConfig default_config();

// Reads one YAML document into the record: a mapping whose keys name members
// (other keys ignored), no key twice, every required member present, each
// value of its member's type (plain scalars typed by the YAML 1.2 core
// schema, so `proc_api: 5` is no text), ports within 0..65535, null for an
// optional member meaning absent. Answers the record or why it is refused.
std::variant<YamlConfig, std::string> parse_config(std::string_view text);

// The file named by the command line: read when it can be opened ("Using
// diag-config.yaml"), else the defaults ("No diag-config.yaml found, using
// default config"). A file that cannot be parsed comes back as the reason.
std::variant<YamlConfig, std::string> load_config(const Cli& cli);

}  // namespace vrk::diagnostic
