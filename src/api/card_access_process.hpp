// The card-access service process vrk-api started: how the watchdog and the
// stop end it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sys/child_process.hpp"

namespace vrk::api {

// The card-access service process this program started last. Used on the main
// loop only (start-up, the watchdog, the stop), so it needs no lock.
struct CardAccessProcess {
    std::shared_ptr<sys::OwnedChild> child;
    std::chrono::steady_clock::time_point started{};  // when `child` was started
    bool stopping = false;  // set by the stop: no new process is started after it
};

// How long a new card-access service may take to listen before the watchdog
// takes a refused connection for a dead service (a busy machine, a sanitizer
// build). Until it has answered once, a service that runs and is younger is
// left to start; one that has ended is replaced at once.
inline constexpr std::chrono::seconds kCardAccessStartAllowance{20};

// Whether the process we started last has ended by itself.
bool card_access_ended_by_itself(const CardAccessProcess& process);
// Whether the process we started last runs and is younger than the allowance.
bool card_access_starting(const CardAccessProcess& process);

// The watchdog's end step: ends the process we started, when it still runs,
// and answers its pid and how it ended. One that ended by itself (it could
// not listen on `address`, say) is logged with its own last line, since every
// card call fails until one listens.
boost::asio::awaitable<std::optional<std::pair<std::uint32_t, std::string>>> end_card_access_process(
    std::shared_ptr<CardAccessProcess> process, std::string address);

// The stop: ends the card-access process we started (never the registry,
// which serves every user of the machine).
void stop_card_access_process(CardAccessProcess& process);

}  // namespace vrk::api
