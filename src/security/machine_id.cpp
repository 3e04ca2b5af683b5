/*
 * Derives a stable identifier from the host's machine GUID and the current user name by hashing
 * both as one text. The same GUID and user give the same identifier, so changing the separator,
 * the order or the fallback words would change existing identifiers.
 */
#include "security/machine_id.hpp"

#include <openssl/evp.h>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "security/keys_target.hpp"
#include "platform/host_identity.hpp"

namespace vrk::security {

std::string sha256_digest(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x4F becomes "4f", so a SHA-256 digest gives 64 lowercase
        // characters.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

std::string get_vrk_machine_id() {
    log::Span span(kKeysLogTarget, "get_vrk_machine_id");
    const auto user = platform::current_user_name();
    const auto guid = platform::machine_guid();
    // White space around the GUID is removed before hashing, while the user name goes in
    // unchanged.
    const std::string guid_text = guid ? std::string(unicode::trim(*guid)) : std::string("unknown");
    return sha256_digest(guid_text + "::" + (user ? *user : std::string("unknown")));
}

}  // namespace vrk::security
