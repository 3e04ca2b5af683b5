/*
 * Brings the registry up step by step and then serves until the server stops. program_entry wraps
 * run, which reads the command line, starts the log, fills the process-wide settings, loads keys
 * and certificates and packs the results into one constant AppData. app_factory then builds
 * applications that share this data, the registry state and the consent key. The order counts: the
 * log needs the filter and the user folder from the command line, and the settings must be in
 * place before the server runs. Failing to load the TLS files or the consent key ends start-up
 * through fail; a missing device key or DS key is just logged.
 */
#include "registry/reg.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commons/defaults/defaults.hpp"
#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "http/jwt_layer.hpp"
#include "http/layered_application.hpp"
#include "http/server.hpp"
#include "registry/reg_cli.hpp"
#include "registry/reg_impl.hpp"
#include "registry/reg_listen.hpp"
#include "security/device_keys.hpp"
#include "security/jwt.hpp"
#include "core/descriptors.hpp"
#include "sys/root_routes.hpp"

namespace vrk::registry {

namespace {

namespace fs = std::filesystem;
namespace settings = commons::utils;

// This build's operating-system name.
constexpr std::string_view kOsName = "linux";

constexpr std::string_view kJwtBypass[] = {"/v3/agents/ping", "/v3/agents", "/device-key", "/info", "/alive"};

void info(const std::string& message) { log::event(kRegMainTarget, log::Level::Info, message); }
void warn(const std::string& message) { log::event(kRegMainTarget, log::Level::Warn, message); }

// Flushed at once, so the line shows up in order even when standard output is a pipe or a file,
// where it would otherwise stay buffered.
void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Ends start-up: the message on standard error, the log flushed.
[[noreturn]] void fail(const std::string& message, int status = 1) {
    if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stdout);
    // std::exit does not unwind the stack, so control does not come back to program_entry and its
    // own log::shutdown; the log has to be flushed here.
    log::shutdown();
    std::exit(status);
}

// Adapter between the token check and the HTTP layer: just the subject and issuer go on, and an
// empty result stands for a token that did not pass.
std::optional<http::JwtClaims> validate_bearer(std::string_view token) {
    auto claims = security::validate_and_parse_jwt(token);
    if (!claims) return std::nullopt;
    return http::JwtClaims{claims->sub, claims->iss};
}

class RegApplication final : public http::LayeredApplication {
public:
    explicit RegApplication(const RegAppConfig& config)
        : LayeredApplication({.https = config.https,
                              .jwt_enabled = config.jwt_enabled,
                              .cors = {.https = config.https,
                                       .origin_allowed = &settings::check_cors_origin,
                                       .method_served = {},
                                       .every_options_is_preflight = true,
                                       .lists_served_methods_only = true},
                              .validate = validate_bearer,
                              .jwt_bypass = reg_jwt_bypass()}) {
        // The predicate holds its own copy of the shared pointer, so the data lives as long as the
        // routes that ask it for the client marker.
        auto v3 = router().scope("/v3", [data = config.data](const http::Request& request) {
            return gen_api::has_client_marker(request, data->client_marker);
        });
        gen_api::mount(sys::kRegSystemModule, router(), v3, config.data);
        mount_registry_routes(v3, config.data, config.state,
                              std::make_shared<const FlowSettings>(FlowSettings{
                                  instance_calls(config.https, config.data->user_folder), config.consent_key}));
    }
};

std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    std::string content = text.str();
    if (!unicode::is_valid_utf8(content)) return std::nullopt;
    return content;
}

// Steps 1 and 2: the banner (before anything else), then the command line.
Cli announce_and_parse(int argc, char** argv) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) fail("The current folder cannot be determined");
    print("Started Registry in folder: " + log::quoted(cwd.string()));
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    auto parsed = Cli::parse(args);
    if (auto* exit = std::get_if<vrk::cli::Exit>(&parsed)) {
        // Written by length and not as a format, so percent signs in the text come out unchanged.
        // Logging starts later, so this exit has no log to flush.
        std::fwrite(exit->stdout_text.data(), 1, exit->stdout_text.size(), stdout);
        std::fwrite(exit->stderr_text.data(), 1, exit->stderr_text.size(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        std::exit(exit->code);
    }
    return std::get<Cli>(std::move(parsed));
}

// Step 4 and 5: which logger, the filter for this process, the logger itself.
void start_logging(const Cli& cli, const fs::path& user_folder) {
    print(cli.enable_file_logger ? "Registry log file activated" : "Registry log file NOT activated");
    ::setenv("VRK_LOG", cli.log_filter.c_str(), 1);
    // The filter is in place before the logger, so it applies from the first line on. The setenv
    // above has to stay ahead of the server's worker threads, because changing the environment can
    // race with a thread that reads it.
    log::set_filter(cli.log_filter);
    try {
        if (cli.enable_file_logger) {
            log::init_daily_file(user_folder / "logs", "vrk-reg");
        } else {
            log::init_stdout();
        }
    } catch (const std::exception&) {
        fail(cli.enable_file_logger ? "failed to create appender" : "Unable to install global subscriber");
    }
}

// Steps 7 to 10: signing, environment, JWT, the DS central registry.
void apply_settings(const Cli& cli, bool jwt_enabled) {
    if (cli.response_checksum) {
        info("Response checksum is enabled");
        settings::set_response_checksum(true);
    }
    std::string environment(to_string(cli.env.value_or(Environment::prod)));
    // The cast to unsigned char is required: std::toupper is undefined for negative values other
    // than EOF.
    for (char& c : environment) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    info("--> Setting environment: " + environment);
    if (jwt_enabled) warn("=== JWT validation activated ===");
    settings::set_jwt_enabled(jwt_enabled);
    if (cli.ds_reg_flag) {
        settings::set_ds_central_reg_enabled(true);
        print("==> [REG] DS central Registry URI: " + log::quoted(cli.ds_server_address.value_or("")) + " - [" +
              (settings::get_ds_central_reg_enabled() ? "true" : "false") + "]");
    } else {
        print("==> [REG] DS central Registry disabled");
    }
}

// The key and certificate paths name the same two files that load_tls reads, so a renamed file
// must change in both places. central_registry follows the command-line flag and not whether a
// server address was given.
commons::DsSettings build_ds_settings(const Cli& cli, const fs::path& user_folder) {
    commons::DsSettings ds;
    ds.api_key.clear();
    ds.cycle = 0;
    ds.root_url = "https://" + cli.ds_server_address.value_or("");
    ds.api_url = ds.root_url + "/v3_5";
    ds.user_folder = user_folder;
    ds.tls_key_path = user_folder / "vrk.pem";
    ds.tls_cert_path = user_folder / "vrk.cer";
    ds.central_registry = cli.ds_reg_flag;
    ds.use_curl = false;
    ds.logs_allowed = false;
    return ds;
}

// Step 17: both files are needed, in HTTP mode too.
std::shared_ptr<http::TlsContext> load_tls(const fs::path& user_folder) {
    std::shared_ptr<http::TlsContext> tls;
    try {
        tls = std::make_shared<http::TlsContext>();
    } catch (const std::exception& e) {
        fail(std::string("The TLS configuration cannot be created: ") + e.what());
    }
    if (auto why = tls->load_private_key(user_folder / "vrk.pem"))
        fail("PEM file <vrk.pem> not found, is needed to start the Registry. " + *why);
    if (auto why = tls->load_certificate_chain(user_folder / "vrk.cer"))
        fail("CER file <vrk.cer> not found, is needed to start the Registry. " + *why);
    return tls;
}

// The key of the consents this registry issues: kept in the user folder.
std::shared_ptr<const ConsentKey> consent_key(const fs::path& user_folder) {
    auto key = load_consent_key(user_folder);
    if (!key) fail("The consent key <consent.key> is needed to start the Registry: " + key.error());
    return std::make_shared<const ConsentKey>(std::move(key).value());
}

// Step 19: VRK_REG_URL, when set and valid text, replaces the address.
std::string listen_url(const std::string& address) {
    const char* url = std::getenv("VRK_REG_URL");
    std::string chosen = address;
    if (url != nullptr && unicode::is_valid_utf8(url)) chosen = url;
    log::event(kRegMainTarget, log::Level::Debug, "=> REG-SERVER URL: " + log::quoted(chosen));
    return chosen;
}

// Step 20: the origins of the command line.
void load_cors(const std::string& cors_text) {
    print("Received from api - cors: " + log::quoted(cors_text));
    const auto origins = settings::cors_decode(cors_text);
    // The list is decoded as a whole before the first origin is stored, so bad text ends start-up
    // with nothing added.
    if (!origins) fail("The CORS list is not base64 of UTF-8 text");
    for (const auto& origin : *origins) settings::insert_into_cors_set(origin);
}

// The device keys that sign the answers, made when missing, so that the
// first answer is signed as every later one. Without them the registry
// serves on, its answers unsigned.
void load_device_keys(const fs::path& user_folder) {
    if (!security::init_device_keys(user_folder)) {
        log::event(kRegMainTarget, log::Level::Error, "Device keys could not be created in the user folder");
    }
}

// Step 21: the DS public key, optional.
void load_ds_pub_key(const fs::path& user_folder) {
    const fs::path path = user_folder / "vrkds.pub";
    if (auto key = read_text_file(path)) {
        settings::set_ds_pub_key(std::move(*key));
    } else {
        log::event(kRegMainTarget, log::Level::Error, "Could not find DS public key in path " + path.string());
    }
}

// The port of a listen URL that is in use: who holds it, on the error output
// and in the log, so an operator finds the process to end.
void report_port_holders(const std::string& listen) {
    // The last colon is taken because a scheme or an IPv6 host brings colons of its own.
    const auto colon = listen.rfind(':');
    unsigned port = 0;
    if (colon == std::string::npos) return;
    const auto [end, ec] = std::from_chars(listen.data() + colon + 1, listen.data() + listen.size(), port);
    // The number must reach the end of the text: "host:9000" gives 9000, while "host:9000/x" stops
    // at the slash and reports nothing. 70000 fits an unsigned but is no port, and is dropped here
    // before the cast to 16 bits would turn it into 4464.
    if (ec != std::errc() || end != listen.data() + listen.size() || port == 0 || port > 65535) return;
    const std::string line = "The port " + std::to_string(port) + " is held by " +
                             describe(port_holders(static_cast<std::uint16_t>(port)));
    std::fprintf(stderr, "%s\n", line.c_str());
    log::event(kRegMainTarget, log::Level::Error, line);
}

int run(int argc, char** argv) {
    const Cli cli = announce_and_parse(argc, argv);
    std::error_code ec;
    const fs::path user_folder = fs::absolute(cli.user_path.value_or("."), ec);
    if (ec) fail("The user folder cannot be resolved");
    const std::string address = cli.reg_server_address + ":" + cli.reg_port;

    start_logging(cli, user_folder);
    const std::string cors_text = cli.cors.value_or("");
    // The bearer check is on only when the flag and a DS server address are both given.
    const bool jwt_enabled = cli.enable_jwt && cli.ds_server_address.has_value();
    apply_settings(cli, jwt_enabled);

    // With the error-code overload a failed lookup counts as an absent marker instead of throwing,
    // and AppData then gets true from !marker_present.
    const bool marker_present = fs::exists(user_folder / "nofilex.vrk", ec);
    info("Registry started on " + log::quoted(address) + ", on OS: " + log::quoted(kOsName));
    if (cli.enable_debug) warn("=== DEBUG MODE ===");
    if (cli.enable_http) warn("=== HTTP (no mTLS for REGISTRY) ===");

    const commons::DsSettings ds = build_ds_settings(cli, user_folder);
    const auto tls = load_tls(user_folder);
    const auto key = consent_key(user_folder);
    auto state = std::make_shared<SharedRegState>();
    const std::string listen = listen_url(address);
    load_cors(cors_text);
    load_device_keys(user_folder);
    load_ds_pub_key(user_folder);

    settings::set_os(std::string(kOsName));
    settings::set_user_folder(user_folder);
    const std::string environment(to_string(cli.env.value_or(Environment::prod)));
    // The fields are given by position, so this list must keep the order of AppData: the
    // neighbours enable_debug and !marker_present are both boolean and would swap without an
    // error. The outer object is constant, while SharedAppState is created non-const.
    auto data = std::make_shared<const gen_api::AppData>(gen_api::AppData{
        std::make_shared<const gen_api::AppState>(gen_api::AppState{"", "", "", "", false}),
        std::make_shared<gen_api::SharedAppState>(), gen_api::JsonConfig{kRegJsonLimit}, user_folder,
        cli.enable_debug, !marker_present, gen_api::get_os(kOsName), defaults::client_marker(), std::string(kOsName),
        cli.dns, ds, cli.enable_optional_consent, environment});

    // A server needs one worker at least: 0 is raised to 1.
    const std::size_t workers = cli.workers == 0 ? 1 : cli.workers;
    // The null TLS context has to go with the https flag of RegAppConfig; both derive from
    // enable_http, so they cannot differ. kRegJsonLimit is passed here and in AppData, which keeps
    // the two limits equal.
    http::Server server(http::ServerOptions{listen, workers, 1024, kRegJsonLimit, cli.enable_http ? nullptr : tls,
                                            app_factory(RegAppConfig{!cli.enable_http, jwt_enabled, data, state, key}),
                                            true, core::kDescriptorReserve, {cli.dns}});
    // A service manager that holds the port (socket activation) hands the
    // listening socket over; else the listen URL is bound here.
    const auto handed = handed_listeners();
    if (!handed.empty()) info("Serving on the listening sockets handed over by the service manager");
    // Either call returns a message on failure and nothing on success. Just one of them runs:
    // sockets handed over are adopted, so bind is skipped.
    if (auto failed = handed.empty() ? server.bind() : server.adopt(handed)) {
        std::fprintf(stderr, "Error: %s\n", failed->c_str());
        if (server.address_in_use()) report_port_holders(listen);
        // Returned rather than exited, so program_entry still flushes the log with the line just
        // written.
        return 1;
    }
    server.run();
    return 0;
}

}  // namespace

std::span<const std::string_view> reg_jwt_bypass() { return kJwtBypass; }

// The lambda owns its copy of the config, and with it the shared pointers, so the factory can
// outlive the caller; each application shares the data behind them.
http::ApplicationFactory app_factory(RegAppConfig config) {
    return [config = std::move(config)] { return std::make_unique<RegApplication>(config); };
}

// Turns a standard exception from run into a message and status 1, and flushes the log before
// returning. Paths that end in fail or in the early exit for command-line text do not come back
// here.
int program_entry(int argc, char** argv) {
    int outcome = 1;
    try {
        outcome = run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        outcome = 1;
    }
    log::shutdown();
    return outcome;
}

}  // namespace vrk::registry
