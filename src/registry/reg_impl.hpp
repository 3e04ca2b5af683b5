// The registry's store routes: registration (POST /v3/agents/ping), the agent
// queries, the clean-up report and the CORS update, with the rules by which a
// registration creates or refreshes an entry.
//
// The store routes are served while a pass runs: they take the store's lock
// only for in-memory work. GET /v3/agents answers the same bytes, signature
// included, until the store changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commons/agent.hpp"
#include "gen_api/route.hpp"
#include "http/router.hpp"
#include "registry/reg_calls.hpp"
#include "registry/reg_consent.hpp"
#include "registry/reg_entries.hpp"
#include "registry/reg_impl_models.hpp"

namespace vrk::registry {

// The path of GET /v3/agents/{agent_id}: the user name (percent-decoded).
struct AgentIdSelector {
    std::string agent_id;
    static constexpr auto fields() { return std::tuple{record::field("agent_id", &AgentIdSelector::agent_id)}; }
};

// The body of POST /v3/cors; "signature" carries the encrypted origin list.
struct CorsUpdateRequest {
    std::string data;
    std::string signature;
    static constexpr auto fields() {
        return std::tuple{record::field("data", &CorsUpdateRequest::data),
                          record::field("signature", &CorsUpdateRequest::signature)};
    }
};

// Whether the CORS origin set already holds every origin of `origins`
// (containment, exact text); an absent or empty list gives false.
bool is_cors_equal(const std::optional<std::vector<std::string>>& origins);

// Handlers of the store routes.
boost::asio::awaitable<Result<gen_api::Raw>> post_ping(gen_api::Ctx& ctx, SharedRegState& state);
boost::asio::awaitable<Result<gen_api::Raw>> get_agents(gen_api::Ctx& ctx, SharedRegState& state);
boost::asio::awaitable<Result<commons::AgentValue>> get_agent_by_id(gen_api::Ctx& ctx, SharedRegState& state,
                                                                   gen_api::Path<AgentIdSelector> path);
boost::asio::awaitable<Result<gen_api::Raw>> cleanup(gen_api::Ctx& ctx, SharedRegState& state);
boost::asio::awaitable<Result<gen_api::Raw>> post_update_cors(gen_api::Ctx& ctx,
                                                              gen_api::Json<CorsUpdateRequest> body);

// Adds the store and flow routes, in their fixed order, to the "/v3" scope;
// the flows call instances and hash consents as `flows` says.
void mount_registry_routes(http::Router::Scope& v3, const gen_api::AppDataHandle& data,
                           std::shared_ptr<SharedRegState> state, std::shared_ptr<const FlowSettings> flows);

}  // namespace vrk::registry
