// g++ 12 reports the coroutine frames of this file as freed by a mismatched
// delete: Asio allocates them with aligned_alloc and frees them with free, a
// pairing the warning does not follow through its inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "registry/reg_consent.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "commons/utils/settings.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "registry/reg_entries.hpp"
#include "registry/reg_guard.hpp"

namespace vrk::registry {

namespace {

namespace asio = boost::asio;
using log::Level;
using Entries = std::vector<StoredAgent>;
using Clock = std::chrono::steady_clock;

void log_at(Level level, std::string_view message) { log::event(kRegLogTarget, level, message); }

std::string calling_line(const commons::AgentValue& agent) {
    return "...calling " + agent.username + " client:" + agent.api_ip + ":" + agent.api_port;
}

void log_not_called(const commons::AgentValue& agent) {
    log_at(Level::Debug, "consent error: the pass's time limit passed before calling " + agent.username);
}

Entries snapshot(SharedRegState& state) {
    return state.read([](const AgentStore& store, std::uint64_t) { return store.stored(); });
}

// Removes the entries a pass found gone (their instances did not answer, or
// their ports are no longer their accounts'), unless they registered again
// while the pass ran.
void remove_gone(SharedRegState& state, const std::vector<const StoredAgent*>& gone) {
    if (gone.empty()) return;
    state.change([&](AgentStore& store) {
        for (const StoredAgent* entry : gone) store.erase_if_unchanged(entry->key, entry->agent);
    });
}

// What is left of a call's time once `until` is known.
std::chrono::milliseconds time_left(Clock::time_point until) {
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
}

// Whether `entry` may be called now: its port must still be its account's.
// One that is not gets its WARN here; the caller passes it over and drops it.
asio::awaitable<bool> still_callable(const StoredAgent& entry, Clock::time_point until) {
    auto check = port_still_owned(entry.agent, entry.port_account, until);
    const bool owned = co_await std::move(check);
    if (!owned) warn_port_changed_owner(entry.agent);
    co_return owned;
}

// The central-registry pass: every instance is asked to report itself to
// the central registry on `path`; an answer of any status keeps it, none
// removes it. Runs under the lease.
asio::awaitable<void> central_registry_pass(SharedRegState& state, const InstanceCalls& calls, std::string_view path) {
    const Entries entries = snapshot(state);
    std::vector<char> answered(entries.size(), 0);
    std::vector<char> passed_over(entries.size(), 0);
    auto pass = call_all_within(entries.size(), calls.time_limit,
                                [&](std::size_t i, std::chrono::milliseconds left) -> asio::awaitable<void> {
                                    const auto until = Clock::now() + left;
                                    const commons::AgentValue& agent = entries[i].agent;
                                    auto check = still_callable(entries[i], until);
                                    if (!co_await std::move(check)) {
                                        passed_over[i] = 1;
                                        co_return;
                                    }
                                    log_at(Level::Debug, calling_line(agent));
                                    auto call = call_instance(calls, agent, path, false, time_left(until));
                                    answered[i] = (co_await std::move(call)).has_value();
                                });
    const std::vector<bool> called = co_await std::move(pass);
    std::vector<const StoredAgent*> gone;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!called[i]) {
            log_not_called(entries[i].agent);
        } else if (passed_over[i]) {
            gone.push_back(&entries[i]);
        } else if (!answered[i]) {
            log_at(Level::Debug, "[REG] inactive user, removing from registry:" + entries[i].agent.username);
            gone.push_back(&entries[i]);
        }
    }
    remove_gone(state, gone);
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

std::string issue_consent(const commons::AgentValue& agent, const ConsentKey& key) {
    return commons::encode_consent(commons::ConsentDTO{agent, key.hash(agent)});
}

std::vector<std::string> without_repeats(std::span<const std::string> texts) {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const auto& text : texts)
        if (seen.insert(text).second) out.push_back(text);
    return out;
}

asio::awaitable<Result<ConsentResponse>> post_consent(gen_api::Ctx&, SharedRegState& state, const FlowSettings& flows,
                                                      gen_api::Json<ConsentRequest> body) {
    const InstanceCalls& calls = flows.calls;
    ConsentRequest& request = body.value;
    if (request.duration_in_days && *request.duration_in_days > std::numeric_limits<std::uint32_t>::max()) {
        log_at(Level::Debug, "JSON error: durationInDays is above 4294967295");
        co_return VRKError::JsonError;
    }
    auto lease = state.try_lease();
    if (!lease) co_return VRKError::VRKGenericError;

    if (commons::utils::get_ds_central_reg_enabled()) {
        auto pass = central_registry_pass(state, calls, kDsPingClipboardPath);
        co_await std::move(pass);
        co_return central_answer();
    }

    // Every clipboard at once; the answers are then taken in the store's order.
    const Entries entries = snapshot(state);
    std::vector<std::optional<Result<http::GetAnswer, std::string>>> answers(entries.size());
    auto pass = call_all_within(entries.size(), calls.time_limit,
                                [&](std::size_t i, std::chrono::milliseconds left) -> asio::awaitable<void> {
                                    const auto until = Clock::now() + left;
                                    const commons::AgentValue& agent = entries[i].agent;
                                    auto check = still_callable(entries[i], until);
                                    if (!co_await std::move(check)) co_return;  // no answer kept: passed over
                                    log_at(Level::Debug, "Checking code_word: " + instance_url(calls, agent, kClipboardPath));
                                    log_at(Level::Info, calling_line(agent));
                                    auto call = call_instance(calls, agent, kClipboardPath, true, time_left(until));
                                    answers[i] = co_await std::move(call);
                                });
    const std::vector<bool> called = co_await std::move(pass);

    std::vector<const StoredAgent*> gone;
    std::optional<SelectedAgent> selected;
    const StoredAgent* selected_entry = nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& key = entries[i].key;
        const commons::AgentValue& agent = entries[i].agent;
        if (!called[i]) {
            log_not_called(agent);
            continue;
        }
        if (!answers[i]) {  // passed over: its port is no longer its account's
            gone.push_back(&entries[i]);
            continue;
        }
        const auto& answer = *answers[i];
        if (!answer) {
            log_at(Level::Debug, "[cleanup] inactive user, removing from registry:" + agent.username);
            gone.push_back(&entries[i]);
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
            selected = SelectedAgent{key, agent};
            selected_entry = &entries[i];
        } else {
            log_at(Level::Debug, "skipped user:" + agent.username);
        }
    }
    remove_gone(state, gone);

    // REQUIRED: the page's consents exactly as sent.
    ConsentResponse required{std::nullopt, request.consents, ConsentState::REQUIRED};
    if (!selected) co_return required;
    log_at(Level::Debug, "Selected Agent: " + describe(*selected));
    auto recheck = still_callable(*selected_entry, Clock::now() + calls.time_limit);
    if (!co_await std::move(recheck)) {
        remove_gone(state, {selected_entry});
        co_return required;
    }
    auto confirm = call_api(selected->agent, calls);
    const auto confirmed = co_await std::move(confirm);
    if (!confirmed) co_return required;

    const std::string now = now_utc_text();
    state.change([&selected, selected_entry, &now](AgentStore& store) {
        if (store.find(selected->user_host_digest) == nullptr &&
            store.put(selected->user_host_digest, selected->agent) != nullptr)
            store.set_port_account(selected->user_host_digest, selected_entry->port_account);
        store.modify(selected->user_host_digest, [&now](commons::AgentValue& value) { mark_agent_consent(value, now); });
    });
    std::string consent = issue_consent(selected->agent, *flows.key);
    std::vector<std::string> consents = request.consents.value_or(std::vector<std::string>{});
    consents.push_back(consent);
    co_return ConsentResponse{std::move(consent), without_repeats(consents), ConsentState::APPROVED};
}

asio::awaitable<Result<ConsentResponse>> post_validate(gen_api::Ctx&, SharedRegState& state, const FlowSettings& flows,
                                                       gen_api::Json<ValidationRequest> body) {
    if (commons::utils::get_ds_central_reg_enabled()) {
        auto lease = state.try_lease();
        if (!lease) co_return VRKError::VRKGenericError;
        auto pass = central_registry_pass(state, flows.calls, kDsPingPath);
        co_await std::move(pass);
        co_return central_answer();
    }

    // The texts whose hash holds, in order, up to the first unreadable one.
    struct Checked {
        const std::string* text;
        std::string key;
        std::optional<StoredAgent> stored;  // the entry as it was looked up
    };
    std::vector<Checked> checked;
    std::optional<VRKError> unreadable;
    for (const auto& text : body.value.consents) {
        auto decoded = commons::decode_consent(text);
        if (!decoded) {
            unreadable = decoded.error();
            break;
        }
        const commons::ConsentDTO& consent = decoded.value();
        if (consent.signed_hash == kNotAbleToSign) {
            log_at(Level::Warn,
                   "Invalid signature found for consent:" + core::logged_page_text(consent.agent.username));
            continue;
        }
        // A consent without a hash is dropped like one whose hash differs.
        if (!consent.signed_hash || !flows.key->verifies(consent.agent, *consent.signed_hash)) continue;
        // The hash is the consent's credential: it stays out of the log.
        log_at(Level::Debug, "The hash is correct:<hidden>");
        checked.push_back({&text, _get_vrk_user_host_id(consent.agent.username, consent.agent.hostname), std::nullopt});
    }

    // Each text looks its entry up and marks it, in order, as one step: a
    // text repeated finds the entry as the first one marked it.
    if (!checked.empty()) {
        const std::string now = now_utc_text();
        state.change([&checked, &now](AgentStore& store) {
            for (auto& c : checked) {
                const commons::AgentValue* value = store.find(c.key);
                if (value == nullptr) continue;
                c.stored = StoredAgent{c.key, *value, store.port_account(c.key)};
                store.modify(c.key, [&now](commons::AgentValue& entry) { mark_agent_consent(entry, now); });
            }
        });
    }
    if (unreadable) co_return *unreadable;

    // Each instance is asked once, all side by side.
    std::map<std::string, std::size_t> target_of;
    std::vector<const StoredAgent*> targets;
    for (const auto& c : checked)
        if (c.stored && target_of.emplace(c.key, targets.size()).second) targets.push_back(&*c.stored);
    std::vector<char> confirmed(targets.size(), 0);
    std::vector<char> passed_over(targets.size(), 0);
    auto pass = call_all_within(targets.size(), flows.calls.time_limit,
                                [&](std::size_t i, std::chrono::milliseconds left) -> asio::awaitable<void> {
                                    const auto until = Clock::now() + left;
                                    auto check = still_callable(*targets[i], until);
                                    if (!co_await std::move(check)) {
                                        passed_over[i] = 1;
                                        co_return;
                                    }
                                    auto call = call_api(targets[i]->agent, flows.calls, time_left(until));
                                    confirmed[i] = (co_await std::move(call)).has_value();
                                });
    co_await std::move(pass);
    std::vector<const StoredAgent*> gone;
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (passed_over[i]) gone.push_back(targets[i]);
    remove_gone(state, gone);

    std::vector<std::string> returned;
    std::optional<std::string> issued;
    for (const auto& c : checked) {
        if (!c.stored) {
            returned.push_back(*c.text);
        } else if (confirmed[target_of.at(c.key)]) {
            // The entry as looked up, before this text's marking.
            issued = issue_consent(c.stored->agent, *flows.key);
            returned.push_back(*issued);
        }
    }
    const ConsentState outcome = issued ? ConsentState::APPROVED : ConsentState::REQUIRED;
    co_return ConsentResponse{std::move(issued), without_repeats(returned), outcome};
}

}  // namespace vrk::registry
