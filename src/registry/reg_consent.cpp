#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "registry/reg_consent.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "commons/utils/settings.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "registry/reg_entries.hpp"
#include "registry/reg_guard.hpp"
#include "sys/clipboard_text.hpp"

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

// Counts a pass that could not reach each of `unreached` (guests all) and
// one that reached each of `reached`; a guest no pass reached
// kGuestUnreachedPasses times running leaves the store, with one WARN.
void drop_unreached_guests(SharedRegState& state, const std::vector<const StoredAgent*>& unreached,
                           const std::vector<const StoredAgent*>& reached) {
    if (unreached.empty() && reached.empty()) return;
    // The counts alone change no answer; a guest dropped does.
    std::vector<const StoredAgent*> due;
    state.tend([&](AgentStore& store) {
        for (const StoredAgent* entry : reached) store.note_reached(entry->key);
        for (const StoredAgent* entry : unreached) {
            // Counted only while the entry is still a guest.
            if (!store.port_claim(entry->key).elsewhere) continue;
            if (store.note_unreached(entry->key) >= kGuestUnreachedPasses) due.push_back(entry);
        }
    });
    if (due.empty()) return;
    std::vector<commons::AgentValue> dropped;
    state.change([&](AgentStore& store) {
        for (const StoredAgent* entry : due) {
            const commons::AgentValue* value = store.find(entry->key);
            if (value == nullptr || !store.port_claim(entry->key).elsewhere) continue;
            dropped.push_back(*value);
            store.erase(entry->key);
        }
    });
    for (const auto& agent : dropped) warn_guest_unreached(agent);
}

// What is left of a call's time once `until` is known.
std::chrono::milliseconds time_left(Clock::time_point until) {
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
}

// Where `entry` may be called now (reg_guard.hpp's call_target): nothing
// when it may not, with its WARN here; the caller passes it over and drops it.
asio::awaitable<std::optional<std::vector<sockaddr_storage>>> still_callable(const StoredAgent& entry,
                                                                              Clock::time_point until) {
    auto check = call_target(entry.agent, entry.claim, until);
    CallTarget target = co_await std::move(check);
    switch (target.refused) {
        case CallTarget::Refusal::none: co_return std::move(target.addresses);
        case CallTarget::Refusal::not_an_address: warn_not_an_address(entry.agent); break;
        case CallTarget::Refusal::now_this_machine: warn_address_now_this_machine(entry.agent); break;
        case CallTarget::Refusal::port_changed_owner: warn_port_changed_owner(entry.agent); break;
    }
    co_return std::nullopt;
}

// What became of an entry in a pass.
enum class Outcome : char { uncalled, passed_over, unanswered, answered };

// The call of a pass to one still callable entry, at the addresses judged for
// it, with the time left to it: whether an answer came.
using EntryCall =
    std::function<asio::awaitable<bool>(std::size_t, std::vector<sockaddr_storage>, std::chrono::milliseconds)>;

// The order a pass calls its entries in: the machine's own first, then the
// guests, each in the store's order. So no number of guests keeps a user of
// this machine from being called early in the bound.
std::vector<std::size_t> call_order(const Entries& entries) {
    std::vector<std::size_t> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].claim.elsewhere) order.push_back(i);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].claim.elsewhere) order.push_back(i);
    return order;
}

// Calls every entry side by side within `bound` (reg_calls.hpp), the
// machine's own first: an entry that may not be called now is passed over;
// `call` calls the others. Outcomes in the store's order.
asio::awaitable<std::vector<Outcome>> call_each(const Entries& entries, std::chrono::milliseconds bound,
                                                EntryCall call) {
    std::vector<Outcome> outcomes(entries.size(), Outcome::uncalled);
    const std::vector<std::size_t> order = call_order(entries);
    auto pass = call_all_within(entries.size(), bound,
                                [&](std::size_t k, std::chrono::milliseconds left) -> asio::awaitable<void> {
                                    const std::size_t i = order[k];
                                    const auto until = Clock::now() + left;
                                    auto check = still_callable(entries[i], until);
                                    auto addresses = co_await std::move(check);
                                    if (!addresses) {
                                        outcomes[i] = Outcome::passed_over;
                                        co_return;
                                    }
                                    auto one = call(i, std::move(*addresses), time_left(until));
                                    const bool answered = co_await std::move(one);
                                    outcomes[i] = answered ? Outcome::answered : Outcome::unanswered;
                                });
    co_await std::move(pass);
    co_return outcomes;
}

// How a pass settles with its entries, in the store's order: one the time
// limit left uncalled is kept (logged when `log_uncalled`); one passed over is
// dropped; one that did not answer is dropped with the DEBUG line `inactive`
// and its user name, or kept when there is none; `answered` takes the others.
struct Settling {
    bool log_uncalled = true;
    std::optional<std::string_view> inactive{};
    std::function<void(std::size_t)> answered{};
};

void settle(SharedRegState& state, const Entries& entries, const std::vector<Outcome>& outcomes,
            const Settling& how) {
    std::vector<const StoredAgent*> gone;
    // Guests kept although this pass could not reach them, and those it reached.
    std::vector<const StoredAgent*> unreached;
    std::vector<const StoredAgent*> reached;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool guest = entries[i].claim.elsewhere;
        switch (outcomes[i]) {
            case Outcome::uncalled:
                if (how.log_uncalled) log_not_called(entries[i].agent);
                if (guest) unreached.push_back(&entries[i]);
                break;
            case Outcome::passed_over: gone.push_back(&entries[i]); break;
            case Outcome::unanswered:
                if (!how.inactive) {
                    if (guest) unreached.push_back(&entries[i]);
                    break;
                }
                log_at(Level::Debug, std::string(*how.inactive) + entries[i].agent.username);
                gone.push_back(&entries[i]);
                break;
            case Outcome::answered:
                if (guest) reached.push_back(&entries[i]);
                if (how.answered) how.answered(i);
                break;
        }
    }
    remove_gone(state, gone);
    drop_unreached_guests(state, unreached, reached);
}

// The central-registry pass: every instance is asked to report itself to
// the central registry on `path`; an answer of any status keeps it, none
// removes it. Runs under the lease.
asio::awaitable<void> central_registry_pass(SharedRegState& state, const InstanceCalls& calls, std::string_view path) {
    const Entries entries = snapshot(state);
    auto pass = call_each(entries, calls.time_limit,
                          [&](std::size_t i, std::vector<sockaddr_storage> addresses,
                              std::chrono::milliseconds left) -> asio::awaitable<bool> {
                              log_at(Level::Debug, calling_line(entries[i].agent));
                              auto call = call_instance(calls, entries[i].agent, std::move(addresses), path, false,
                                                        left);
                              co_return (co_await std::move(call)).has_value();
                          });
    const std::vector<Outcome> outcomes = co_await std::move(pass);
    settle(state, entries, outcomes, {.inactive = "[REG] inactive user, removing from registry:"});
}

ConsentResponse central_answer() { return ConsentResponse{std::nullopt, std::nullopt, ConsentState::USE_DS_CENTRAL_REG}; }

// The consent flow's pass: every clipboard at once, the answers then taken
// in the store's order. The entry whose clipboard holds `code_word` (the last
// such one) is selected.
asio::awaitable<std::optional<StoredAgent>> find_by_code_word(SharedRegState& state, const InstanceCalls& calls,
                                                              const std::string& code_word) {
    const Entries entries = snapshot(state);
    std::vector<Result<http::GetAnswer, std::string>> answers(entries.size(), std::string());
    auto pass = call_each(entries, calls.time_limit,
                          [&](std::size_t i, std::vector<sockaddr_storage> addresses,
                              std::chrono::milliseconds left) -> asio::awaitable<bool> {
                              const commons::AgentValue& agent = entries[i].agent;
                              log_at(Level::Debug, "Checking code_word: " +
                                                       instance_url(calls, agent, kClipboardPath).value_or(""));
                              log_at(Level::Info, calling_line(agent));
                              auto call =
                                  call_instance(calls, agent, std::move(addresses), kClipboardPath, true, left,
                                                sys::kClipboardMostAnswer);
                              answers[i] = co_await std::move(call);
                              co_return answers[i].has_value();
                          });
    const std::vector<Outcome> outcomes = co_await std::move(pass);
    std::optional<StoredAgent> selected;
    const auto take = [&](std::size_t i) {
        const auto& answer = answers[i].value();
        if (!answer.body) {
            log_at(Level::Debug, "consent error: the clipboard answer's body could not be read");
            return;
        }
        const auto clipboard = json::read_record<ClipboardApiResponse>(*answer.body);
        if (!clipboard) {
            log_at(Level::Debug, "consent error: " + clipboard.error());
        } else if (clipboard.value().data == code_word) {
            selected = entries[i];
        } else {
            log_at(Level::Debug, "skipped user:" + entries[i].agent.username);
        }
    };
    settle(state, entries, outcomes,
           {.inactive = "[cleanup] inactive user, removing from registry:", .answered = take});
    co_return selected;
}

// Whether the selected entry's instance still runs for its user: its port is
// checked first, and an entry whose port is no longer its claim's is dropped.
asio::awaitable<bool> confirm_selected(SharedRegState& state, const InstanceCalls& calls, const StoredAgent& selected) {
    auto recheck = still_callable(selected, Clock::now() + calls.time_limit);
    auto addresses = co_await std::move(recheck);
    if (!addresses) {
        remove_gone(state, {&selected});
        co_return false;
    }
    auto confirm = call_api(selected.agent, calls, std::move(*addresses));
    co_return (co_await std::move(confirm)).has_value();
}

// Marks the selected entry; one that left the store meanwhile is stored again
// as it was selected, with its claim.
void mark_selected(SharedRegState& state, const StoredAgent& selected) {
    const std::string now = now_utc_text();
    state.change([&selected, &now](AgentStore& store) {
        if (store.find(selected.key) == nullptr && store.put(selected.key, selected.agent) != nullptr)
            store.set_port_claim(selected.key, selected.claim);
        store.modify(selected.key, [&now](commons::AgentValue& value) { mark_agent_consent(value, now); });
    });
}

// APPROVED: a consent issued for `agent`, after the page's consents.
ConsentResponse approved(const commons::AgentValue& agent, const ConsentKey& key,
                         const std::optional<std::vector<std::string>>& sent) {
    std::string consent = issue_consent(agent, key);
    std::vector<std::string> consents = sent.value_or(std::vector<std::string>{});
    consents.push_back(consent);
    return ConsentResponse{std::move(consent), without_repeats(consents), ConsentState::APPROVED};
}

// A consent text whose hash holds, with the key of the entry it names and
// that entry as it was looked up.
struct Checked {
    const std::string* text;
    std::string key;
    std::optional<StoredAgent> stored;
};

// The texts whose hash holds, in order, up to the first unreadable one (its
// error in `unreadable`).
struct CheckedConsents {
    std::vector<Checked> checked;
    std::optional<VRKError> unreadable;
};
CheckedConsents check_consents(const std::vector<std::string>& texts, const ConsentKey& key) {
    CheckedConsents out;
    for (const auto& text : texts) {
        auto decoded = commons::decode_consent(text);
        if (!decoded) {
            out.unreadable = decoded.error();
            break;
        }
        const commons::ConsentDTO& consent = decoded.value();
        if (consent.signed_hash == kNotAbleToSign) {
            log_at(Level::Warn,
                   "Invalid signature found for consent:" + core::logged_page_text(consent.agent.username));
            continue;
        }
        // A consent without a hash is dropped like one whose hash differs.
        if (!consent.signed_hash || !key.verifies(consent.agent, *consent.signed_hash)) continue;
        // The hash is the consent's credential: it stays out of the log.
        log_at(Level::Debug, "The hash is correct:<hidden>");
        out.checked.push_back({&text, _get_vrk_user_host_id(consent.agent.username, consent.agent.hostname), {}});
    }
    return out;
}

// Each text looks its entry up and marks it, in order, as one step: a text
// repeated finds the entry as the first one marked it.
void look_up_and_mark(SharedRegState& state, std::vector<Checked>& checked) {
    if (checked.empty()) return;
    const std::string now = now_utc_text();
    state.change([&checked, &now](AgentStore& store) {
        for (auto& c : checked) {
            const commons::AgentValue* value = store.find(c.key);
            if (value == nullptr) continue;
            c.stored = StoredAgent{c.key, *value, store.port_claim(c.key)};
            store.modify(c.key, [&now](commons::AgentValue& entry) { mark_agent_consent(entry, now); });
        }
    });
}

// Which of the entries the texts found still run for their users: each
// instance asked once, all side by side; one whose port is no longer its
// claim's is dropped. By store key.
asio::awaitable<std::set<std::string>> confirmed_entries(SharedRegState& state, const InstanceCalls& calls,
                                                         const std::vector<Checked>& checked) {
    Entries targets;
    std::set<std::string> seen;
    for (const auto& c : checked)
        if (c.stored && seen.insert(c.key).second) targets.push_back(*c.stored);
    auto pass = call_each(targets, calls.time_limit,
                          [&](std::size_t i, std::vector<sockaddr_storage> addresses,
                              std::chrono::milliseconds left) -> asio::awaitable<bool> {
                              auto call = call_api(targets[i].agent, calls, std::move(addresses), left);
                              co_return (co_await std::move(call)).has_value();
                          });
    const std::vector<Outcome> outcomes = co_await std::move(pass);
    std::set<std::string> confirmed;
    settle(state, targets, outcomes,
           {.log_uncalled = false, .answered = [&](std::size_t i) { confirmed.insert(targets[i].key); }});
    co_return confirmed;
}

// The validation's answer: a text whose entry is gone is returned as sent; one
// whose instance confirmed gets a fresh consent of the entry as looked up
// (before this text's marking); the others are dropped.
ConsentResponse validation_answer(const std::vector<Checked>& checked, const std::set<std::string>& confirmed,
                                  const ConsentKey& key) {
    std::vector<std::string> returned;
    std::optional<std::string> issued;
    for (const auto& c : checked) {
        if (!c.stored) {
            returned.push_back(*c.text);
        } else if (confirmed.contains(c.key)) {
            issued = issue_consent(c.stored->agent, key);
            returned.push_back(*issued);
        }
    }
    const ConsentState outcome = issued ? ConsentState::APPROVED : ConsentState::REQUIRED;
    return ConsentResponse{std::move(issued), without_repeats(returned), outcome};
}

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
    const ConsentRequest& request = body.value;
    if (request.duration_in_days && *request.duration_in_days > std::numeric_limits<std::uint32_t>::max()) {
        log_at(Level::Debug, "JSON error: durationInDays is above 4294967295");
        co_return VRKError::JsonError;
    }
    auto lease = state.try_lease();
    if (!lease) co_return VRKError::VRKGenericError;
    if (commons::utils::get_ds_central_reg_enabled()) {
        auto pass = central_registry_pass(state, flows.calls, kDsPingClipboardPath);
        co_await std::move(pass);
        co_return central_answer();
    }

    auto find = find_by_code_word(state, flows.calls, request.code_word);
    const std::optional<StoredAgent> selected = co_await std::move(find);
    // REQUIRED: the page's consents exactly as sent.
    const ConsentResponse required{std::nullopt, request.consents, ConsentState::REQUIRED};
    if (!selected) co_return required;
    log_at(Level::Debug, "Selected Agent: " + describe(SelectedAgent{selected->key, selected->agent}));
    auto confirm = confirm_selected(state, flows.calls, *selected);
    if (!co_await std::move(confirm)) co_return required;
    mark_selected(state, *selected);
    co_return approved(selected->agent, *flows.key, request.consents);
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
    CheckedConsents consents = check_consents(body.value.consents, *flows.key);
    look_up_and_mark(state, consents.checked);
    if (consents.unreadable) co_return *consents.unreadable;
    auto confirm = confirmed_entries(state, flows.calls, consents.checked);
    const std::set<std::string> confirmed = co_await std::move(confirm);
    co_return validation_answer(consents.checked, confirmed, *flows.key);
}

}  // namespace vrk::registry
