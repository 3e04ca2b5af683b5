// g++ 12 reports the coroutine frames of this file as freed by a mismatched
// delete: Asio allocates them with aligned_alloc and frees them with free, a
// pairing the warning does not follow through its inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "registry/reg_consent.hpp"

#include <limits>
#include <set>

#include "commons/utils/settings.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "registry/reg_impl.hpp"

namespace vrk::registry {

namespace {

namespace asio = boost::asio;
using log::Level;

constexpr std::string_view kStoreBusy = "the agent store is held by another request";

void log_at(Level level, std::string_view message) { log::event(kRegLogTarget, level, message); }

std::string calling_line(const commons::AgentValue& agent) {
    return "...calling " + agent.username + " client:" + agent.api_ip + ":" + agent.api_port;
}

// The central-registry pass: every instance is asked to report itself to
// the central registry on `path`; an answer of any status keeps it, none
// removes it. Runs under the lease.
asio::awaitable<void> central_registry_pass(SharedRegState::Lease& lease, const InstanceCalls& calls,
                                            std::string_view path) {
    const auto entries = lease.with_store([](AgentStore& store) { return store.entries(); });
    std::vector<std::string> gone;
    for (const auto& entry : entries) {
        const commons::AgentValue& agent = entry.second;
        log_at(Level::Debug, calling_line(agent));
        auto call = call_instance(calls, agent, path, false);
        const auto answer = co_await std::move(call);
        if (!answer) {
            log_at(Level::Debug, "[REG] inactive user, removing from registry:" + agent.username);
            gone.push_back(entry.first);
        }
    }
    lease.with_store([&gone](AgentStore& store) {
        for (const auto& key : gone) store.erase(key);
    });
}

ConsentResponse central_answer() { return ConsentResponse{std::nullopt, std::nullopt, ConsentState::USE_DS_CENTRAL_REG}; }

}  // namespace

std::string_view to_string(ConsentState state) {
    switch (state) {
        case ConsentState::REQUIRED: return "REQUIRED";
        case ConsentState::APPROVED: return "APPROVED";
        case ConsentState::USE_DS_CENTRAL_REG: return "USE_DS_CENTRAL_REG";
    }
    return "REQUIRED";
}

void write_json(json::Writer& w, ConsentState state) { w.value(to_string(state)); }

std::string describe(const SelectedAgent& selected) {
    std::string line = "SelectedAgent { user_host_digest: ";
    json::append_string(line, selected.user_host_digest);
    return line + ", agent: " + commons::describe(selected.agent) + " }";
}

std::string issue_consent(const commons::AgentValue& agent) {
    return commons::encode_consent(commons::ConsentDTO{agent, commons::consent_hash(agent)});
}

std::vector<std::string> without_repeats(std::span<const std::string> texts) {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const auto& text : texts)
        if (seen.insert(text).second) out.push_back(text);
    return out;
}

asio::awaitable<Result<ConsentResponse>> post_consent(gen_api::Ctx&, SharedRegState& state, const InstanceCalls& calls,
                                                      gen_api::Json<ConsentRequest> body) {
    ConsentRequest& request = body.value;
    if (request.duration_in_days && *request.duration_in_days > std::numeric_limits<std::uint32_t>::max()) {
        log_at(Level::Debug, "JSON error: durationInDays is above 4294967295");
        co_return VRKError::JsonError;
    }
    auto lease = state.try_lease();
    if (!lease) co_return VRKError::VRKGenericError;

    if (commons::utils::get_ds_central_reg_enabled()) {
        auto pass = central_registry_pass(*lease, calls, kDsPingClipboardPath);
        co_await std::move(pass);
        co_return central_answer();
    }

    const auto entries = lease->with_store([](AgentStore& store) { return store.entries(); });
    std::vector<std::string> gone;
    std::optional<SelectedAgent> selected;
    for (const auto& entry : entries) {
        const commons::AgentValue& agent = entry.second;
        log_at(Level::Debug, "Checking code_word: " + instance_url(calls, agent, kClipboardPath));
        log_at(Level::Info, calling_line(agent));
        auto call = call_instance(calls, agent, kClipboardPath, true);
        const auto answer = co_await std::move(call);
        if (!answer) {
            log_at(Level::Debug, "[cleanup] inactive user, removing from registry:" + agent.username);
            gone.push_back(entry.first);
            continue;
        }
        if (!answer->body) {
            log_at(Level::Debug, "consent error: the clipboard answer's body could not be read");
            continue;
        }
        const auto clipboard = json::read_record<ClipboardApiResponse>(*answer->body);
        if (!clipboard) {
            log_at(Level::Debug, "consent error: " + clipboard.error());
            continue;
        }
        if (clipboard.value().data == request.code_word) {
            selected = SelectedAgent{entry.first, agent};
        } else {
            log_at(Level::Debug, "skipped user:" + agent.username);
        }
    }
    lease->with_store([&gone](AgentStore& store) {
        for (const auto& key : gone) store.erase(key);
    });

    // REQUIRED: the page's consents exactly as sent.
    ConsentResponse required{std::nullopt, request.consents, ConsentState::REQUIRED};
    if (!selected) co_return required;
    log_at(Level::Debug, "Selected Agent: " + describe(*selected));
    auto confirm = call_api(selected->agent, calls);
    const auto confirmed = co_await std::move(confirm);
    if (!confirmed) co_return required;

    const std::string now = now_utc_text();
    lease->with_store([&selected, &now](AgentStore& store) {
        if (store.find(selected->user_host_digest) == nullptr) store.put(selected->user_host_digest, selected->agent);
        store.modify(selected->user_host_digest, [&now](commons::AgentValue& value) { mark_agent_consent(value, now); });
    });
    std::string consent = issue_consent(selected->agent);
    std::vector<std::string> consents = request.consents.value_or(std::vector<std::string>{});
    consents.push_back(consent);
    co_return ConsentResponse{std::move(consent), without_repeats(consents), ConsentState::APPROVED};
}

asio::awaitable<Result<ConsentResponse>> post_validate(gen_api::Ctx&, SharedRegState& state, const InstanceCalls& calls,
                                                       gen_api::Json<ValidationRequest> body) {
    if (commons::utils::get_ds_central_reg_enabled()) {
        auto lease = state.try_lease();
        if (!lease) co_return VRKError::VRKGenericError;
        auto pass = central_registry_pass(*lease, calls, kDsPingPath);
        co_await std::move(pass);
        co_return central_answer();
    }

    std::vector<std::string> returned;
    std::optional<std::string> issued;
    for (const auto& text : body.value.consents) {
        auto decoded = commons::decode_consent(text);
        if (!decoded) co_return decoded.error();
        const commons::ConsentDTO& consent = decoded.value();
        if (consent.signed_hash == kNotAbleToSign) {
            log_at(Level::Warn, "Invalid signature found for consent:" + consent.agent.username);
            continue;
        }
        // A consent without a hash is dropped like one whose hash differs.
        const std::string hash = commons::consent_hash(consent.agent);
        if (consent.signed_hash != hash) continue;
        log_at(Level::Debug, "The hash is correct:" + hash);

        const std::string key = _get_vrk_user_host_id(consent.agent.username, consent.agent.hostname);
        const auto looked_up = state.try_with_store([&key](AgentStore& store) -> std::optional<commons::AgentValue> {
            if (const commons::AgentValue* value = store.find(key)) return *value;
            return std::nullopt;
        });
        if (!looked_up) log_at(Level::Warn, "Too many requests for validate endpoint - Mutex overload: " + std::string(kStoreBusy));
        if (!looked_up || !*looked_up) {
            returned.push_back(text);
            continue;
        }
        const commons::AgentValue stored = **looked_up;
        const std::string now = now_utc_text();
        const auto marked = state.try_with_store([&key, &now](AgentStore& store) {
            return store.modify(key, [&now](commons::AgentValue& value) { mark_agent_consent(value, now); });
        });
        if (!marked) log_at(Level::Warn, "Too many requests for validate endpoint - Mutex overload: " + std::string(kStoreBusy));

        auto confirm = call_api(stored, calls);
        const auto confirmed = co_await std::move(confirm);
        if (!confirmed) continue;
        issued = issue_consent(stored);
        returned.push_back(*issued);
    }
    const ConsentState outcome = issued ? ConsentState::APPROVED : ConsentState::REQUIRED;
    co_return ConsentResponse{std::move(issued), without_repeats(returned), outcome};
}

}  // namespace vrk::registry
