// The consent and validation flows of the registry: POST /v3/consent finds the
// instance of the user in front of the page by a code word on that user's
// clipboard and issues a consent text naming it; POST /v3/validate checks
// consent texts a page sends back and issues fresh ones. With the central
// registry switched on, both only ask every instance to report itself to the
// Distribution Service's central registry.
//
// A consent names the instance by its stored record and carries that
// record's consent hash under the registry's key (reg_consent_key.hpp).
//
// The consent flow and the central passes hold the store's lease, so one pass
// runs at a time (a second answers VRKGenericError at once). Each pass copies
// the store, calls the instances side by side within one time bound, and then
// applies its outcome to the store; answers and their order are those of
// calling the instances one after another in the store's order. No log line
// holds a code word, clipboard text, consent text, consent hash or token.
//
// Before any call to an instance, its entry's port must still be the
// account's its registration was judged by (reg_guard.hpp): an entry whose
// port is not is not called, but passed over and dropped, with one WARN. The
// address is resolved once for that judgement, and the call goes to the
// address judged.
//
// A pass calls the machine's own entries first and the guests (entries
// registered from elsewhere) after them, so no number of guests keeps a user
// of this machine from being called early in the pass's bound. A guest that
// kGuestUnreachedPasses passes running could not reach (not called within
// the bound, or not answering where the pass keeps it) is dropped, with one
// WARN.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commons/agent.hpp"
#include "gen_api/route.hpp"
#include "registry/reg_calls.hpp"
#include "registry/reg_consent_key.hpp"
#include "registry/reg_impl_models.hpp"

namespace vrk::registry {

// The marker that may stand in "signedHash" instead of a hash.
inline constexpr std::string_view kNotAbleToSign = "not-able-to-sign";

// The body of POST /v3/validate.
struct ValidationRequest {
    std::vector<std::string> consents;
    static constexpr auto fields() { return std::tuple{record::field("consents", &ValidationRequest::consents)}; }
};

// The body of POST /v3/consent; "durationInDays" is read (at most
// 4294967295) and not used.
struct ConsentRequest {
    std::string code_word;
    std::optional<std::uint64_t> duration_in_days;
    std::optional<std::vector<std::string>> consents;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("codeWord", &ConsentRequest::code_word),
                          field("durationInDays", &ConsentRequest::duration_in_days),
                          field("consents", &ConsentRequest::consents)};
    }
};

enum class ConsentState { REQUIRED, APPROVED, USE_DS_CENTRAL_REG };
std::string_view to_string(ConsentState state);
void write_json(json::Writer& w, ConsentState state);

// The data of both flows' answers.
struct ConsentResponse {
    std::optional<std::string> consent;
    std::optional<std::vector<std::string>> consents;
    ConsentState consent_state = ConsentState::REQUIRED;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("consent", &ConsentResponse::consent), field("consents", &ConsentResponse::consents),
                          field("consentState", &ConsentResponse::consent_state)};
    }
};

// The instance the consent flow selected: its store key and its record as read.
struct SelectedAgent {
    std::string user_host_digest;
    commons::AgentValue agent;
};
// "SelectedAgent { user_host_digest: ..., agent: AgentValue { ... } }".
std::string describe(const SelectedAgent& selected);

// A consent text issued for `agent`: its record with its consent hash.
std::string issue_consent(const commons::AgentValue& agent, const ConsentKey& key);

// The texts in order, each kept at its first place only.
std::vector<std::string> without_repeats(std::span<const std::string> texts);

// What both flows work with besides the store.
struct FlowSettings {
    InstanceCalls calls;
    std::shared_ptr<const ConsentKey> key;
};

boost::asio::awaitable<Result<ConsentResponse>> post_consent(gen_api::Ctx& ctx, SharedRegState& state,
                                                             const FlowSettings& flows,
                                                             gen_api::Json<ConsentRequest> body);
boost::asio::awaitable<Result<ConsentResponse>> post_validate(gen_api::Ctx& ctx, SharedRegState& state,
                                                              const FlowSettings& flows,
                                                              gen_api::Json<ValidationRequest> body);

}  // namespace vrk::registry
