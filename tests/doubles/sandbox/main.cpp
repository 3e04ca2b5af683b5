// vrk-sandbox-sim: a stand-in for the card-access service, for tests.
// Usage and scenario format: README.md beside this file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <nlohmann/json.hpp>

#include "sim_options.hpp"
#include "sim_server.hpp"

namespace {

using vrk::sim::Options;
using vrk::sim::Paths;

constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 1;

// Earlier starts that wrote to the same record file (a restarted service), oldest first.
nlohmann::ordered_json earlier_starts(const Paths& paths) {
    // A missing file, malformed text or a record without a history array all count as no earlier
    // starts, so the history begins anew.
    std::ifstream in(paths.record, std::ios::binary);
    if (!in) return nlohmann::ordered_json::array();
    const auto old = nlohmann::ordered_json::parse(in, nullptr, false);
    if (old.is_object() && old.contains("history") && old["history"].is_array()) return old["history"];
    return nlohmann::ordered_json::array();
}

// Written once per start, whole to a temporary file and renamed, so a reader never
// sees half a record. `history` lists every start, this one last.
void write_record(const Paths& paths, nlohmann::ordered_json record) {
    nlohmann::ordered_json start;
    // Copies only the keys that are there: a start that could not listen has "error" and no
    // "port".
    for (const char* key : {"pid", "started", "listening", "port", "error"})
        if (record.contains(key)) start[key] = record[key];
    // Read before the rename below, which replaces the file that holds the earlier starts.
    nlohmann::ordered_json history = earlier_starts(paths);
    history.push_back(start);
    record["history"] = history;

    // The process id keeps two simulators that share a record file from writing to the same
    // temporary file.
    const auto tmp = paths.record.string() + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        // Bytes that are not valid UTF-8, as a path or argument may hold, are replaced; by default
        // dump() would throw on them.
        out << record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        // Returns before the rename, so the previous record stays in place.
        if (!out) {
            std::fprintf(stderr, "vrk-sandbox-sim: cannot write %s\n", tmp.c_str());
            return;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, paths.record, ec);
    if (ec) std::fprintf(stderr, "vrk-sandbox-sim: cannot write %s: %s\n", paths.record.c_str(), ec.message().c_str());
}

// What is known before the server listens; main adds "listening" and then "port" or "error". The
// address is the loopback one that main binds, whatever was requested, and a mock file or scenario
// that was not given becomes null.
nlohmann::ordered_json base_record(const Options& options, const Paths& paths) {
    nlohmann::ordered_json record;
    record["pid"] = static_cast<long>(::getpid());
    record["started"] = vrk::sim::utc_now();
    record["argv"] = options.argv;
    // Taken by the filesystem calls below so that they do not throw; a folder that cannot be found
    // out leaves an empty text.
    std::error_code ec;
    record["cwd"] = std::filesystem::current_path(ec).string();
    record["requested_address"] = options.requested_address;
    record["requested_port"] = options.requested_port;
    record["address"] = "127.0.0.1";
    record["log_folder"] = std::filesystem::absolute(options.log_folder, ec).lexically_normal().string();
    record["mock"] = options.mock;
    record["mock_file"] = options.mock_file ? nlohmann::ordered_json(options.mock_file->string()) : nullptr;
    record["scenario"] = paths.scenario ? nlohmann::ordered_json(paths.scenario->string()) : nullptr;
    record["journal"] = paths.journal.string();
    return record;
}

// Used both for blocking and for sigwait, so the two sets cannot drift apart. A signal added here
// also needs a branch in the signal thread, or it stops the simulator.
sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread exists, so only the signal thread receives them.
    const sigset_t signals = control_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Options options;
    try {
        options = vrk::sim::parse_command_line(argc, argv);
    } catch (const vrk::sim::UsageError& e) {
        std::fprintf(stderr, "vrk-sandbox-sim: %s\n", e.what());
        // Leaves no record, since the paths come from options that could not be parsed.
        return kExitUsage;
    }
    const Paths paths = vrk::sim::resolve_paths(options);
    nlohmann::ordered_json record = base_record(options, paths);

    std::unique_ptr<vrk::sim::Simulator> sim;
    try {
        sim = std::make_unique<vrk::sim::Simulator>(options, paths);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vrk-sandbox-sim: %s\n", e.what());
        // A failed start is recorded too, so a test waiting for the record learns the reason.
        record["listening"] = false;
        record["error"] = e.what();
        write_record(paths, record);
        return kExitStartFailed;
    }

    // Loopback only, whatever address was asked for; no port sharing, so a second
    // simulator on a port in use fails instead of splitting the connections.
    const std::string address = "127.0.0.1:" + std::to_string(options.port);
    // gRPC stores the port here while starting. For a requested port of 0 it is the one the system
    // picked; if it is still 0 afterwards, the bind failed.
    int bound_port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterCallbackGenericService(sim.get());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || bound_port == 0) {
        std::fprintf(stderr, "vrk-sandbox-sim: cannot listen on %s\n", address.c_str());
        record["listening"] = false;
        record["error"] = "cannot listen on " + address;
        write_record(paths, record);
        // The server goes first, as it holds a plain pointer to the registered service.
        server.reset();
        sim.reset();
        return kExitStartFailed;
    }
    record["port"] = bound_port;
    record["listening"] = true;
    // Written only once the port is bound, so whoever reads "listening": true can connect to
    // "port".
    write_record(paths, record);

    sim->start_background();
    // A plain pointer is enough: the thread is joined before sim is destroyed.
    vrk::sim::Simulator* raw = sim.get();
    std::thread signal_thread([raw, signals] {
        for (;;) {
            int sig = 0;
            // Takes one blocked signal at a time as ordinary code, free of the limits of a signal
            // handler. SIGUSR1 turns the stall on and SIGUSR2 turns it off; SIGTERM and SIGINT ask
            // for a stop with exit code 0 and end the thread.
            if (sigwait(&signals, &sig) != 0) continue;
            if (sig == SIGUSR1) {
                raw->set_signal_stall(true);
            } else if (sig == SIGUSR2) {
                raw->set_signal_stall(false);
            } else {
                raw->request_stop(0);
                return;
            }
        }
    });

    // Blocks until a signal or the scenario asks for a stop, and gives the exit code of the
    // process.
    const int code = sim->wait_for_stop();
    // Wakes the signal thread when the stop came from the scenario (harmless otherwise).
    pthread_kill(signal_thread.native_handle(), SIGTERM);
    signal_thread.join();
    // Calls still open get 500 ms to finish before they are cancelled. The simulator must outlive
    // the server, so it is destroyed last.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    sim->stop_background();
    server.reset();
    sim.reset();
    return code;
}
