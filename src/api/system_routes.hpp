// The system routes of vrk-api at the application root: the information
// routes, the registry's callbacks and the log push.
//
// The four callbacks (/ru/{id}, /clipboard, /event/ds-ping,
// /event/ds-ping/clipboard) answer only a request whose "Authorization" is
// exactly "Bearer <registry token>" (compared in constant time); any other
// gets UnauthorisedError before the handler runs (no clipboard access, no
// ping). The token and the clipboard text never reach the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/ds_settings.hpp"
#include "commons/info.hpp"
#include "gen_api/route.hpp"

namespace vrk::api {

// A clipboard text that begins with this is an agent token.
inline constexpr std::string_view kAgentTokenMarker = "::bbl::oojhn::";

struct RuPath {
    std::string id;
    static constexpr auto fields() { return std::tuple{record::field("id", &RuPath::id)}; }
};

boost::asio::awaitable<Result<commons::Info>> vrk_info(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<bool>> get_are_you(gen_api::Ctx& ctx, gen_api::Path<RuPath> path);
boost::asio::awaitable<Result<std::string>> get_clipboard(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<gen_api::Raw>> handle_event_ds_ping(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<gen_api::Raw>> handle_event_ds_ping_clipboard(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<gen_api::Raw>> get_push_logs(gen_api::Ctx& ctx);

// The parts of /info that read the application's settings.
commons::InfoService info_service(const std::optional<commons::DsSettings>& ds);
commons::InfoApi info_api(const std::string& environment, const std::string& dns,
                          const std::optional<commons::DsSettings>& ds, std::vector<std::string> modules,
                          bool optional_consent);
commons::ExtStorageStatus info_ext_fs();

// The seven system routes, in their fixed order.
extern const gen_api::Module kSystemModule;

}  // namespace vrk::api
