/*
 * Turns the command line and a YAML file into the configuration record. The text is first split
 * into YAML documents, then the one mapping is walked entry by entry: each key is matched against
 * the record's field list and its value is read by the member's C++ type. Scalars are typed here
 * from their tag and spelling, so a quoted value is a text whatever it spells. The first refusal
 * travels up as a reason naming the place, and the caller receives either a complete record or
 * that reason, not a partly filled one.
 */
#include "diagnostic/cli_params_diagnostics.hpp"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "commons/defaults/defaults.hpp"
#include "commons/product.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/url.hpp"

namespace vrk::diagnostic {

namespace {

constexpr std::string_view kTarget = "vrk_diagnostics";

// ---------------------------------------------------------------------------
// Scalars typed by the YAML 1.2 core schema

bool is_plain(const YAML::Node& node) { return node.Tag() == "?"; }

// The empty text counts too, which covers a key written with nothing after it.
bool core_null(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool core_bool(const std::string& s) {
    return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool core_number(const std::string& s) {
    static const std::regex kNumber(
        R"([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
    return std::regex_match(s, kNumber);
}

// Null in the core schema: an empty value, "~" or "null" written plain.
bool is_null(const YAML::Node& node) {
    // The tag test keeps a quoted "null" or "~" a text; only the plain spelling means null.
    return node.IsNull() || (node.IsScalar() && is_plain(node) && core_null(node.Scalar()));
}

// The name a value is reported under: "reg_ports[1]".
struct Place {
    std::string_view key;
    // Absent when the value belongs to the key itself; counted from zero inside a list.
    std::optional<std::size_t> index;
    std::string text() const { return index ? fmt::format("{}[{}]", key, *index) : std::string(key); }
};

// Names a node's kind for error texts, and read_text also relies on the exact answer "a text". The
// order matters: null is settled first, and quoted scalars leave before the boolean and number
// tests, so "5" in quotes is a text and a plain 5 is a number.
std::string what_it_is(const YAML::Node& node) {
    if (is_null(node)) return "null";
    if (node.IsSequence()) return "a sequence";
    if (node.IsMap()) return "a mapping";
    if (!is_plain(node)) return "a text";
    const auto& s = node.Scalar();
    if (core_bool(s)) return "a boolean";
    if (core_number(s)) return "a number";
    return "a text";
}

// Why a value was refused.
struct Refusal {
    std::string reason;
};

// Index 0 holds the value and index 1 the refusal. Callers test the index, so the order of the
// alternatives must stay.
template <class T>
using Read = std::variant<T, Refusal>;

Refusal wrong_type(const Place& place, const YAML::Node& node, std::string_view expected) {
    return {fmt::format("`{}`: invalid type: {}, expected {}", place.text(), what_it_is(node), expected)};
}

// A text: any quoted scalar, or a plain one that the core schema does not
// read as null, boolean or number.
Read<std::string> read_text(const YAML::Node& node, const Place& place) {
    if (node.IsScalar() && (!is_plain(node) || what_it_is(node) == "a text")) return node.Scalar();
    return wrong_type(place, node, "a text");
}

// A port number: a plain decimal, octal ("0o") or hexadecimal ("0x") integer in 0..65535.
Read<std::uint16_t> read_port(const YAML::Node& node, const Place& place) {
    if (!node.IsScalar() || !is_plain(node)) return wrong_type(place, node, "a port number");
    std::string s = node.Scalar();
    // Narrower than the number pattern above: 1.0 and 1e3 are numbers but are refused here as the
    // wrong type, before any conversion.
    static const std::regex kInteger(R"([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)");
    if (!std::regex_match(s, kInteger)) return wrong_type(place, node, "a port number");
    bool negative = false;
    int base = 10;
    // The view points into s, which therefore has to outlive the conversion. The pattern has
    // guaranteed at least one character, so front() is valid.
    std::string_view digits = s;
    // from_chars takes neither a base prefix nor a plus sign, so both are cut off first. For
    // example 0o17 leaves "17" in base 8, which is 15, and 0x1F leaves "1F" in base 16, which is
    // 31. A bare leading zero does not mean octal: 010 is ten.
    if (digits.starts_with("0o")) {
        base = 8, digits.remove_prefix(2);
    } else if (digits.starts_with("0x")) {
        base = 16, digits.remove_prefix(2);
    } else if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // On overflow from_chars leaves value at its initial 0, so a zero counts only when the
    // conversion reported no error.
    const bool zero = ec == std::errc{} && value == 0;
    // The sign was stripped, so it is judged here: -0 passes as 0 and -1 is refused. 65535 passes
    // and 65536 does not, and a digit string too long for the integer type is caught through ec.
    if (ec != std::errc{} || end != digits.data() + digits.size() || (negative && !zero) || value > 65535) {
        return Refusal{fmt::format("`{}`: invalid value: {}, expected a port number (0 to 65535)", place.text(), s)};
    }
    return static_cast<std::uint16_t>(value);
}

// Reads a sequence through the given element reader and stops at the first element refused, whose
// place carries its index. An empty sequence gives an empty list.
template <class T>
Read<std::vector<T>> read_list(const YAML::Node& node, std::string_view key, auto read_element) {
    if (!node.IsSequence()) return wrong_type({key, {}}, node, "a sequence");
    std::vector<T> list;
    for (std::size_t i = 0; i < node.size(); ++i) {
        auto element = read_element(node[i], Place{key, i});
        if (element.index() == 1) return std::get<1>(std::move(element));
        list.push_back(std::get<0>(std::move(element)));
    }
    return list;
}

// Reads one member's value by the member's type into `config`.
template <class Member>
std::optional<std::string> read_member(const YAML::Node& value, std::string_view key, Member& target) {
    const Place place{key, {}};
    if constexpr (std::is_same_v<Member, std::string>) {
        auto text = read_text(value, place);
        if (text.index() == 1) return std::get<1>(std::move(text)).reason;
        target = std::get<0>(std::move(text));
    } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
        // Success, not failure: the return value is a reason, so nullopt means nothing went wrong.
        if (is_null(value)) return std::nullopt;  // stays absent
        auto text = read_text(value, place);
        if (text.index() == 1) return std::get<1>(std::move(text)).reason;
        target = std::get<0>(std::move(text));
    } else if constexpr (std::is_same_v<Member, std::uint16_t>) {
        auto port = read_port(value, place);
        if (port.index() == 1) return std::get<1>(std::move(port)).reason;
        target = std::get<0>(port);
    } else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
        auto list = read_list<std::string>(value, key, read_text);
        if (list.index() == 1) return std::get<1>(std::move(list)).reason;
        target = std::get<0>(std::move(list));
    } else {
        // A member of a new type stops the build here until it gets a branch of its own.
        static_assert(std::is_same_v<Member, std::vector<std::uint16_t>>);
        auto list = read_list<std::uint16_t>(value, key, read_port);
        if (list.index() == 1) return std::get<1>(std::move(list)).reason;
        target = std::get<0>(std::move(list));
    }
    return std::nullopt;
}

// Works in two passes: the entries present are read in file order, then the record's fields are
// checked for ones never seen. Answers the reason for a refusal or nullopt, and on a refusal
// config may already be partly filled, so the caller has to discard it.
std::optional<std::string> read_mapping(const YAML::Node& root, YamlConfig& config) {
    if (!root.IsMap()) return fmt::format("invalid type: {}, expected a mapping", what_it_is(root));
    std::set<std::string, std::less<>> seen;
    std::optional<std::string> failure;
    for (const auto& entry : root) {
        const YAML::Node& key = entry.first;
        if (!key.IsScalar()) continue;  // no member has such a key
        const std::string& name = key.Scalar();
        // The visitor returns true to go on to the next field and false to stop. A key that
        // matches no field runs through them all and leaves failure unset, which is how unknown
        // keys are ignored.
        record::for_each_field<YamlConfig>([&](const auto& f) {
            if (f.key != name) return true;
            // The name is recorded before its value is read, so an optional member given as null
            // still counts as seen and a second mention is a duplicate.
            if (!seen.insert(name).second) {
                failure = fmt::format("duplicate key `{}`", name);
            } else {
                failure = read_member(entry.second, f.key, config.*(f.member));
            }
            return false;
        });
        if (failure) return failure;
    }
    record::for_each_field<YamlConfig>([&](const auto& f) {
        using Member = typename std::remove_cvref_t<decltype(f)>::member_type;
        // Optional members may be missing; of the others, the first one missing in field order is
        // reported.
        if (!record::is_optional_v<Member> && !seen.contains(f.key)) {
            failure = fmt::format("missing field `{}`", f.key);
            return false;
        }
        return true;
    });
    return failure;
}

// Falls back to the text as given when it does not parse as a URL, for example a bare host name
// without a scheme.
std::string host_of(const std::string& url) {
    const auto parsed = url::parse(url);
    return parsed.url ? parsed.url->host : url;
}

}  // namespace

cli::Command diagnostics_command(const std::filesystem::path& cwd) {
    cli::Command command;
    command.name = std::string(commons::kProductName) + " API Debugger";
    command.about = "An API for the " + std::string(commons::kProductName);
    command.version = "3.7.9";
    // The ids are the keys by which cli_from looks the values up, so a renamed id must change in
    // both places.
    command.args = {
        cli::Arg{.id = "log_filter",
                 .long_name = "log",
                 .kind = cli::Kind::Text,
                 .help = "The log filter, written in the target=level directive syntax of the logging facility, "
                         "for example vrk_api=info|warn|debug",
                 .default_text = "none,vrk_api=debug",
                 .values = {},
                 .value_name = "LOG_FILTER"},
        cli::Arg{.id = "config_path",
                 .long_name = "config.path",
                 .short_name = 'c',
                 .kind = cli::Kind::Path,
                 .help = "Set the folder where the diag-config.yaml can be found",
                 .default_text = cwd.string(),
                 .values = {},
                 .value_name = "CONFIG_PATH"},
        cli::Arg{.id = "filename",
                 .long_name = "file",
                 .short_name = 'f',
                 .kind = cli::Kind::Text,
                 .help = "Set the config filename",
                 .default_text = "diag-config.yaml",
                 .values = {},
                 .value_name = "FILENAME"},
    };
    return command;
}

Cli cli_from(const cli::Values& values) {
    return Cli{values.get<std::string>("log_filter").value_or(""),
               values.get<std::filesystem::path>("config_path").value_or("."),
               values.get<std::string>("filename").value_or("")};
}

YamlConfig default_config() {
    YamlConfig config;
    config.proc_api = "vrk-api";
    config.proc_reg = "vrk-reg";
    config.proc_sandbox = "vrk-sandbox-service";
    // Only the middle entry is configured as a URL and has to be cut down to its host.
    config.dns = {defaults::operator_dns_name(), host_of(defaults::acceptance_ds_url()), defaults::operator_ds_host()};
    // One empty entry, which is not the same as an empty list.
    config.cors = {""};
    config.reg_ports = {51883, 51983};
    config.local_uri_protocol = "https";
    config.local_dns = defaults::operator_dns_name();
    config.local_reg_port = 51883;
    return config;
}

std::variant<YamlConfig, std::string> parse_config(std::string_view text) {
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& e) {
        return std::variant<YamlConfig, std::string>(std::in_place_index<1>, e.what());
    }
    // A text with no document or with several is refused, so nothing after a document separator is
    // silently dropped.
    if (documents.size() != 1) {
        return std::variant<YamlConfig, std::string>(
            std::in_place_index<1>, fmt::format("expected one YAML document, found {}", documents.size()));
    }
    YamlConfig config;
    // Access to nodes can throw as well as parsing, so the walk has its own guard.
    try {
        if (auto failure = read_mapping(documents.front(), config)) {
            return std::variant<YamlConfig, std::string>(std::in_place_index<1>, std::move(*failure));
        }
    } catch (const YAML::Exception& e) {
        return std::variant<YamlConfig, std::string>(std::in_place_index<1>, e.what());
    }
    return config;
}

std::variant<YamlConfig, std::string> load_config(const Cli& cli) {
    const auto path = cli.config_path / cli.filename;
    const auto text = core::read_file(path);
    if (!text) {
        log::event_at(vrk::SourceLocation::current(), kTarget, log::Level::Warn,
                      "No diag-config.yaml found, using default config");
        return default_config();
    }
    log::event_at(vrk::SourceLocation::current(), kTarget, log::Level::Info, "Using diag-config.yaml");
    return parse_config(*text);
}

}  // namespace vrk::diagnostic
