#include "registry/reg_impl_models.hpp"

#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "security/device_signer.hpp"

namespace vrk::registry {

std::size_t agent_text_bytes(const commons::AgentValue& v) {
    return v.username.size() + v.hostname.size() + v.api_ip.size() + v.api_port.size() + v.api_pid.size() +
           v.sandbox_ip.size() + v.sandbox_port.size() + v.sandbox_pid.size() + v.api_last_used.size() +
           (v.client_last_used ? v.client_last_used->size() : 0) + v.validity_in_days.size() +
           (v.consent_token ? v.consent_token->size() : 0);
}

commons::AgentValue* AgentStore::find(const std::string& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
}

const commons::AgentValue* AgentStore::find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.value;
}

void AgentStore::drop(std::unordered_map<std::string, Entry>::iterator it) {
    text_bytes_ -= it->second.bytes;
    entries_.erase(it);
    full_reported_ = false;
}

bool AgentStore::has_room_for(std::size_t incoming_bytes) const {
    return entries_.size() < max_agents_ && incoming_bytes <= max_text_bytes_ &&
           text_bytes_ <= max_text_bytes_ - incoming_bytes;
}

commons::AgentValue* AgentStore::put(const std::string& key, commons::AgentValue value) {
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
        it = entries_.emplace(key, Entry{std::move(value), bytes, std::nullopt}).first;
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
    it->second.claim = claim;
    return true;
}

PortClaim AgentStore::port_claim(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? PortClaim{} : it->second.claim;
}

void AgentStore::recount(Entry& entry) {
    const std::size_t bytes = agent_text_bytes(entry.value);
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
    if (it == entries_.end() || it->second.value.api_last_used != seen.api_last_used) return false;
    drop(it);
    return true;
}

std::vector<commons::AgentValue> AgentStore::values() const {
    std::vector<commons::AgentValue> out;
    out.reserve(entries_.size());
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
        kept = kept_;
    }
    if (!kept || kept->generation != generation || kept->signing != signing) return std::nullopt;
    if (signing && (kept->key == nullptr || kept->key != security::get_device_key())) return std::nullopt;
    return kept->answer;
}

http::Response AgentListCache::keep(std::uint64_t generation, bool signing, http::Response answer) {
    if (!answer.shared_body) {
        answer.shared_body = std::make_shared<const std::string>(std::move(answer.body));
        answer.body = std::string();
    }
    auto kept = std::make_shared<const Kept>(Kept{generation, signing, security::get_device_key(), answer});
    std::lock_guard guard(mutex_);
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
    return Lease(this);
}

}  // namespace vrk::registry
