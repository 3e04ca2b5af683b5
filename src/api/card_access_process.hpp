// The card-access service process vrk-api started: how the watchdog and the
// stop end it.
#pragma once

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
    bool stopping = false;  // set by the stop: no new process is started after it
};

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
