// The registry store's entries: the key a user's entry is stored under, the
// time text the store writes, and how a registration or a flow changes an
// entry. The store routes and the flows both apply these.
#pragma once

#include <string>
#include <string_view>

#include "commons/agent.hpp"

namespace vrk::registry {

// The store key of a user of this machine: sha256 hex of
// "<this machine's NetBIOS name>::<user>".
std::string get_vrk_user_host_id(std::string_view user);
// The store key of a user on a named host: sha256 hex of "<host>::<user>".
std::string _get_vrk_user_host_id(std::string_view user, std::string_view host);

// The current time as the store writes it: UTC, nine fraction digits, "Z".
std::string now_utc_text();

// A new entry: the request's eight texts, registered now, "365", ONLINE.
commons::AgentValue agent_value_from_request(const commons::AgentRequest& request, std::string now);
// A later registration: the request's user, addresses, ports and pids, a new
// registration time and "365"; host name, client use, token and state kept.
void refresh_agent_value(commons::AgentValue& value, const commons::AgentRequest& request, std::string now);
// A flow's mark: client use now, CONSENT; everything else kept.
void mark_agent_consent(commons::AgentValue& value, std::string now);

}  // namespace vrk::registry
