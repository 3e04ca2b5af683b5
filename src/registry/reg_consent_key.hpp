// The registry's consent key and the consent hash made with it.
//
// A consent names an instance by its stored record; its "signedHash" is the
// HMAC-SHA256 of that record's compact JSON under a key only this registry
// holds, so a page cannot build a consent from the public record itself. The
// key is 32 random bytes in "consent.key" in the registry's folder, owner-only,
// made at the first start and read again at every later one, so consents
// stay valid across restarts. A key file that is not a regular file of 32
// bytes, owned by this user and readable by nobody else, is replaced by a new
// key (an ERROR says so, with the reason and never the key's bytes): the
// consents issued under the old one no longer validate.
// Where the file can be neither read nor written, the registry still serves,
// with a key held in memory until it ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "commons/agent.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace vrk::registry {

inline constexpr std::string_view kConsentKeyFileName = "consent.key";
inline constexpr std::size_t kConsentKeySize = 32;

class ConsentKey {
public:
    // `bytes` must hold exactly kConsentKeySize bytes.
    explicit ConsentKey(core::SecretString bytes);

    // The consent hash of `agent`: standard base64 (padded, 44 characters) of
    // HMAC-SHA256 over the agent's compact JSON.
    std::string hash(const commons::AgentValue& agent) const;

    // Whether `signed_hash` is the consent hash of `agent` (compared in
    // constant time).
    bool verifies(const commons::AgentValue& agent, std::string_view signed_hash) const;

private:
    core::SecretString bytes_;
};

// The key of `folder`: read from its "consent.key", or made and stored there
// when the file is missing or unusable. When it can be neither read nor
// stored, a new key held in memory only (an ERROR says so: the consents issued
// under it end at the next start, which tries the file again). The failure
// text only when no random key can be made. Blocks on the disk (start-up only).
Result<ConsentKey, std::string> load_consent_key(const std::filesystem::path& folder);

}  // namespace vrk::registry
