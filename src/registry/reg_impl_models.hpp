// The registry's application data: the agent store, one `AgentValue` per
// store key, shared by every worker of vrk-reg. It lives in memory only and
// starts empty.
//
// The store's mutex covers in-memory work only (never an await), so every
// store route is served at once and none waits for a pass. A pass that calls
// instances (the consent flow, the central-registry passes) takes a lease,
// without waiting: one pass runs at a time, and a second one is refused at
// once. A pass works from a snapshot of the store and applies its results
// afterwards; the store stays open to every other request meanwhile. Lock
// order: the store before the CORS origin set.
//
// Every change of the store counts a new generation, so what is built from
// the whole store (the signed list of GET /v3/agents) is kept until it changes.
//
// The store is bounded: at most `max_agents` entries and `max_text_bytes` of
// text. A new key beyond either is refused, and no stored entry is removed to
// make room for it: a flood of registrations never pushes out an instance that
// keeps registering. Entries of instances that stopped answering leave through
// the passes of the consent and validation flows. The first refusal after the
// store last had room logs the WARN line "Registry full, registration refused:
// <user>".
//
// Beside its record, an entry keeps whom its latest registration left its
// port to (PortClaim): the account it was judged by, which must still own the
// listening socket at the entry's port whenever a pass calls it, or a peer
// elsewhere, whose address must still not be this machine's. Only root's
// registrations (and requests over no connection) leave nobody to ask.
//
// Registrations from elsewhere are guests: bounded from each source address
// and in all (GuestBounds), called after the machine's own entries in every
// pass, and dropped once kGuestUnreachedPasses passes running could not
// reach them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/agent.hpp"
#include "http/message.hpp"
#include "security/device_signer.hpp"

namespace vrk::registry {

inline constexpr std::size_t kMaxAgents = 10'000;
inline constexpr std::size_t kMaxAgentTextBytes = 64u * 1024u * 1024u;

// The log target of the registry's handlers.
inline constexpr std::string_view kRegLogTarget = "vrk_api::registry::reg_impl";

class SharedRegState;

// Whom a registration leaves its entry's port to. An entry without an account
// is never counted as any account's: it was root's (nobody to ask) or came
// from elsewhere (its address is judged again before each call).
struct PortClaim {
    std::optional<uid_t> account{};  // the account the registration was judged by
    bool elsewhere = false;          // registered by a peer elsewhere: a guest
    std::string from{};              // a guest's source address, as its connection came
    bool operator==(const PortClaim&) const = default;
};

// How many guests (entries registered from elsewhere) the store keeps: from
// one source address, and in all. A registration that would make one more
// is refused; the machine's own users are never counted.
struct GuestBounds {
    std::size_t per_address = 32;
    std::size_t in_all = 256;
    // The installation's settings (commons/defaults: VRK_REG_GUESTS_PER_ADDRESS, VRK_REG_GUESTS).
    static GuestBounds from_settings();
};

// After this many passes running that could not reach a guest (its call not
// made within the pass's bound, or not answered where the pass keeps such an
// entry), the guest is dropped.
inline constexpr std::uint32_t kGuestUnreachedPasses = 3;

// An entry as a pass takes it from the store: its key, its record and whom
// its port is left to when it is called.
struct StoredAgent {
    std::string key;
    commons::AgentValue agent;
    PortClaim claim;
};

// The map as a flow sees it while it holds the store.
class AgentStore {
public:
    // The entry under `key`, absent when there is none.
    commons::AgentValue* find(const std::string& key);
    const commons::AgentValue* find(const std::string& key) const;
    // Inserts `value` under a key not yet stored or replaces the stored one
    // (whose port account it keeps). Null, and nothing changed, when the key is
    // new and the store is full.
    commons::AgentValue* put(const std::string& key, commons::AgentValue value);
    // Whom the port of the entry under `key` is left to; false when there is
    // no such entry.
    bool set_port_claim(const std::string& key, PortClaim claim);
    PortClaim port_claim(const std::string& key) const;
    // Changes the entry under `key` in place (its text counted again); false
    // when there is none.
    template <class F>
    bool modify(const std::string& key, F&& change) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return false;
        change(it->second.value);
        recount(it->second);
        return true;
    }
    // Whether the entry under `key` may be a guest from `from`: the guests
    // beside it (it not counted) leave room in both bounds.
    bool has_guest_room(const std::string& key, const std::string& from) const;
    std::size_t guests() const { return guests_; }
    // A pass could not reach the entry under `key`: how many passes running
    // now could not (0 when there is no such entry).
    std::uint32_t note_unreached(const std::string& key);
    // A pass reached the entry under `key`.
    void note_reached(const std::string& key);
    bool erase(const std::string& key);
    // Erases the entry under `key` unless it registered again since `seen`
    // was copied from it (its registration time differs).
    bool erase_if_unchanged(const std::string& key, const commons::AgentValue& seen);
    // Every value, in the map's own order.
    std::vector<commons::AgentValue> values() const;
    // Every entry with its key and port claim, in the map's own order.
    std::vector<StoredAgent> stored() const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::size_t text_bytes() const { return text_bytes_; }

private:
    friend class SharedRegState;
    AgentStore(std::size_t max_agents, std::size_t max_text_bytes, GuestBounds guest_bounds)
        : max_agents_(max_agents), max_text_bytes_(max_text_bytes), guest_bounds_(guest_bounds) {}

    struct Entry {
        commons::AgentValue value;
        std::size_t bytes = 0;
        PortClaim claim{};
        std::uint32_t unreached = 0;  // passes running that could not reach it
    };
    void count_guest(const PortClaim& claim, int change);
    // Whether an entry of `incoming_bytes` of text fits beside the stored ones.
    bool has_room_for(std::size_t incoming_bytes) const;
    void recount(Entry& entry);
    void drop(std::unordered_map<std::string, Entry>::iterator it);

    std::size_t max_agents_;
    std::size_t max_text_bytes_;
    GuestBounds guest_bounds_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t text_bytes_ = 0;
    std::size_t guests_ = 0;
    std::unordered_map<std::string, std::size_t> guests_from_;  // by source address
    bool full_reported_ = false;  // a refusal was logged since an entry last left
};

// Bytes of text one value holds, as the bound counts them.
std::size_t agent_text_bytes(const commons::AgentValue& value);

// The whole answer of GET /v3/agents (the list rendered and signed), kept for
// the store generation it was built from. A signed answer is kept only while
// the device key that signed it is the one in use. The kept body is one
// immutable buffer that every answer of that generation shares
// (`Response::shared_body`), never copied per request.
class AgentListCache {
public:
    // The answer kept for `generation`, when there is one.
    std::optional<http::Response> find(std::uint64_t generation, bool signing) const;
    // Keeps `answer`, unless one of a later generation is kept already; answers
    // it with its body moved into a shared buffer, kept or not.
    http::Response keep(std::uint64_t generation, bool signing, http::Response answer);

private:
    struct Kept {
        std::uint64_t generation;
        bool signing;
        security::DeviceKeyHandle key;  // the device key the answer was signed with
        http::Response answer;
    };
    mutable std::mutex mutex_;
    std::shared_ptr<const Kept> kept_;  // guarded by mutex_
};

class SharedRegState {
public:
    explicit SharedRegState(std::size_t max_agents = kMaxAgents, std::size_t max_text_bytes = kMaxAgentTextBytes,
                            GuestBounds guest_bounds = GuestBounds::from_settings())
        : store_(max_agents, max_text_bytes, guest_bounds) {}
    SharedRegState(const SharedRegState&) = delete;
    SharedRegState& operator=(const SharedRegState&) = delete;

    // Held by a pass across its calls to instances; released on destruction.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();

    private:
        friend class SharedRegState;
        explicit Lease(SharedRegState* state) : state_(state) {}
        SharedRegState* state_;
    };

    // A lease, or nothing when another pass holds it. Never waits.
    std::optional<Lease> try_lease();

    // Runs `work` on the store, which it may change. In-memory work only: it
    // must not await or block.
    template <class F>
    auto change(F&& work) {
        std::lock_guard guard(mutex_);
        ++generation_;
        return work(store_);
    }

    // Runs `work` on the store to change only what no answer shows (the
    // passes' counts of guests they could not reach): no new generation.
    // In-memory work only.
    template <class F>
    auto tend(F&& work) {
        std::lock_guard guard(mutex_);
        return work(store_);
    }

    // Runs `work` on the store without changing it; `work` also gets the
    // store's generation. In-memory work only.
    template <class F>
    auto read(F&& work) {
        std::lock_guard guard(mutex_);
        return work(static_cast<const AgentStore&>(store_), generation_);
    }

    // The number of changes so far.
    std::uint64_t generation() {
        std::lock_guard guard(mutex_);
        return generation_;
    }

    AgentListCache& agent_list() { return agent_list_; }

private:
    AgentListCache agent_list_;
    std::mutex mutex_;
    bool leased_ = false;           // guarded by mutex_
    std::uint64_t generation_ = 0;  // guarded by mutex_
    AgentStore store_;              // guarded by mutex_
};

}  // namespace vrk::registry
