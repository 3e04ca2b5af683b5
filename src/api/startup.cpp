#include "api/startup.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/app.hpp"
#include "api/cli_params.hpp"
#include "api/pre_start.hpp"
#include "api/startup_records.hpp"
#include "commons/defaults/defaults.hpp"
#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "http/server.hpp"
#include "modules/mod_grpc/grpc_client.hpp"
#include "security/device_keys.hpp"
#include "sys/child_process.hpp"
#include "platform/host_identity.hpp"
#include "sys/process_table.hpp"
#include "sys/system.hpp"

namespace vrk::api {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace settings = commons::utils;

// This build's operating-system name, as the platform code compares it.
constexpr std::string_view kOsName = "linux";

void info(const std::string& message) { log::event(kStartLogTarget, log::Level::Info, message); }
void warn(const std::string& message) { log::event(kStartLogTarget, log::Level::Warn, message); }

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Ends the process in order: the message on standard error, the log flushed.
[[noreturn]] void fail(const std::string& message) {
    if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
    log::shutdown();
    std::exit(1);
}

fs::path working_folder() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) fail("");
    return cwd;
}

void set_up_logging(const Cli& cli, const fs::path& logs_folder) {
    const char* filter = std::getenv("VRK_LOG");
    log::set_filter(filter != nullptr ? std::string_view(filter) : log::kDefaultFilter);
    try {
        if (cli.enable_file_logger) {
            log::init_daily_file(logs_folder, std::string(kServiceName));
        } else {
            log::init_stdout();
        }
    } catch (const std::exception&) {
        fail(cli.enable_file_logger || !cli.enable_console_logger ? "Unable to install global subscriber"
                                                                  : "failed to set global default subscriber");
    }
}

std::optional<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return std::nullopt;
    return text.str();
}

// Until the Distribution Service synchronisation exists, the state file is
// only checked for readability when it is there.
std::optional<std::string> read_ds_state(const fs::path& user_folder) {
    const auto path = user_folder / std::string(kDsTxsFile);
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    if (!read_text_file(path)) return "cannot read " + path.string();
    return std::nullopt;
}

// Waits, without blocking the main loop, until the server thread has ended.
asio::awaitable<void> run_server(http::Server& server) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer done(executor, asio::steady_timer::time_point::max());
    std::thread thread([&server, &done, executor] {
        server.run();
        asio::post(executor, [&done] { done.cancel(); });
    });
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    thread.join();
}

asio::awaitable<int> api_main(int argc, char** argv) {
    // 1 to 3: banner, version, command line.
    print("Started " + std::string(kServiceName) + " in folder: " + working_folder().string());
    settings::set_version(std::string(kVersion));
    const Cli cli = Cli::parse(argc, argv);

    // 4 to 6: platform, program names, folders.
    const auto os = gen_api::get_os(kOsName);
    const auto programs = program_names(cli, os);
    if (cli.enable_multi_instance_debug) print("--> Multiple APIs are allowed");
    const fs::path user_folder = cli.user_path.value_or(working_folder());
    const fs::path sandbox_folder = cli.root_sandbox_path.value_or(working_folder());
    const fs::path registry_folder = cli.root_reg_path.value_or(working_folder());
    // The launcher restarts vrk-api after a new certificate bundle; nothing starts it yet.
    [[maybe_unused]] const fs::path launcher_folder = cli.root_launcher_path.value_or(working_folder());

    // 7 to 10: logging.
    ::setenv("VRK_LOG", cli.log_filter.c_str(), 1);
    if (cli.enable_file_logger) {
        print("--> API Log file activated");
    } else if (cli.enable_console_logger) {
        print("--> API Console Tracing overrides Logger");
    } else {
        print("--> API log file NOT activated");
    }
    set_up_logging(cli, user_folder / "logs");
    log::Span main_span(kStartLogTarget, "main");
    info("Started " + std::string(kServiceName) + " in folder: " + working_folder().string());

    // 11 to 14: periods, environment, payload limit, dialog time-out.
    print("--> Sync to DS in seconds: " + std::to_string(cli.ds_cycle));
    info("--> Sync to Registry in seconds: " + std::to_string(cli.reg_cycle));
    const std::string environment = environment_text(cli.env);
    std::string upper_environment = environment;
    for (char& c : upper_environment) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    info("--> Setting environment: " + upper_environment);
    if (cli.payload_size > 50000) {
        fail("The maximum allowed value for request payload size is 50 MB (50000 as input is in kilobytes)");
    }
    info("--> Allowed Request body payload: " + std::to_string(cli.payload_size));
    info("--> Default timeout for OS dialogs: " + std::to_string(cli.dialogs_timeout));
    settings::set_dialog_timeout(cli.dialogs_timeout,
                                 static_cast<std::uint64_t>(static_cast<std::int64_t>(cli.dialogs_timeout)));

    // 15: ports and addresses.
    const auto addresses = compute_addresses(cli);
    if (!addresses) fail("Invalid registry port: " + cli.reg_port);

    // 16: the DS central registry.
    if (cli.ds_reg_flag.value_or(false)) {
        if (!cli.ds_server_address) fail("ds.server_address is required when ds.reg option is enabled");
        settings::set_ds_central_reg_enabled(true);
        info("==> DS central Registry URI: " + *cli.ds_server_address + " - [" +
             (settings::get_ds_central_reg_enabled() ? "true" : "false") + "]");
    } else {
        info("==> DS central Registry disabled");
    }

    // 17: CORS origins.
    const std::string cors_text = cli.cors.value_or(base64::encode(defaults::operator_dns_name() + ",localhost"));
    const auto origins = settings::cors_decode(cors_text);
    if (!origins) fail("The CORS list is not base64 of UTF-8 text");
    for (const auto& origin : *origins) settings::insert_into_cors_set(origin);

    // 18, 19: HTTP mode, response checksum.
    if (cli.enable_http) warn("=== HTTP (no mTLS for API) ===");
    if (cli.response_checksum) {
        info("Response checksum is enabled");
        settings::set_response_checksum(true);
    }

    // 20: the DS block (online mode only).
    const auto ds = ds_settings(cli, user_folder);
    const bool jwt_enabled = ds.has_value() && cli.enable_jwt;
    if (ds) {
        if (cli.enable_curl) warn("=== CURL (NTLM) activated ===");
        if (cli.disable_ds_log) warn("=== DS Logs configured as Inactive ===");
        if (cli.enable_jwt) warn("=== JWT validation activated ===");
        settings::set_jwt_iss(std::string());
        settings::set_jwt_enabled(cli.enable_jwt);
        settings::set_ds(ds->api_url);
    } else {
        settings::set_jwt_iss(std::nullopt);
        settings::set_jwt_enabled(false);
    }

    // 21 to 25: pre-start checks, external storage.
    if (auto failed = pre_start_checks(ds ? std::optional(ds->user_folder) : std::nullopt, read_ds_state)) {
        fail(failed->message);
    }
    log::event(kStartLogTarget, log::Level::Debug, "Using Sandbox on " + addresses->grpc_target);
    if (cli.enable_debug) warn("=== DEBUG MODE ===");
    if (cli.enable_insecure) warn("=== INSECURE CONTEXT ===");
    if (cli.enable_standalone) warn("=== Standalone CONTEXT (no Registry) ===");
    std::error_code ec;
    const bool file_exchange = !fs::exists(user_folder / "nofilex.vrk", ec);
    const auto es = validate_es_path(cli);
    if (const auto* failed = std::get_if<StartError>(&es)) fail(failed->message);
    if (!cli.es_type) {
        info("=== External Storage is disabled ===");
    } else {
        info("=== External Storage is enabled ===");
        warn("External storage polling is not available in this build");
    }

    // 26 to 28: the card-access service and its watchdog.
    settings::set_os(std::string(kOsName));
    settings::set_user_folder(user_folder);
    modules::mod_grpc::prepare_grpc_runtime();
    const sys::SandboxStartParams sandbox{cli.root_mock_file_path, programs.sandbox, cli.grpc_server_address,
                                          addresses->grpc_port, user_folder, sandbox_folder};
    const auto sandbox_pid = sys::start_sandbox_no_logging(sandbox);
    if (!sandbox_pid) fail(sandbox_pid.error().message());
    {
        log::Span span(kStartLogTarget, "sandbox");
        modules::mod_grpc::SandboxRestart restart{[sandbox] { (void)sys::start_sandbox_no_logging(sandbox); }};
        co_await modules::mod_grpc::start_cron_sandbox(addresses->grpc_target, 3, std::move(restart));
    }

    // 29 to 32: TLS material, device keys, DS public key, the registry's files.
    auto tls = std::make_shared<http::TlsContext>();
    if (tls->load_private_key(user_folder / "vrk.pem")) fail("PEM file <vrk.pem> not found, is needed to start the API.");
    if (tls->load_certificate_chain(user_folder / "vrk.cer"))
        fail("CER file <vrk.cer> not found, is needed to start the API.");
    if (!security::init_device_keys(user_folder)) {
        log::event(kStartLogTarget, log::Level::Error, "Device keys could not be created in the user folder");
    }
    const auto ds_key_path = user_folder / "vrkds.pub";
    if (auto key = read_text_file(ds_key_path)) {
        settings::set_ds_pub_key(std::move(*key));
    } else {
        log::event(kStartLogTarget, log::Level::Error, "Could not find DS public key in path " + ds_key_path.string());
    }
    if (!cli.enable_standalone) {
        log::event(kStartLogTarget, log::Level::Debug, "...[verify certificates prior to startup]...");
        if (auto copied = sys::prepare_registry_cert(user_folder); !copied) fail(copied.error().message());
    }

    // 33 to 38: shared state, listening address, DS, agent record, registry.
    auto shared = std::make_shared<gen_api::SharedAppState>();
    const char* api_url = std::getenv("VRK_API_URL");
    const std::string listen = api_url != nullptr ? std::string(api_url) : addresses->api_address;
    if (ds) {
        info("ONLINE-MODE --> Using Distribution Service: " + ds->api_url);
        warn("Distribution Service synchronisation is not available in this build");
    } else {
        info("OFFLINE-MODE --> Not attached to a Distribution Service");
    }
    const fs::path own_exe = fs::read_symlink("/proc/self/exe", ec);
    const std::string own_name = own_exe.filename().empty() ? std::string(kServiceName) : own_exe.filename().string();
    const auto self = sys::get_proc(own_name);
    if (!self) fail("Cannot find the own process " + own_name);
    settings::set_agent_info({platform::current_user_name().value_or(""), cli.api_server_address, addresses->api_port,
                              std::to_string(self->pid), cli.grpc_server_address, addresses->grpc_port,
                              *sandbox_pid});
    if (!cli.enable_standalone) {
        warn("Registration with the registry is not available in this build");
    }

    // 39 to 41: application data, the server.
    auto data = std::make_shared<gen_api::AppData>(gen_api::AppData{
        std::make_shared<const gen_api::AppState>(gen_api::AppState{addresses->grpc_target, addresses->reg_url,
                                                                    programs.sandbox, programs.registry,
                                                                    cli.enable_insecure}),
        shared, gen_api::JsonConfig{cli.payload_size * 1024}, user_folder, cli.enable_debug, file_exchange,
        os, defaults::client_marker()});
    info("API started on " + addresses->api_address + ", on OS: " + std::string(kOsName) + " with DNS: " + cli.dns);

    list_loaded_modules(api_modules());
    AppConfig config{!cli.enable_http, jwt_enabled, data, api_modules()};
    http::Server server(http::ServerOptions{listen, cli.workers, 1024, cli.payload_size * 1024,
                                            cli.enable_http ? nullptr : tls, app_factory(std::move(config)), true});
    if (auto failed = server.bind()) {
        std::fprintf(stderr, "Error: %s\n", failed->c_str());
        co_return 1;
    }
    co_await run_server(server);
    co_return 0;
}

}  // namespace

int program_entry(int argc, char** argv) {
    asio::io_context main_loop(1);
    int outcome = 1;
    asio::co_spawn(main_loop, api_main(argc, argv), [&](std::exception_ptr error, int result) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Error: %s\n", e.what());
            }
            outcome = 1;
        } else {
            outcome = result;
        }
        main_loop.stop();  // pending background tasks are dropped
    });
    main_loop.run();
    log::shutdown();
    return outcome;
}

}  // namespace vrk::api
