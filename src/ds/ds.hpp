// The Distribution Service calls the system routes and start-up make, and the
// DS module's root route. None ever fails toward its caller: outcomes are
// logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/ds_settings.hpp"
#include "ds/ds_targets.hpp"
#include "gen_api/route.hpp"

namespace vrk::ds {

// Sends this instance's agent record (with the agent token, when given) to
// the DS central registry. The token is a credential and never logged.
boost::asio::awaitable<void> ping_ds_central_registry(commons::DsSettings settings,
                                                      std::optional<std::string> agent_token);

// Packs the ".log" files of the settings' user folder into "vrk-logs.zip"
// and uploads it when the DS log service says it is up. One upload at a time
// in the process: a second call waits for the first (without holding a
// thread).
boost::asio::awaitable<void> push_logs(commons::DsSettings settings);

// GET /alive/ds: 200 {"success":false}.
boost::asio::awaitable<Result<gen_api::Raw>> get_alive(gen_api::Ctx& ctx);

// The DS module's root route.
extern const gen_api::Module kModule;

}  // namespace vrk::ds
