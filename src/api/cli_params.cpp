/*
 * Declares the command-line options in one table and turns the parsed values into a Cli. command()
 * gives each option an id, a kind and perhaps a default, the parser applies that table to the
 * arguments, and from_values reads the results back by id. The ids are plain strings, so the
 * compiler does not notice when the two sides differ; a new option needs an entry in both. Both
 * entry points, try_parse and parse, go through the same two steps and differ in how they end when
 * there is nothing to run.
 */
#include "api/cli_params.hpp"

#include "commons/defaults/defaults.hpp"
#include "commons/product.hpp"

#include <stdexcept>
#include <utility>

namespace vrk::api {

namespace {

using vrk::cli::Arg;
using vrk::cli::Kind;

// A '\0' short name or an empty long name means that the option has no such form. The default is
// written as command-line text even for numbers, such as "60" for a U64. Without one, the option
// may be absent after parsing and has to be read as an optional.
Arg opt(std::string id, std::string long_name, char short_name, Kind kind, std::string help,
        std::optional<std::string> default_text = std::nullopt) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.kind = kind;
    a.help = std::move(help);
    a.default_text = std::move(default_text);
    return a;
}

// Takes no default, so an option made here reads as empty when it is not given. The order of
// `values` matters, because enum_value turns the position of the chosen one into the enumerator.
Arg choice(std::string id, std::string long_name, std::vector<vrk::cli::PossibleValue> values, std::string help) {
    Arg a = opt(std::move(id), std::move(long_name), '\0', Kind::Enum, std::move(help));
    a.values = std::move(values);
    return a;
}

// A folder whose PKCS#11 libraries need not be root's; given only here, never
// by a page, the Distribution Service or a file.
Arg trusted_folder() {
    Arg a = opt("pkcs11_trusted_folders", "pkcs11.trusted-folder", '\0', Kind::Path,
                "Folder whose PKCS#11 libraries are loaded when owned by root or this user and writable by nobody "
                "else (elsewhere a library and every folder above it must be root's alone); may be given more than "
                "once");
    a.value_name = "DIR";
    // Goes with the all() call in from_values, which collects every folder given.
    a.repeatable = true;
    return a;
}

// Casts the position in the option's value list straight to E, so the list in command() and the
// enumerators must have the same order. For "env" the list is dev, acc, prod: "acc" has index 1
// and becomes the Environment with value 1. Reordering only one side would still compile and pick
// the wrong value.
template <class E>
std::optional<E> enum_value(const vrk::cli::Values& values, std::string_view id) {
    const auto c = values.get<vrk::cli::Choice>(id);
    if (!c) return std::nullopt;
    return static_cast<E>(c->index);
}

// For options that have a default and so always carry a value. A missing one is a mistake in the
// option table, not in what the user typed, hence the logic_error.
std::string text(const vrk::cli::Values& values, std::string_view id) {
    auto v = values.get<std::string>(id);
    if (!v) throw std::logic_error("option without default: " + std::string(id));
    return std::move(*v);
}

// For numeric options with a default: value() throws when there is none. Unsigned 64-bit values
// are read in their own type, the smaller ones as a signed 64-bit number that is then cast. The
// cast checks no range, 70000 would become 4464 in a uint16_t, so T must fit the Kind the option
// is declared with.
template <class T>
T number(const vrk::cli::Values& values, std::string_view id) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
        return values.get<std::uint64_t>(id).value();
    } else {
        return static_cast<T>(values.get<std::int64_t>(id).value());
    }
}

// How an option is read depends on its declaration: text() and number() for those with a default,
// get() for those that may be absent, flag() for switches. Taking a default out of command()
// without changing the read here makes text() or number() throw on every start that does not give
// the option.
Cli from_values(const vrk::cli::Values& v) {
    Cli c;
    c.log_filter = text(v, "log_filter");
    c.enable_curl = v.flag("enable_curl");
    c.disable_ds_log = v.flag("disable_ds_log");
    c.enable_jwt = v.flag("enable_jwt");
    // Stays empty when the option is not given; the prod that the help text names is not filled in
    // here.
    c.env = enum_value<Environment>(v, "env");
    c.reg_cycle = number<std::uint64_t>(v, "reg_cycle");
    c.dialogs_timeout = number<std::int32_t>(v, "dialogs_timeout");
    c.workers = number<std::uint16_t>(v, "workers");
    c.workers_reg = number<std::uint16_t>(v, "workers_reg");
    c.ds_cycle = number<std::uint16_t>(v, "ds_cycle");
    c.ds_server_address = v.get<std::string>("ds_server_address");
    c.ds_api_key = v.get<std::string>("ds_api_key");
    // Unlike the switches this has three states: not given, true and false. flag() would lose the
    // difference between the first and the last.
    c.ds_reg_flag = v.get<bool>("ds_reg_flag");
    // Still in kilobytes, as typed: the default arrives as 2000, not as a number of bytes.
    c.payload_size = number<std::uint64_t>(v, "payload_size");
    c.user_path = v.get<std::filesystem::path>("user_path");
    c.root_sandbox_path = v.get<std::filesystem::path>("root_sandbox_path");
    c.root_reg_path = v.get<std::filesystem::path>("root_reg_path");
    c.root_mock_file_path = v.get<std::string>("root_mock_file_path");
    c.root_launcher_path = v.get<std::filesystem::path>("root_launcher_path");
    c.launcher_bin_name = v.get<std::string>("launcher_bin_name");
    c.reg_server_bin_name = v.get<std::string>("reg_server_bin_name");
    c.grpc_server_bin_name = v.get<std::string>("grpc_server_bin_name");
    c.reg_server_address = text(v, "reg_server_address");
    c.api_server_address = text(v, "api_server_address");
    c.grpc_server_address = text(v, "grpc_server_address");
    c.ntlm_proxy_address = v.get<std::string>("ntlm_proxy_address");
    c.reg_port = text(v, "reg_port");
    // Optional, unlike reg_port above, because an absent port has a meaning of its own: a free one
    // is to be used. The same goes for grpc_port.
    c.api_port = v.get<std::string>("api_port");
    c.grpc_port = v.get<std::string>("grpc_port");
    c.dns = text(v, "dns");
    // Still the base64 text as given; it is not decoded here.
    c.cors = v.get<std::string>("cors");
    c.response_checksum = v.flag("response_checksum");
    c.enable_file_logger = v.flag("enable_file_logger");
    c.enable_console_logger = v.flag("enable_console_logger");
    c.enable_multi_instance_debug = v.flag("enable_multi_instance_debug");
    c.enable_optional_consent = v.flag("enable_optional_consent");
    c.enable_insecure = v.flag("enable_insecure");
    c.enable_http = v.flag("enable_http");
    c.enable_standalone = v.flag("enable_standalone");
    c.enable_debug = v.flag("enable_debug");
    c.es_type = enum_value<ExtStorageType>(v, "es_type");
    c.es_path = v.get<std::filesystem::path>("es_path");
    c.es_overwrite = v.flag("es_overwrite");
    c.es_format = enum_value<ExtStorageFormat>(v, "es_format");
    c.es_poll = number<std::uint64_t>(v, "es_poll");
    c.pkcs11_trusted_folders = v.all<std::filesystem::path>("pkcs11_trusted_folders");
    return c;
}

}  // namespace

// The results are spelled like the values the external.storage option accepts. The switch has no
// default label, so compilers can warn when a new enumerator is not handled; the empty text after
// it is reached only by a value outside the enumerators.
std::string_view to_string(ExtStorageType value) {
    switch (value) {
        case ExtStorageType::fs: return "fs";
        case ExtStorageType::vault: return "vault";
    }
    return "";
}

// Spelled like the values of external.storage.format, and built like the function above.
std::string_view to_string(ExtStorageFormat value) {
    switch (value) {
        case ExtStorageFormat::xml: return "xml";
        case ExtStorageFormat::json: return "json";
    }
    return "";
}

// Builds a new table on each call. The id that starts each entry is the key from_values uses,
// while the second text is the name the user types, so a long name can change without touching
// from_values but an id cannot.
vrk::cli::Command Cli::command() {
    vrk::cli::Command cmd;
    cmd.name = std::string(commons::kProductName) + " API";
    cmd.about = "An API for the " + std::string(commons::kProductName);
    cmd.version = "3.7.9";
    cmd.args = {
        opt("log_filter", "log", '\0', Kind::Text,
            "Logging filter: comma-separated target=level directives, e.g. vrk_api=info|warn|debug",
            "none,vrk_api=info"),
        opt("enable_curl", "enable.curl", '\0', Kind::Switch,
            "Sends Distribution Service calls through the libcurl transport (proxy authentication with NTLM or SSPI)"),
        opt("disable_ds_log", "disable.ds.logs", '\0', Kind::Switch,
            "Switches off the upload of log files to the Distribution Service"),
        opt("enable_jwt", "enable.jwt", '\0', Kind::Switch,
            "Every request must carry a bearer JWT issued by the configured Distribution Service (online mode only)"),
        choice("env", "env",
               {{"dev", "development"}, {"acc", "acceptance"}, {"prod", "production"}},
               "Environment of the installation, handed on to the registry and the launcher; not given, prod"),
        opt("reg_cycle", "reg.cycle", 't', Kind::U64, "Seconds between two registrations with the registry", "60"),
        opt("dialogs_timeout", "dialogs.timeout", '\0', Kind::I32,
            "Default time-out in seconds of the PIN, file and folder dialogs", "60"),
        opt("workers", "workers", '\0', Kind::U16, "Worker threads of the HTTP server", "2"),
        opt("workers_reg", "workers.reg", '\0', Kind::U16,
            "Worker threads of the registry when this instance starts it", "2"),
        opt("ds_cycle", "ds.cycle", '\0', Kind::U16,
            "Seconds between two synchronisations with the Distribution Service", "60"),
        opt("ds_server_address", "ds.server_address", '\0', Kind::Text,
            "Host name of the Distribution Service; given, the API runs in online mode, else in offline mode"),
        opt("ds_api_key", "ds.api.key", '\0', Kind::Text,
            "API key presented to the Distribution Service; not given, the packaged key"),
        opt("ds_reg_flag", "ds.reg", '\0', Kind::Boolean,
            "Uses the Distribution Service's central registry (online mode only; reg.server_address is still used)"),
        opt("payload_size", "payload.size", '\0', Kind::U64,
            "Largest accepted request body in kilobytes, at most 50000", "2000"),
        opt("user_path", "user.path", 'U', Kind::Path,
            "User folder for device keys, TLS key and certificate, logs and file-exchange mappings; not given, the "
            "current folder"),
        opt("root_sandbox_path", "root.sandbox.path", 'r', Kind::Path, "Folder that holds the card-access program"),
        opt("root_reg_path", "root.reg.path", 'w', Kind::Path, "Folder that holds the registry program"),
        opt("root_mock_file_path", "root.mock.file.path", 'm', Kind::Text,
            "File of recorded card answers; given, the card-access service runs in mock mode"),
        opt("root_launcher_path", "root.launcher.path", '\0', Kind::Path, "Folder that holds the launcher program"),
        opt("launcher_bin_name", "launcher.bin_name", '\0', Kind::Text, "File name of the launcher program"),
        opt("reg_server_bin_name", "reg.server_bin_name", 'C', Kind::Text, "File name of the registry program"),
        opt("grpc_server_bin_name", "grpc.server_bin_name", 'A', Kind::Text, "File name of the card-access program"),
        opt("reg_server_address", "reg.server_address", 'c', Kind::Text, "Host of the registry", "localhost"),
        opt("api_server_address", "api.server_address", 's', Kind::Text, "Host or address of this API server",
            "localhost"),
        opt("grpc_server_address", "grpc.server_address", 'a', Kind::Text,
            "Host or address of the card-access service", "localhost"),
        opt("ntlm_proxy_address", "ntlm.proxy_address", '\0', Kind::Text, "IP address of an NTLM proxy server"),
        opt("reg_port", "reg.port", 'x', Kind::Text, "Port of the registry", "51883"),
        opt("api_port", "api.port", 'p', Kind::Text, "Port of this API server; not given, a free port"),
        opt("grpc_port", "grpc.port", 'g', Kind::Text, "Port of the card-access service; not given, a free port"),
        opt("dns", "dns", '\0', Kind::Text, "DNS name of this API", vrk::defaults::operator_dns_name()),
        opt("cors", "cors", '\0', Kind::Text,
            "Allowed CORS origins: base64 of a comma-separated list of origins; in online mode the Distribution "
            "Service replaces the list"),
        opt("response_checksum", "response.checksum", '\0', Kind::Switch,
            "Responses carry the signature field of the answer envelope (always on)", "true"),
        opt("enable_file_logger", "", 'f', Kind::Switch,
            "Writes the log to daily files in the logs folder of the user folder"),
        opt("enable_console_logger", "", 'q', Kind::Switch, "Writes the log to the console instead of the files"),
        opt("enable_multi_instance_debug", "", 'y', Kind::Switch,
            "Allows several API instances for one user on one machine (not for production)"),
        opt("enable_optional_consent", "optional.consent", 'i', Kind::Switch,
            "Consent may be optional; handed on to the registry"),
        opt("enable_insecure", "insecure", 'k', Kind::Switch, "Insecure context: pages send PINs without encryption"),
        opt("enable_http", "http", '\0', Kind::Switch,
            "Serves plain HTTP instead of HTTPS, also for the registry it starts"),
        opt("enable_standalone", "standalone", 'z', Kind::Switch,
            "Runs without registry: no registration, no multi-host use"),
        opt("enable_debug", "debug", 'd', Kind::Switch,
            "Debug mode: routes reserved to it, such as POST /decrypt, become usable"),
        choice("es_type", "external.storage", {{"fs", "file-storage"}, {"vault", "secured vault"}},
               "Storage for the export of card data; not given, no export"),
        opt("es_path", "external.storage.path", '\0', Kind::Path, "Absolute output folder of the card-data export"),
        opt("es_overwrite", "external.storage.overwrite", '\0', Kind::Switch,
            "Each export overwrites the previous export file"),
        choice("es_format", "external.storage.format", {{"xml", ""}, {"json", ""}}, "File format of the export"),
        opt("es_poll", "external.storage.poll", '\0', Kind::U64, "Seconds between two polls for a newly inserted card",
            "5"),
        trusted_folder(),
    };
    return cmd;
}

// Leaves the decision to end the program to the caller: when the parser asks for an exit, that is
// returned in place of a Cli and from_values never runs.
std::variant<Cli, vrk::cli::Exit> Cli::try_parse(const std::vector<std::string>& args) {
    auto result = vrk::cli::parse(command(), args);
    if (auto* exit = std::get_if<vrk::cli::Exit>(&result)) return std::move(*exit);
    return from_values(std::get<vrk::cli::Values>(result));
}

// Has no exit result to return: parse_or_exit comes back only with usable values and otherwise
// ends the process itself. Code that has to survive a bad command line needs try_parse.
Cli Cli::parse(int argc, char** argv) {
    return from_values(vrk::cli::parse_or_exit(command(), argc, argv));
}

}  // namespace vrk::api
