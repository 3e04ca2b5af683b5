/*
 * Declares the registry's command-line options as one table and turns the values the shared parser
 * reads from it into a Cli record. Control runs from parse, which builds the table and hands it to
 * the parser with the arguments, to from_values, which copies the result field by field. The two
 * sides are joined only by the id strings, so an option added, renamed or removed in the table
 * needs the same change in the reader. Defaults live in the table as text and go through the
 * parser like typed values.
 */
#include "registry/reg_cli.hpp"

#include <stdexcept>
#include <utility>

#include "commons/defaults/defaults.hpp"
#include "commons/product.hpp"
#include "core/base64.hpp"

namespace vrk::registry {

namespace {

using vrk::cli::Arg;
using vrk::cli::Kind;

// Builds one row of the table. Leaving out default_text gives an option without a default, which
// the reader must then take as a switch or an optional. The choices of an Enum option are not set
// here; the caller adds them afterwards.
Arg opt(std::string id, std::string long_name, char short_name, Kind kind, std::string help,
        std::optional<std::string> default_text = std::nullopt, std::string value_name = {}) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.kind = kind;
    a.help = std::move(help);
    a.default_text = std::move(default_text);
    a.value_name = std::move(value_name);
    return a;
}

// Reads an option that must have a value because its row carries a default. A missing value
// therefore means that the table and the reader disagree, not that the user typed something wrong,
// so it throws instead of returning a usage error.
std::string text(const vrk::cli::Values& values, std::string_view id) {
    auto v = values.get<std::string>(id);
    if (!v) throw std::logic_error("option without default: " + std::string(id));
    return std::move(*v);
}

// Fields read with get directly stay empty when the parser has no value for them, while those read
// through text throw.
Cli from_values(const vrk::cli::Values& v) {
    Cli c;
    c.log_filter = text(v, "log_filter");
    // The choice's index is cast straight to the enum, so the order of the choices listed in
    // command() has to match the numbering of Environment. Reordering either one would select
    // another environment without a compile error.
    if (const auto env = v.get<vrk::cli::Choice>("env")) c.env = static_cast<Environment>(env->index);
    c.enable_jwt = v.flag("enable_jwt");
    c.user_path = v.get<std::filesystem::path>("user_path");
    c.ds_server_address = v.get<std::string>("ds_server_address");
    c.reg_server_address = text(v, "reg_server_address");
    c.dns = text(v, "dns");
    c.cors = v.get<std::string>("cors");
    c.enable_http = v.flag("enable_http");
    // The port stays text, as its row is Kind::Text; nothing is converted here.
    c.reg_port = text(v, "reg_port");
    c.enable_file_logger = v.flag("enable_file_logger");
    c.enable_console_logger = v.flag("enable_console_logger");
    // value() throws if the option is absent, which the row's default of "3" prevents. The cast
    // checks no range itself and relies on the row being Kind::U16.
    c.workers = static_cast<std::uint16_t>(v.get<std::int64_t>("workers").value());
    c.enable_optional_consent = v.flag("enable_optional_consent");
    c.ds_reg_flag = v.flag("ds_reg_flag");
    c.response_checksum = v.flag("response_checksum");
    c.enable_debug = v.flag("enable_debug");
    return c;
}

}  // namespace

vrk::cli::Command Cli::command() {
    vrk::cli::Command cmd;
    cmd.name = "Registry API for the " + std::string(commons::kProductName);
    cmd.about = cmd.name;
    cmd.version = "3.7.9";
    // Built apart from the other rows because its choices must be filled in before it is moved
    // into the list.
    Arg env = opt("env", "env", '\0', Kind::Enum,
                  "The environment running under. The value is passed through form the VRK-API initiating the registry",
                  "prod", "ENV");
    env.values = {{"dev", "development"}, {"acc", "acceptance"}, {"prod", "production"}};
    // Used three times below: in the help text of dns, as that option's default, and in the
    // default of cors, where the name followed by ",localhost" is base64 encoded because that
    // option takes its list encoded.
    const std::string& dns = defaults::operator_dns_name();
    // Each id must equal the string from_values asks for; the compiler does not check this. The
    // rows for log_filter, reg_server_address, dns, reg_port and workers must keep their defaults,
    // or reading them throws.
    cmd.args = {
        opt("log_filter", "log", '\0', Kind::Text,
            "Log filter in the target=level directive syntax of the logging facility, e.g. vrk_api=info|warn|debug",
            "none,vrk_api=info", "LOG_FILTER"),
        std::move(env),
        opt("enable_jwt", "enable.jwt", '\0', Kind::Switch,
            "Enables the use of JWT validation middleware on the API server. No use cases can be performed without "
            "sending a valid JWT from the consumer request. The JWT must be issued by the configured DS"),
        opt("user_path", "user.path", 'U', Kind::Path, "Set the user folder for pem/cert and log files", ".",
            "USER_PATH"),
        opt("ds_server_address", "ds.server_address", '\0', Kind::Text,
            "Activated ONLINE mode using given Distribution Service Host. If not given, the VRK-API runs in OFFLINE "
            "mode",
            defaults::operator_ds_host(), "DS_SERVER_ADDRESS"),
        opt("reg_server_address", "reg.server_address", 's', Kind::Text, "Sets the Registry URI", "localhost",
            "REG_SERVER_ADDRESS"),
        opt("dns", "dns", '\0', Kind::Text,
            "Sets DNS for the VRK (recommended that the other server addresses are set on [" + dns + "])", dns,
            "DNS"),
        opt("cors", "cors", '\0', Kind::Text,
            "Provide a base64 encode, comma-separated list of cors origins to be provided on startup. When using a "
            "Distribution Service, the CORS is overwritten by the DS configuration",
            base64::encode(dns + ",localhost"), "CORS"),
        opt("enable_http", "http", '\0', Kind::Switch,
            "Runs the API and Registry (if enabled) in HTTP mode (no mTLS)"),
        opt("reg_port", "reg.port", 'p', Kind::Text, "Sets the Registry port (fixed per customer)", "51883",
            "REG_PORT"),
        opt("enable_file_logger", "", 'f', Kind::Switch, "Enables the use for the file logger"),
        opt("enable_console_logger", "", 'q', Kind::Switch,
            "Overrides file log and uses a console subscriber instead (the log viewer of the logging facility) to "
            "view the tracing logs in detail"),
        opt("workers", "workers", '\0', Kind::U16,
            "Amount of HTTP REGISTRY workers for multi-threading. Mostly the number of logical CPUs in a system, by "
            "default is set to 3",
            "3", "WORKERS"),
        opt("enable_optional_consent", "optional.consent", 'i', Kind::Switch,
            "Defines if the consent can be optional or not"),
        opt("ds_reg_flag", "ds.reg", '\0', Kind::Switch,
            "Enables the use of the Distribution service Registry (only in online mode) - ds.server_address MUST be "
            "provided - there is no default DS. Value of 'reg.server_address' is still needed and used to push "
            "agents for an implicit DS sync"),
        opt("response_checksum", "response.checksum", '\0', Kind::Switch,
            "Enabling this will add a `signature` field to the VRKResponse that should be validated by the Client "
            "using the " + std::string(commons::kProductName) +
                ". This field is the `data` block that has been base64 encoded and then created a md5 "
                "hash of that so that it can be signed with the private key of the device. The client can then verify "
                "the signature by decrypting the md5 hash and validate if its correct",
            "true"),
        opt("enable_debug", "debug", 'd', Kind::Switch,
            "Enables Debug mode (additional endpoints ex. '/decrypt' available)"),
    };
    return cmd;
}

std::variant<Cli, vrk::cli::Exit> Cli::parse(const std::vector<std::string>& args) {
    auto parsed = vrk::cli::parse(command(), args);
    // An Exit has to be handed back before the next line, since std::get throws when the variant
    // holds the other type.
    if (auto* exit = std::get_if<vrk::cli::Exit>(&parsed)) return std::move(*exit);
    return from_values(std::get<vrk::cli::Values>(parsed));
}

}  // namespace vrk::registry
