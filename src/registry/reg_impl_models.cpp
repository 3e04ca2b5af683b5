/*
 * Holds the registry's entries in memory and the counts that bound them: text bytes for the whole
 * store, and guests in all and per address. put, set_port_claim, recount and drop move those
 * counts together with the entry, so a change to entries_ that goes round them leaves the bounds
 * wrong. AgentStore takes no lock here and relies on its caller for that. AgentListCache keeps one
 * rendered list answer under its own mutex, and the lease admits one holder at a time.
 */
#include "registry/reg_impl_models.hpp"

#include "commons/defaults/defaults.hpp"
#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "security/device_signer.hpp"

namespace vrk::registry {

// Counts characters of text only, not the key or the map's own overhead; an absent optional adds
// 0. A user name "ann" and a port "8080" add 3 + 4 = 7.
std::size_t agent_text_bytes(const commons::AgentValue& v) {
    return v.username.size() + v.hostname.size() + v.api_ip.size() + v.api_port.size() + v.api_pid.size() +
           v.sandbox_ip.size() + v.sandbox_port.size() + v.sandbox_pid.size() + v.api_last_used.size() +
           (v.client_last_used ? v.client_last_used->size() : 0) + v.validity_in_days.size() +
           (v.consent_token ? v.consent_token->size() : 0);
}

// The pointer leads into the map's own element: it survives a rehash but not the erasure of that
// entry.
commons::AgentValue* AgentStore::find(const std::string& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
}

const commons::AgentValue* AgentStore::find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
}

GuestBounds GuestBounds::from_settings() {
    return GuestBounds{defaults::registry_guests_per_address(), defaults::registry_guests()};
}

// Only the sign of `change` matters. Each -1 must match an earlier +1 for the same claim, and
// claims that are not from elsewhere are not counted.
void AgentStore::count_guest(const PortClaim& claim, int change) {
    if (!claim.elsewhere) return;
    if (change > 0) {
        ++guests_;
        ++guests_from_[claim.from];
        return;
    }
    --guests_;
    auto it = guests_from_.find(claim.from);
    // An address with no guests left loses its row, so the map does not grow with every address
    // ever seen.
    if (it != guests_from_.end() && --it->second == 0) guests_from_.erase(it);
}

bool AgentStore::has_guest_room(const std::string& key, const std::string& from) const {
    std::size_t in_all = guests_;
    auto counted = guests_from_.find(from);
    std::size_t from_there = counted == guests_from_.end() ? 0 : counted->second;
    // A guest's own place is not held against its refresh. With 2 allowed per address and both
    // taken, a refresh of one sees 2 - 1 = 1 and passes, while a new key sees 2 and is refused. A
    // guest coming from a new address frees its place in the total only.
    if (auto it = entries_.find(key); it != entries_.end() && it->second.claim.elsewhere) {
        --in_all;
        if (it->second.claim.from == from) --from_there;
    }
    return in_all < guest_bounds_.in_all && from_there < guest_bounds_.per_address;
}

std::uint32_t AgentStore::note_unreached(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    // The first miss returns 1, so 0 can only mean that the entry is gone.
    return ++it->second.unreached;
}

void AgentStore::note_reached(const std::string& key) {
    if (auto it = entries_.find(key); it != entries_.end()) it->second.unreached = 0;
}

void AgentStore::drop(std::unordered_map<std::string, Entry>::iterator it) {
    // The claim and the byte count are read before the erase, which destroys them.
    count_guest(it->second.claim, -1);
    text_bytes_ -= it->second.bytes;
    entries_.erase(it);
    // With a place freed, the next refusal for a full store is logged again.
    full_reported_ = false;
}

bool AgentStore::has_room_for(std::size_t incoming_bytes) const {
    // The size test comes first so that the subtraction cannot wrap. With a bound of 1000 and 900
    // held, 100 more fit (900 <= 900) but 101 do not (900 <= 899).
    return entries_.size() < max_agents_ && incoming_bytes <= max_text_bytes_ &&
           text_bytes_ <= max_text_bytes_ - incoming_bytes;
}

commons::AgentValue* AgentStore::put(const std::string& key, commons::AgentValue value) {
    // Measured before the value is moved from. Replacing an existing entry keeps its claim and its
    // count of misses.
    const std::size_t bytes = agent_text_bytes(value);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (!has_room_for(bytes)) {
            if (!full_reported_) {
                log::event(kRegLogTarget, log::Level::Warn,
                           "Registry full, registration refused: " + core::logged_page_text(value.username));
                full_reported_ = true;
            }
            return nullptr;
        }
        it = entries_.emplace(key, Entry{std::move(value), bytes, PortClaim{}, 0}).first;
        text_bytes_ += bytes;
    } else {
        text_bytes_ = text_bytes_ - it->second.bytes + bytes;
        it->second.value = std::move(value);
        it->second.bytes = bytes;
    }
    return &it->second.value;
}

bool AgentStore::set_port_claim(const std::string& key, PortClaim claim) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    // The old claim is uncounted before it is overwritten: a guest moving from one address to
    // another shifts one place, and the total stays the same.
    count_guest(it->second.claim, -1);
    // Passes that could not reach a guest count only while it stays one.
    if (it->second.claim.elsewhere != claim.elsewhere) it->second.unreached = 0;
    it->second.claim = std::move(claim);
    count_guest(it->second.claim, +1);
    return true;
}

PortClaim AgentStore::port_claim(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? PortClaim{} : it->second.claim;
}

void AgentStore::recount(Entry& entry) {
    const std::size_t bytes = agent_text_bytes(entry.value);
    // entry.bytes is what the entry last added to the total, so an entry grown from 40 to 46 bytes
    // raises it by 6.
    text_bytes_ = text_bytes_ - entry.bytes + bytes;
    entry.bytes = bytes;
}

bool AgentStore::erase(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    drop(it);
    return true;
}

bool AgentStore::erase_if_unchanged(const std::string& key, const commons::AgentValue& seen) {
    auto it = entries_.find(key);
    // Only api_last_used is compared: an entry whose stamp differs from the caller's earlier copy
    // is left in place.
    if (it == entries_.end() || it->second.value.api_last_used != seen.api_last_used) return false;
    drop(it);
    return true;
}

std::vector<commons::AgentValue> AgentStore::values() const {
    std::vector<commons::AgentValue> out;
    out.reserve(entries_.size());
    // The order is the unordered map's, so callers cannot rely on it.
    for (const auto& [key, entry] : entries_) out.push_back(entry.value);
    return out;
}

std::vector<StoredAgent> AgentStore::stored() const {
    std::vector<StoredAgent> out;
    out.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) out.push_back(StoredAgent{key, entry.value, entry.claim});
    return out;
}

std::optional<http::Response> AgentListCache::find(std::uint64_t generation, bool signing) const {
    std::shared_ptr<const Kept> kept;
    {
        std::lock_guard guard(mutex_);
        // Only the pointer is copied under the mutex. A keep running meanwhile may replace kept_,
        // but this answer lives on while it is compared.
        kept = kept_;
    }
    if (!kept || kept->generation != generation || kept->signing != signing) return std::nullopt;
    // A signed answer holds only for the device key it was kept with, and one kept without a key
    // is not reused.
    if (signing && (kept->key == nullptr || kept->key != security::get_device_key())) return std::nullopt;
    return kept->answer;
}

http::Response AgentListCache::keep(std::uint64_t generation, bool signing, http::Response answer) {
    if (!answer.shared_body) {
        // Moved into a shared string once, so that copies of the answer share the body instead of
        // duplicating it.
        answer.shared_body = std::make_shared<const std::string>(std::move(answer.body));
        answer.body = std::string();
    }
    auto kept = std::make_shared<const Kept>(Kept{generation, signing, security::get_device_key(), answer});
    std::lock_guard guard(mutex_);
    // A slow rendering must not replace a newer one: with generation 8 kept, an answer of 7 is
    // returned to its caller but not kept. An equal generation does replace, as when the signing
    // setting has changed.
    if (!kept_ || kept_->generation <= generation) kept_ = std::move(kept);
    return answer;
}

SharedRegState::Lease::~Lease() {
    if (state_ == nullptr) return;
    std::lock_guard guard(state_->mutex_);
    state_->leased_ = false;
}

std::optional<SharedRegState::Lease> SharedRegState::try_lease() {
    std::lock_guard guard(mutex_);
    if (leased_) return std::nullopt;
    leased_ = true;
    // The temporary Lease is destroyed while mutex_ is still held, so moving from a Lease must
    // leave its state_ null; otherwise ~Lease would lock the same mutex again.
    return Lease(this);
}

}  // namespace vrk::registry
