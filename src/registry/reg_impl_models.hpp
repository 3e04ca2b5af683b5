// The registry's application data: the agent store, one `AgentValue` per
// store key, shared by every worker of vrk-reg. It lives in memory only and
// starts empty.
//
// The store's mutex covers in-memory work only (never an await), so
// concurrent registrations wait for microseconds and none is refused. A flow
// that must hold the store across calls to instances takes a lease instead:
// taken without waiting, and while it is held every store route answers at
// once with an error. Lock order: the store before the CORS origin set.
//
// The store is bounded: at most `max_agents` entries and `max_text_bytes` of
// text. A new key beyond either evicts the least recently registered entries,
// each with the WARN line "Registry full, evicting agent: <user>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/agent.hpp"

namespace vrk::registry {

inline constexpr std::size_t kMaxAgents = 10'000;
inline constexpr std::size_t kMaxAgentTextBytes = 64u * 1024u * 1024u;

// The log target of the registry's handlers.
inline constexpr std::string_view kRegLogTarget = "vrk_api::registry::reg_impl";

class SharedRegState;

// The map as a flow sees it while it holds the store.
class AgentStore {
public:
    // The entry under `key`, absent when there is none.
    commons::AgentValue* find(const std::string& key);
    // Inserts `value` under a key not yet stored (evicting when full) or
    // replaces the stored one; either way it counts as the latest registration.
    commons::AgentValue& put(const std::string& key, commons::AgentValue value);
    // Marks an entry as registered now (the eviction order).
    void touch(const std::string& key);
    // Changes the entry under `key` in place (its text counted again, its
    // registration order kept); false when there is none.
    template <class F>
    bool modify(const std::string& key, F&& change) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return false;
        change(it->second.value);
        recount(it->second);
        return true;
    }
    bool erase(const std::string& key);
    // Every value, in the map's own order.
    std::vector<commons::AgentValue> values() const;
    // Every key with its value, in the map's own order.
    std::vector<std::pair<std::string, commons::AgentValue>> entries() const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::size_t text_bytes() const { return text_bytes_; }

private:
    friend class SharedRegState;
    AgentStore(std::size_t max_agents, std::size_t max_text_bytes)
        : max_agents_(max_agents), max_text_bytes_(max_text_bytes) {}

    struct Entry {
        commons::AgentValue value;
        std::uint64_t sequence = 0;
        std::size_t bytes = 0;
    };
    void evict_for(std::size_t incoming_bytes);
    void recount(Entry& entry);
    void drop(std::unordered_map<std::string, Entry>::iterator it);

    std::size_t max_agents_;
    std::size_t max_text_bytes_;
    std::unordered_map<std::string, Entry> entries_;
    std::map<std::uint64_t, std::string> by_sequence_;  // registration order
    std::uint64_t next_sequence_ = 0;
    std::size_t text_bytes_ = 0;
};

// Bytes of text one value holds, as the bound counts them.
std::size_t agent_text_bytes(const commons::AgentValue& value);

class SharedRegState {
public:
    explicit SharedRegState(std::size_t max_agents = kMaxAgents, std::size_t max_text_bytes = kMaxAgentTextBytes)
        : store_(max_agents, max_text_bytes) {}
    SharedRegState(const SharedRegState&) = delete;
    SharedRegState& operator=(const SharedRegState&) = delete;

    // Held by a flow across its calls to instances; released on destruction.
    class Lease {
    public:
        Lease(Lease&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        // Runs `work` on the store under its mutex (in-memory work only).
        template <class F>
        auto with_store(F&& work) {
            std::lock_guard guard(state_->mutex_);
            return work(state_->store_);
        }

    private:
        friend class SharedRegState;
        explicit Lease(SharedRegState* state) : state_(state) {}
        SharedRegState* state_;
    };

    // A lease, or nothing when one is already held. Never waits for a lease.
    std::optional<Lease> try_lease();

    // Runs `work` on the store unless a lease is held (then answers nothing
    // and `work` does not run). `work` must not await or block.
    template <class F>
    auto try_with_store(F&& work) -> std::optional<decltype(work(std::declval<AgentStore&>()))> {
        std::lock_guard guard(mutex_);
        if (leased_) return std::nullopt;
        return work(store_);
    }

private:
    std::mutex mutex_;
    bool leased_ = false;  // guarded by mutex_
    AgentStore store_;     // guarded by mutex_
};

}  // namespace vrk::registry
