#include "api/startup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "api/card_access_process.hpp"
#include "api/cli_params.hpp"
#include "api/ext_storage_api.hpp"
#include "api/pre_start.hpp"
#include "api/start_settings.hpp"
#include "api/startup_records.hpp"
#include "commons/defaults/defaults.hpp"
#include "commons/utils/settings.hpp"
#include "core/log.hpp"
#include "ds/ds_utils.hpp"
#include "ext_storage/ext_storage_client.hpp"
#include "http/peer_account.hpp"
#include "http/server.hpp"
#include "modules/mod_filex/filex_received.hpp"
#include "modules/mod_grpc/channel.hpp"
#include "modules/mod_grpc/grpc_client.hpp"
#include "modules/mod_pkcs11/pkcs11.hpp"
#include "security/device_keys.hpp"
#include "sys/child_process.hpp"
#include "sys/child_process_async.hpp"
#include "core/descriptors.hpp"
#include "platform/host_identity.hpp"
#include "sys/process_table.hpp"
#include "sys/system.hpp"
#include "sys/clipboard_choice.hpp"
#include "ds/ds.hpp"
#include "ds/ds_client.hpp"
#include "ds/ds_sync.hpp"
#include "ext_storage/ext_storage.hpp"
#include "modules/mod_reg/reg_client.hpp"

namespace vrk::api {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace settings = commons::utils;

// This build's operating-system name, as the platform code compares it.
constexpr std::string_view kOsName = "linux";

// How long the exit waits for PKCS#11 libraries still being released.
constexpr std::chrono::seconds kPkcs11ReleaseBound{10};

void info(const std::string& message) { log::event(kStartLogTarget, log::Level::Info, message); }
void warn(const std::string& message) { log::event(kStartLogTarget, log::Level::Warn, message); }

fs::path working_folder() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) fail_start("");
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
        fail_start(cli.enable_file_logger || !cli.enable_console_logger ? "Unable to install global subscriber"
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

// The banner on standard output, the version, the command line.
Cli announce_and_parse_command_line(int argc, char** argv) {
    print_line("Started " + std::string(kServiceName) + " in folder: " + working_folder().string());
    settings::set_version(std::string(kVersion));
    return Cli::parse(argc, argv);
}

// The names of the programs vrk-api starts, for this build's platform.
ProgramNames name_programs(const Cli& cli) {
    const auto os = gen_api::get_os(kOsName);
    return program_names(cli, os);
}

// The folders vrk-api works in; each defaults to the working folder.
struct Folders {
    fs::path user;
    fs::path sandbox;
    fs::path registry;
};

Folders choose_folders(const Cli& cli) {
    if (cli.enable_multi_instance_debug) print_line("--> Multiple APIs are allowed");
    Folders folders;
    folders.user = cli.user_path.value_or(working_folder());
    folders.sandbox = cli.root_sandbox_path.value_or(working_folder());
    folders.registry = cli.root_reg_path.value_or(working_folder());
    return folders;
}

// The log filter for this process and its children, which log is written
// (said on standard output), and the logger itself.
void start_logging(const Cli& cli, const fs::path& user_folder) {
    ::setenv("VRK_LOG", cli.log_filter.c_str(), 1);
    if (cli.enable_file_logger) {
        print_line("--> API Log file activated");
    } else if (cli.enable_console_logger) {
        print_line("--> API Console Tracing overrides Logger");
    } else {
        print_line("--> API log file NOT activated");
    }
    set_up_logging(cli, user_folder / "logs");
}

// File exchange is on unless the user folder holds "nofilex.vrk".
bool file_exchange_enabled(const fs::path& user_folder) {
    std::error_code ec;
    return !fs::exists(user_folder / "nofilex.vrk", ec);
}

asio::awaitable<void> check_external_storage(const Cli& cli, const Addresses& addresses, const Folders& folders) {
    const auto es = validate_es_path(cli);
    if (const auto* failed = std::get_if<StartError>(&es)) fail_start(failed->message);
    const ExtStorageConfig& config = std::get<ExtStorageConfig>(es);
    if (config.activated && config.poll < 1) fail_start("external.storage.poll must be at least 1 second");
    ext_storage::set_ext_storage_config(config);
    if (!cli.es_type) {
        info("=== External Storage is disabled ===");
        co_return;
    }
    info("=== External Storage is enabled ===");
    auto starting = start_cron_ext_storage(addresses.grpc_target, folders.user);
    co_await std::move(starting);
}

// Every connection, card call and file takes a descriptor: the soft limit
// (often 1,024) is raised to the hard one.
void raise_descriptor_limit() {
    const core::DescriptorLimits limits = core::raise_descriptor_limit();
    log::event(kStartLogTarget, log::Level::Debug,
               "descriptor limit " + std::to_string(limits.before) + " raised to " + std::to_string(limits.after));
}

// Starts the card-access service and its watchdog; answers the service's pid.
asio::awaitable<std::string> start_card_access_service(const Cli& cli, const ProgramNames& programs,
                                                       const Addresses& addresses, const Folders& folders,
                                                       const std::shared_ptr<CardAccessProcess>& process) {
    settings::set_os(std::string(kOsName));
    settings::set_user_folder(folders.user);
    const sys::SandboxStartParams sandbox{cli.root_mock_file_path, programs.sandbox, cli.grpc_server_address,
                                          addresses.grpc_port, folders.user, folders.sandbox};
    auto started = sys::start_sandbox(sandbox);
    if (!started) fail_start(started.error().message());
    process->child = *started;
    process->started = std::chrono::steady_clock::now();
    const std::string sandbox_pid = std::to_string(process->child->pid());
    {
        log::Span span(kStartLogTarget, "sandbox");
        auto start = [sandbox, process] {
            if (process->stopping) return;
            if (auto next = sys::start_sandbox(sandbox)) {
                process->child = std::move(*next);
                process->started = std::chrono::steady_clock::now();
            }
        };
        auto end = [process, address = sandbox.server_address + ":" + sandbox.port] {
            return end_card_access_process(process, address);
        };
        modules::mod_grpc::SandboxRestart restart;
        restart.start_sandbox = std::move(start);
        restart.end_sandbox = std::move(end);
        restart.ended_by_itself = [process] { return card_access_ended_by_itself(*process); };
        restart.starting = [process] { return card_access_starting(*process); };
        co_await modules::mod_grpc::start_cron_sandbox(addresses.grpc_target, 3, std::move(restart));
    }
    co_return sandbox_pid;
}

// The server's private key and certificate chain from the user folder.
std::shared_ptr<http::TlsContext> load_tls_material(const fs::path& user_folder) {
    auto tls = std::make_shared<http::TlsContext>();
    if (tls->load_private_key(user_folder / "vrk.pem")) fail_start("PEM file <vrk.pem> not found, is needed to start the API.");
    if (tls->load_certificate_chain(user_folder / "vrk.cer"))
        fail_start("CER file <vrk.cer> not found, is needed to start the API.");
    return tls;
}

// The device keys (created when missing) and the Distribution Service's public key.
void load_device_and_ds_keys(const fs::path& user_folder) {
    if (!security::init_device_keys(user_folder)) {
        log::event(kStartLogTarget, log::Level::Error, "Device keys could not be created in the user folder");
    }
    const auto ds_key_path = user_folder / "vrkds.pub";
    if (auto key = read_text_file(ds_key_path)) {
        settings::set_ds_pub_key(std::move(*key));
    } else {
        log::event(kStartLogTarget, log::Level::Error, "Could not find DS public key in path " + ds_key_path.string());
    }
}

// The certificate files the registry needs, unless vrk-api runs without one.
void prepare_registry_files(const Cli& cli, const fs::path& user_folder) {
    if (cli.enable_standalone) return;
    log::event(kStartLogTarget, log::Level::Debug, "...[verify certificates prior to startup]...");
    if (auto copied = sys::prepare_registry_cert(user_folder); !copied) fail_start(copied.error().message());
}

// The address the server listens on: VRK_API_URL when set, else the API address.
std::string listening_address(const Addresses& addresses) {
    const char* api_url = std::getenv("VRK_API_URL");
    return api_url != nullptr ? std::string(api_url) : addresses.api_address;
}

// Online: the DS start-up pass, which leaves the periodic DS task running on
// this loop; start-up goes on once the pass is over.
asio::awaitable<void> start_ds(const std::optional<DsSettings>& ds, const LauncherState& launcher,
                               const fs::path& user_folder) {
    if (!ds) {
        info("OFFLINE-MODE --> Not attached to a Distribution Service");
        co_return;
    }
    info("ONLINE-MODE --> Using Distribution Service: " + ds->api_url);
    log::Span span(kStartLogTarget, "ds");
    auto pass = ds::start_cron_ds(*ds, launcher, user_folder);
    co_await std::move(pass);
}

// A period of 0 would synchronise without pause.
void check_ds_cycle(const std::optional<DsSettings>& ds) {
    if (ds && ds->cycle < 1) fail_start("ds.cycle must be at least 1 second");
}

// The agent record: user, this process, the card-access service.
void record_agent(const Cli& cli, const Addresses& addresses, const std::string& sandbox_pid) {
    std::error_code ec;
    const fs::path own_exe = fs::read_symlink("/proc/self/exe", ec);
    const std::string own_name = own_exe.filename().empty() ? std::string(kServiceName) : own_exe.filename().string();
    const auto self = sys::get_proc(own_name);
    if (!self) fail_start("Cannot find the own process " + own_name);
    // The process table's first match may be another user's vrk-api: the pid
    // the registry gets is our own.
    settings::set_agent_info({platform::current_user_name().value_or(""), cli.api_server_address, addresses.api_port,
                              std::to_string(::getpid()), cli.grpc_server_address, addresses.grpc_port,
                              sandbox_pid});
}

// A registry cycle of 0 would register without pause.
void check_registry_cycle(const Cli& cli) {
    if (!cli.enable_standalone && cli.reg_cycle < 1) fail_start("reg.cycle must be at least 1 second");
}

sys::RegistryStartParams registry_start_params(const Cli& cli, const ProgramNames& programs, const Folders& folders,
                                               bool online) {
    sys::RegistryStartParams params;
    params.ds_server_address = cli.ds_server_address;
    params.bin_name = programs.registry;
    params.port = cli.reg_port;
    params.server_address = cli.reg_server_address;
    params.env = environment_text(cli.env);
    params.log_filter = cli.log_filter;
    params.workers = cli.workers_reg;
    params.root_folder = folders.registry;
    params.user_folder = folders.user;
    params.ds_reg = online && cli.ds_reg_flag.value_or(false);
    params.jwt = online && cli.enable_jwt;
    params.optional_consent = cli.enable_optional_consent;
    params.http = cli.enable_http;
    params.file_logger = cli.enable_file_logger;
    params.console_logger = cli.enable_console_logger;
    return params;
}

// The central-registry ping (online mode with ds.reg), then, unless
// standalone, the registrations with the registry; binding waits for both.
asio::awaitable<void> register_instance(const Cli& cli, const ProgramNames& programs, const Folders& folders,
                                        const Addresses& addresses, const std::optional<DsSettings>& ds) {
    if (ds && ds->central_registry) {
        auto ping = ds::ping_ds_central_registry(*ds, std::nullopt);
        co_await std::move(ping);
    }
    if (cli.enable_standalone) co_return;
    log::Span span(kStartLogTarget, "reg");
    auto params = registry_start_params(cli, programs, folders, ds.has_value());
    auto client = modules::mod_reg::make_reg_client(params);
    auto registration = modules::mod_reg::start_cron_reg(settings::get_agent_info(), addresses.reg_url,
                                                         cli.reg_cycle, std::move(params), std::move(client));
    const auto registered = co_await std::move(registration);
    if (!registered) fail_start(registered.error().message());
}

// What every handler reads: the fixed state, the shared state and the settings.
std::shared_ptr<gen_api::AppData> build_app_data(const Cli& cli, const ProgramNames& programs,
                                                 const Addresses& addresses, const fs::path& user_folder,
                                                 bool file_exchange, const std::optional<DsSettings>& ds,
                                                 const LauncherState& launcher) {
    auto shared = std::make_shared<gen_api::SharedAppState>();
    return std::make_shared<gen_api::AppData>(gen_api::AppData{
        std::make_shared<const gen_api::AppState>(gen_api::AppState{addresses.grpc_target, addresses.reg_url,
                                                                    programs.sandbox, programs.registry,
                                                                    cli.enable_insecure}),
        shared, gen_api::JsonConfig{cli.payload_size * 1024}, user_folder, cli.enable_debug, file_exchange,
        gen_api::get_os(kOsName), defaults::client_marker(), std::string(kOsName), cli.dns, ds,
        cli.enable_optional_consent, environment_text(cli.env), launcher, info_module_names(file_exchange)});
}

// How often a port vrk-api chose itself is chosen again when another program
// took it between the choice and the bind.
constexpr int kApiPortChoices = 5;

// A test setting: VRK_BODY_RATE_WINDOW, whole seconds from 1 to 60, shortens
// the waiting after which a streamed request body must keep its least rate
// (the server's default, 60 s, otherwise). It can only make the rule stricter.
std::chrono::milliseconds body_rate_window() {
    const http::ServerOptions defaults;
    const char* text = std::getenv("VRK_BODY_RATE_WINDOW");
    if (text == nullptr || *text == '\0' || std::strlen(text) > 2) return defaults.stream_rate_window;
    int seconds = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return defaults.stream_rate_window;
        seconds = seconds * 10 + (*c - '0');
    }
    const auto window = std::chrono::milliseconds(std::chrono::seconds(seconds));
    return seconds >= 1 && window < defaults.stream_rate_window ? window : defaults.stream_rate_window;
}

// The server, bound before the instance registers (the registry gets the port
// it really listens on); its applications are made once `run` starts, from
// the factory put into `factory` by then.
std::unique_ptr<http::Server> make_server(const Cli& cli,
                                          const std::shared_ptr<http::TlsContext>& tls, const std::string& listen,
                                          const std::shared_ptr<http::ApplicationFactory>& factory) {
    // Another account of the machine reaches only the registry's callbacks,
    // and only root (a registry run as a system service; none when this
    // instance runs standalone). A registry run as this user is this account.
    return std::make_unique<http::Server>(http::ServerOptions{.listen_address = listen,
                                                              .workers = cli.workers,
                                                              .backlog = 1024,
                                                              .body_limit = cli.payload_size * 1024,
                                                              .tls = cli.enable_http ? nullptr : tls,
                                                              .factory = [factory] { return (*factory)(); },
                                                              .stop_on_signals = true,
                                                              .descriptor_reserve = core::kDescriptorReserve,
                                                              .host_names = {cli.dns},
                                                              .stream_rate_window = body_rate_window(),
                                                              .other_accounts_may = http::registry_callback,
                                                              .root_may = !cli.enable_standalone});
}

// Binds the API's server. A port vrk-api chose itself that another program
// took meanwhile is chosen again (at most kApiPortChoices times, a WARN
// each); a port given on the command line (or by VRK_API_URL) that cannot be
// bound ends start-up. Nothing when it ends: the error is printed.
std::unique_ptr<http::Server> bind_server(const Cli& cli, Addresses& addresses,
                                          const std::shared_ptr<http::TlsContext>& tls,
                                          const std::shared_ptr<http::ApplicationFactory>& factory) {
    const bool chosen_here = !cli.api_port && std::getenv("VRK_API_URL") == nullptr;
    std::vector<std::uint16_t> tried;
    for (int choice = 1;; ++choice) {
        auto server = make_server(cli, tls, listening_address(addresses), factory);
        const auto failed = server->bind();
        if (!failed) return server;
        if (!chosen_here || !server->address_in_use() || choice > kApiPortChoices) {
            std::fprintf(stderr, "Error: %s\n", failed->c_str());
            return nullptr;
        }
        if (const auto port = parse_port(addresses.api_port)) tried.push_back(*port);
        const std::string taken = addresses.api_port;
        if (!choose_api_port_again(addresses, cli.api_server_address, tried)) {
            std::fprintf(stderr, "Error: %s\n", failed->c_str());
            return nullptr;
        }
        warn("The API port " + taken + " was taken before it could be bound; using port " + addresses.api_port);
    }
}

// Runs the bound server until it stops; answers the process's exit status.
// (References only: g++ 12 may destroy twice an argument object built inside
// a co_await expression.)
asio::awaitable<int> serve(http::Server& server, const std::shared_ptr<http::ApplicationFactory>& factory,
                           AppConfig&& config) {
    *factory = app_factory(std::move(config));
    co_await run_server(server);
    co_return 0;
}

asio::awaitable<int> api_main(int argc, char** argv) {
    const Cli cli = announce_and_parse_command_line(argc, argv);
    const ProgramNames programs = name_programs(cli);
    const Folders folders = choose_folders(cli);

    start_logging(cli, folders.user);
    log::Span main_span(kStartLogTarget, "main");
    raise_descriptor_limit();
    info("Started " + std::string(kServiceName) + " in folder: " + working_folder().string());

    apply_run_settings(cli);
    check_registry_cycle(cli);
    Addresses addresses = choose_addresses(cli);
    configure_ds_central_registry(cli);
    load_cors_origins(cli);
    configure_http_mode_and_checksum(cli);
    const auto ds = configure_ds(cli, folders.user);
    check_ds_cycle(ds);
    const bool jwt_enabled = ds.has_value() && cli.enable_jwt;

    ds::remove_stale_ds_txs_temporaries(folders.user);
    if (const auto received = modules::mod_filex::app_data_folder())
        modules::mod_filex::remove_stale_download_temporaries(*received);
    run_pre_start_checks(ds);
    announce_modes(cli, addresses);
    trust_pkcs11_folders(cli);
    const bool file_exchange = file_exchange_enabled(folders.user);
    auto external_storage = check_external_storage(cli, addresses, folders);
    co_await std::move(external_storage);
    sys::install_clipboard_from_environment();
    modules::mod_grpc::prepare_grpc_runtime();

    const auto card_access = std::make_shared<CardAccessProcess>();
    const std::string sandbox_pid = co_await start_card_access_service(cli, programs, addresses, folders, card_access);

    const auto tls = load_tls_material(folders.user);
    load_device_and_ds_keys(folders.user);
    prepare_registry_files(cli, folders.user);

    const LauncherState launcher = launcher_state(cli, programs, folders.user);
    auto ds_pass = start_ds(ds, launcher, folders.user);
    co_await std::move(ds_pass);
    const auto factory = std::make_shared<http::ApplicationFactory>();
    const auto server = bind_server(cli, addresses, tls, factory);
    if (!server) {
        stop_card_access_process(*card_access);
        co_return 1;
    }
    record_agent(cli, addresses, sandbox_pid);
    auto registering = register_instance(cli, programs, folders, addresses, ds);
    co_await std::move(registering);

    const auto data = build_app_data(cli, programs, addresses, folders.user, file_exchange, ds, launcher);
    info("API started on " + addresses.api_address + ", on OS: " + std::string(kOsName) + " with DNS: " + cli.dns);

    list_loaded_modules(api_modules(file_exchange));
    AppConfig config{!cli.enable_http, jwt_enabled, data, api_modules(file_exchange)};
    const int outcome = co_await serve(*server, factory, std::move(config));
    stop_card_access_process(*card_access);
    co_return outcome;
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
    // The server's connections are gone by now; the PKCS#11 libraries they
    // released, and those kept initialised between requests, are finalised
    // on the blocking pool before the process's own end destroys what those
    // libraries hold.
    modules::mod_pkcs11::release_idle_pkcs11();
    if (!modules::mod_pkcs11::drain_pkcs11_releases(kPkcs11ReleaseBound))
        warn("PKCS11 libraries still releasing at exit");
    log::shutdown();
    return outcome;
}

}  // namespace vrk::api
