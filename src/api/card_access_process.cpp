/*
 * Ends the card-access child process and tells what state it is in. The watchdog's way is a
 * coroutine that suspends while the child ends, so the main loop goes on; the stop's way waits for
 * the end before it returns.
 */
#include "api/card_access_process.hpp"

#include <chrono>

#include "api/pre_start.hpp"
#include "core/log.hpp"
#include "modules/mod_grpc/channel.hpp"
#include "sys/child_process_async.hpp"

namespace vrk::api {

namespace {

// How long the log waits for the rest of an ended process's output: the
// reader of its standard error stops within the grace after its end.
constexpr std::chrono::milliseconds kLastWordsBound = sys::kChildErrorGrace + std::chrono::milliseconds(200);

void info(const std::string& message) { log::event(kStartLogTarget, log::Level::Info, message); }

}  // namespace

boost::asio::awaitable<std::optional<std::pair<std::uint32_t, std::string>>> end_card_access_process(
    std::shared_ptr<CardAccessProcess> process, std::string address) {
    // This copy keeps the child alive while the coroutine is suspended, even if `process` is given
    // a new child meanwhile.
    const auto child = process->child;
    if (!child) co_return std::nullopt;
    // Answers nothing, just as when there is no child, so only the log tells the two cases apart.
    if (child->ended()) {
        log::event(modules::mod_grpc::kGrpcLogTarget, log::Level::Warn, "the card-access service ended by itself",
                   {{"pid", std::to_string(child->pid())},
                    {"how", log::quoted(child->end_text())},
                    {"address", address},
                    {"said", log::quoted(child->last_error_line(kLastWordsBound))}});
        co_return std::nullopt;
    }
    // Named first: g++ 12 destroys twice an argument built inside a co_await expression.
    auto ending = sys::end_child_async(*child);
    const sys::ChildEnd end = co_await std::move(ending);
    co_return std::make_pair(child->pid(), std::string(sys::child_end_text(end)));
}

bool card_access_ended_by_itself(const CardAccessProcess& process) {
    return process.child && process.child->ended();
}

bool card_access_starting(const CardAccessProcess& process) {
    // The bound is exclusive: a running child counts as starting at 19 seconds but no longer at
    // 20.
    return process.child && !process.child->ended() &&
           std::chrono::steady_clock::now() - process.started < kCardAccessStartAllowance;
}

void stop_card_access_process(CardAccessProcess& process) {
    // Set before the early return, so the stop is on record even when no child runs.
    process.stopping = true;
    if (!process.child || process.child->ended()) return;
    const auto pid = std::to_string(process.child->pid());
    info("Stopping the card-access service with pid:[" + pid + "]");
    const sys::ChildEnd end = sys::end_child(*process.child);
    info("Card-access service with pid:[" + pid + "] ended: " + std::string(sys::child_end_text(end)));
}

}  // namespace vrk::api
