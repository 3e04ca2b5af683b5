/*
 * Answers the registry's HTTP routes for registering an agent, listing and finding entries,
 * reporting whether the store is empty and adding CORS origins, and mounts them beside the
 * validate and consent flows. A registration passes its credential, body and peer checks first;
 * one call of state.change then creates or refreshes the entry and records its port claim. The
 * read routes copy what they need inside state.read and build their answers after it. The mounted
 * lambdas share ownership of the SharedRegState, while the CORS set is kept apart from it, in
 * commons::utils.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "registry/reg_impl.hpp"

#include "registry/reg_consent.hpp"
#include "registry/reg_entries.hpp"
#include "registry/reg_guard.hpp"
#include "registry/reg_peer.hpp"

#include <algorithm>
#include <set>

#include "commons/defaults/defaults.hpp"
#include "commons/utils/cors.hpp"
#include "core/blocking_pool.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "security/device_keys.hpp"
#include "security/machine_id.hpp"
#include "sys/host_info.hpp"
#include "sys/root_routes.hpp"

namespace vrk::registry {

namespace {

namespace asio = boost::asio;
namespace settings = commons::utils;

void debug(std::string_view message) { log::event(kRegLogTarget, log::Level::Debug, message); }

http::Response empty_answer(int status) {
    http::Response response;
    response.status = status;
    return response;
}

// The debug form of an optional list of texts: None, or Some(["a", "b"]).
std::string debug_form(const std::optional<std::vector<std::string>>& list) {
    // An empty list gives Some([]), so the log tells it apart from an absent one.
    if (!list) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) out += ", ";
        json::append_string(out, core::logged_page_text((*list)[i]));
    }
    return out + "])";
}

}  // namespace

bool is_cors_equal(const std::optional<std::vector<std::string>>& origins) {
    if (!origins || origins->empty()) return false;
    const std::vector<std::string> set = settings::cors_to_vec();
    if (set.empty()) return false;
    // The order of origins and repeats in the list do not matter, and the set may hold more: with
    // a set of a and b, the lists [b, a] and [a] give true, [a, c] gives false.
    for (const auto& origin : *origins) {
        if (std::find(set.begin(), set.end(), origin) == set.end()) return false;
    }
    return true;
}

// Each refusal returns before the store is touched. The steps that may suspend (co_await) also
// come before it, since the store's lock is not to be held while a name or an owner is looked up.
asio::awaitable<Result<gen_api::Raw>> post_ping(gen_api::Ctx& ctx, SharedRegState& state) {
    // The registrations' credential comes first: without it the body is not read.
    if (!sys::has_registry_credential(ctx.request, defaults::registry_token())) co_return VRKError::UnauthorisedError;
    if (auto refused = gen_api::json_body_precheck(ctx.request, ctx.app.json)) {
        co_return gen_api::Raw{gen_api::json_error_handler(*refused)};
    }
    auto read = json::read_record<commons::AgentRequest>(ctx.request.body);
    if (!read) co_return gen_api::Raw{gen_api::json_error_handler(read.error())};
    // From here `request` is the parsed registration, while ctx.request is the HTTP message, whose
    // connection tells who the peer is.
    const commons::AgentRequest request = std::move(read).value();
    // Its addresses are addresses, nothing a URL would read as more than a host.
    if (!addresses_are_addresses(ctx.request, request)) {
        debug("JSON error: an address of the registration is no IP address or host name");
        co_return gen_api::Raw{gen_api::json_error_handler("an address is no IP address or host name")};
    }
    // A user's entry is taken from that user's account only.
    if (!co_await may_register(ctx.request, request.username)) {
        co_return gen_api::Raw{refused_registration(ctx.request)};
    }
    // A peer elsewhere names no address of this machine: no account's rule would cover it.
    if (co_await names_this_machine(ctx.request, request)) co_return gen_api::Raw{refused_address(ctx.request)};
    // Its port is one its account listens on, and stays so while it is called.
    if (!co_await may_name_port(ctx.request, request)) co_return gen_api::Raw{refused_port(ctx.request)};
    // Read from the same connection that may_name_port judged, and stored with the entry so that
    // later calls back are held to the same peer.
    const PortClaim claim = port_claim_of(ctx.request);

    // Computed before the store is taken: the store's lock covers memory only.
    // The origins are the registry's own instance's: its identifier, from the
    // registry's own account (or root).
    const bool same_machine_id = request.machine_id == security::get_vrk_machine_id();
    // With this machine's identifier but another account, the CORS step is passed over with a
    // WARN; with another identifier it is passed over without one. The registration itself goes on
    // in both cases.
    const bool local = same_machine_id && registry_account(ctx.request);
    if (same_machine_id && !local && request.cors) warn_cors_step_skipped(ctx.request);
    // get_agent_by_id derives its key by the same function, so a lookup by user name finds what
    // was stored here.
    const std::string key = get_vrk_user_host_id(request.username);
    std::string now = now_utc_text();

    enum class Stored { yes, full, guests_full };
    // The room check, the write and the claim share one hold of the store's lock, so two guests
    // cannot both take the last free place. Keep slow work out of this lambda, because other store
    // routes wait for it.
    const Stored stored = state.change([&](AgentStore& store) {
        // A guest more than the bounds take is refused; a user of this machine never is.
        if (claim.elsewhere && !store.has_guest_room(key, claim.from)) return Stored::guests_full;
        if (store.find(key) != nullptr) {
            store.modify(key, [&](commons::AgentValue& existing) { refresh_agent_value(existing, request, now); });
        } else {
            commons::AgentValue* created = store.put(key, agent_value_from_request(request, now));
            if (created == nullptr) return Stored::full;  // refused, nothing changed
            // A new entry goes through the same refresh as an existing one, so both paths end
            // alike. `now` may be moved here as this is its last use.
            refresh_agent_value(*created, request, std::move(now));
        }
        // put leaves a new entry with an empty claim, so a guest is counted only from this call
        // on. On a refresh it replaces the earlier claim, and the guest counts follow.
        store.set_port_claim(key, claim);
        debug("CORS:" + debug_form(request.cors));
        if (local && request.cors) {
            // An empty list counts as not equal, so it reaches the else branch, where the inner
            // test then adds nothing.
            if (is_cors_equal(request.cors)) {
                debug("...CORS up to date");
            } else {
                debug("==> updating CORS for local registry");
                // Origins are added, none removed.
                if (!request.cors->empty()) {
                    // The set drops repeats before validation: [a, a, b] is checked as a and b.
                    // Only what validate_cors_list returns is inserted.
                    const std::set<std::string> given(request.cors->begin(), request.cors->end());
                    for (auto& origin : settings::validate_cors_list(given))
                        settings::insert_into_cors_set(std::move(origin));
                }
            }
        }
        return Stored::yes;
    });
    // Logged after the lock is released. A full store needs no line here, since put logs that
    // itself; both refusals give the client the same error.
    if (stored == Stored::guests_full) warn_guests_full(ctx.request);
    if (stored != Stored::yes) co_return VRKError::VRKGenericError;
    co_return gen_api::Raw{empty_answer(200)};
}

asio::awaitable<Result<gen_api::Raw>> get_agents(gen_api::Ctx& ctx, SharedRegState& state) {
    AgentListCache& cache = state.agent_list();
    // Read once, so that the lookup and the answer kept later are filed under the same setting.
    const bool signing = settings::get_response_checksum();
    if (auto kept = cache.find(state.generation(), signing)) co_return gen_api::Raw{std::move(*kept)};
    std::uint64_t generation = 0;
    auto values = state.read([&generation](const AgentStore& store, std::uint64_t current) {
        // Taken in the same read as the values, because the store may have changed since the cache
        // lookup. If that lookup saw generation 7 and this read sees 8, the answer holds the
        // entries of 8 and must be kept as 8.
        generation = current;
        return store.values();
    });
    // Rendered and signed outside the store's lock.
    http::Response answer =
        cache.keep(generation, signing, gen_api::data_response(ctx.app.user_folder, std::move(values)));
    co_return gen_api::Raw{std::move(answer)};
}

asio::awaitable<Result<commons::AgentValue>> get_agent_by_id(gen_api::Ctx&, SharedRegState& state,
                                                            gen_api::Path<AgentIdSelector> path) {
    const std::string key = get_vrk_user_host_id(path.value.agent_id);
    // Returns a copy, because the entry may be changed or erased once the lock is released. The
    // return type is spelled out since the two returns differ in type.
    auto found = state.read([&key](const AgentStore& store, std::uint64_t) -> std::optional<commons::AgentValue> {
        if (const commons::AgentValue* value = store.find(key)) return *value;
        return std::nullopt;
    });
    if (!found) co_return VRKError::AgentNotFound;
    co_return std::move(*found);
}

// Removes nothing: it answers 202 with no body while entries remain, and "done" once the store is
// empty.
asio::awaitable<Result<gen_api::Raw>> cleanup(gen_api::Ctx& ctx, SharedRegState& state) {
    const bool empty = state.read([](const AgentStore& store, std::uint64_t) { return store.empty(); });
    if (!empty) co_return gen_api::Raw{empty_answer(202)};
    co_return gen_api::Raw{gen_api::data_response(ctx.app.user_folder, std::string("done"))};
}

asio::awaitable<Result<gen_api::Raw>> post_update_cors(gen_api::Ctx& ctx, gen_api::Json<CorsUpdateRequest> body) {
    // The list's encryption names no sender: only the registry's account changes the set.
    if (!registry_account(ctx.request)) co_return gen_api::Raw{refused_cors_change(ctx.request)};
    const std::filesystem::path folder = ctx.app.user_folder;
    std::string signature = std::move(body.value.signature);
    // RSA decryption with the device key: on the blocking pool.
    auto job = [&signature, &folder] { return security::device_priv_key_decrypt(signature, folder); };
    // The job holds references to `signature` and `folder`. Both live in this coroutine's frame,
    // which stays suspended until the job has finished, so they must remain locals declared before
    // it.
    auto decrypted = co_await core::on_blocking_pool(std::move(job));
    if (!decrypted) co_return decrypted.error();
    // The decrypted text is itself base64 of the comma-separated list; a text
    // that is not canonical base64 of UTF-8 changes nothing.
    const auto origins = settings::cors_decode(decrypted.value().view());
    // Reached before the first insert, so a list is either decoded whole or adds nothing.
    if (!origins) co_return VRKError::DecryptionError;
    for (const auto& origin : *origins) settings::insert_into_cors_set(origin);
    co_return gen_api::Raw{empty_answer(200)};
}

void mount_registry_routes(http::Router::Scope& v3, const gen_api::AppDataHandle& data,
                           std::shared_ptr<SharedRegState> state, std::shared_ptr<const FlowSettings> flows) {
    // The views point at string literals, so they stay valid however long a handler keeps its row.
    // Patterns are relative to the scope: "/agents" is served as /v3/agents.
    const auto info = [](std::string_view method, std::string_view pattern, std::string_view name) {
        return gen_api::RouteInfo{method, pattern, name, kRegLogTarget, VRKError::VRKGenericError};
    };
    const auto add = [&v3](const gen_api::RouteInfo& row, http::Handler handler) {
        v3.add(std::string(row.method), row.pattern, std::move(handler));
    };
    {
        const auto row = info("PATCH", "/cleanup", "cleanup");
        // The lambda is no coroutine: it returns the awaitable of cleanup, which refers to *state.
        // Its own copy of the shared_ptr keeps that object alive, as in the routes below.
        add(row, gen_api::handler(data, row, [state](gen_api::Ctx& ctx) { return cleanup(ctx, *state); }));
    }
    {
        const auto row = info("GET", "/agents", "get_agents");
        add(row, gen_api::handler(data, row, [state](gen_api::Ctx& ctx) { return get_agents(ctx, *state); }));
    }
    {
        const auto row = info("GET", "/agents/{agent_id}", "get_agent_by_id");
        add(row, gen_api::handler(data, row, [state](gen_api::Ctx& ctx, gen_api::Path<AgentIdSelector> path) {
                return get_agent_by_id(ctx, *state, std::move(path));
            }));
    }
    {
        const auto row = info("POST", "/validate", "post_validate");
        add(row, gen_api::handler(data, row,
                                  [state, flows](gen_api::Ctx& ctx, gen_api::Json<ValidationRequest> body) {
                                      return post_validate(ctx, *state, *flows, std::move(body));
                                  }));
    }
    {
        const auto row = info("POST", "/consent", "post_consent");
        add(row, gen_api::handler(data, row,
                                  [state, flows](gen_api::Ctx& ctx, gen_api::Json<ConsentRequest> body) {
                                      return post_consent(ctx, *state, *flows, std::move(body));
                                  }));
    }
    {
        const auto row = info("POST", "/agents/ping", "post_ping");
        add(row, gen_api::handler(data, row, [state](gen_api::Ctx& ctx) { return post_ping(ctx, *state); }));
    }
    {
        const auto row = info("POST", "/cors", "post_update_cors");
        // Needs no captured state, as it changes only the CORS set, so the function is passed as
        // it is.
        add(row, gen_api::handler(data, row, &post_update_cors));
    }
}

}  // namespace vrk::registry
