// The simulator's generic gRPC service: every method of every linked protocol
// service is answered from the scenario; every call is journaled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/status.h>

#include "sim_options.hpp"
#include "sim_scenario.hpp"

namespace vrk::sim {

class Call;

// Shared between a call's reactor and whoever may answer it (hold lists, timers,
// control calls). Only the one that flips `finished` touches the reactor.
struct CallState {
    std::atomic<bool> finished{false};
    Call* reactor = nullptr;
    std::uint64_t generation = 0;   // scenario load the call arrived under
    bool protocol = false;          // a protocol call (control calls are not counted)
    bool answered = false;          // answered (not cancelled); set by the finisher
    // Set with its journal line (under the simulator's lock), for the line of a cancellation.
    std::string method;
    std::uint64_t call = 0;
    std::string peer;
};

// An answer ready to be sent: the reply bytes or a status.
struct Prepared {
    bool is_status = false;
    bool never = false;
    std::string bytes;
    bool padded = false;  // bytes made to a size: journaled by their size alone
    grpc::Status status;
    std::int64_t delay_ms = 0;
    std::optional<std::string> hold;
};

// UTC time with milliseconds, e.g. "2024-05-01T12:00:00.123Z".
std::string utc_now();

// Path prefix of the simulator's own control methods (not journaled, never stalled).
inline constexpr std::string_view kControlPrefix = "/vrk_sim.Control/";

class Simulator final : public grpc::CallbackGenericService {
public:
    // Opens the journal and loads the scenario; throws std::runtime_error when the journal
    // cannot be opened.
    Simulator(const Options& options, const Paths& paths);
    ~Simulator() override;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

    // Background thread for delays and for noticing scenario changes while no call arrives.
    void start_background();
    void stop_background();

    // Blocks until a stop is requested (exit rule or request_stop); returns the exit code.
    int wait_for_stop();
    void request_stop(int code);

    // Signal controls: stall on; stall off and release every held call.
    void set_signal_stall(bool on);

    // Called by the reactor.
    void handle(const std::shared_ptr<CallState>& state, const std::string& method, const std::string& peer,
                const std::string& request);
    // The client cancelled the call, or its deadline passed (`deadline_passed`).
    void cancelled(const std::shared_ptr<CallState>& state, bool deadline_passed);
    void done(const std::shared_ptr<CallState>& state);

private:
    struct Waiting {
        std::shared_ptr<CallState> state;
        Prepared answer;
    };
    struct FileSignature {
        bool exists = false;
        std::int64_t mtime_ns = 0;
        std::uintmax_t size = 0;
        std::uint64_t inode = 0;
        bool operator==(const FileSignature&) const = default;
    };

    void control(const std::shared_ptr<CallState>& state, const std::string& method, const std::string& request);
    void reload_if_changed_locked(std::vector<Waiting>& ready);
    void release_stalled_locked(std::vector<Waiting>& ready);
    std::size_t release_holds_locked(const std::string& tag, std::vector<Waiting>& ready);
    std::size_t count_held_locked(const std::string& tag) const;
    Prepared prepare_locked(const std::string& method, std::uint64_t call_no,
                            const std::optional<std::string>& reader_id,
                            const nlohmann::ordered_json& request) const;
    bool stalled_locked() const { return scenario_.stall() || signal_stall_; }
    void request_stop_locked(int code);
    void dispatch(Waiting waiting);
    void finish(const std::shared_ptr<CallState>& state, const Prepared& answer);
    void write_journal_locked(const std::string& line);
    void background_loop();

    Options options_;
    Paths paths_;
    std::FILE* journal_ = nullptr;

    mutable std::mutex mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    int exit_code_ = 0;

    Scenario scenario_;
    std::optional<std::string> scenario_error_;
    FileSignature loaded_;
    std::optional<std::string> loaded_text_;
    bool ever_loaded_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t seq_ = 0;
    std::uint64_t answered_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> call_numbers_;
    bool signal_stall_ = false;
    std::vector<Waiting> stalled_;
    std::map<std::string, std::vector<Waiting>, std::less<>> holds_;

    std::mutex timer_mu_;
    std::condition_variable timer_cv_;
    std::multimap<std::chrono::steady_clock::time_point, Waiting> timers_;  // equal times keep arrival order
    bool timer_stop_ = false;
    std::thread background_;
};

}  // namespace vrk::sim
