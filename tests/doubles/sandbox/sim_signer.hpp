// Real signatures for scenarios that want a card answer a page can verify: the
// digest a request carries, signed with a private key from a PEM file.
#pragma once

#include <string>
#include <string_view>

namespace vrk::sim {

// Checks that `key_file` holds an RSA or EC private key; throws ScenarioError otherwise.
void check_signing_key(const std::string& key_file);

// The base64 signature of the base64 `digest_b64` with the key in `key_file`, as a
// card makes it: RSA keys sign PKCS#1 v1.5 over the DigestInfo of the hash whose
// length the digest has (20 bytes: SHA-1; 32, 48, 64: SHA-256, -384, -512, or
// SHA3-256, -384, -512 when `algorithm` names a SHA-3 hash: "sha3_256" ...);
// EC keys sign the digest as it is (DER ECDSA). Throws ScenarioError when the key
// cannot be read, the digest is not base64 or has no such length.
std::string sign_digest(const std::string& key_file, std::string_view digest_b64, std::string_view algorithm = {});

}  // namespace vrk::sim
