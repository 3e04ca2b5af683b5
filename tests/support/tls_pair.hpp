// Throw-away TLS material for tests: a self-signed certificate for "localhost"
// and 127.0.0.1 with its unencrypted private key, both PEM. Every test that
// needs a TLS pair takes it from here.
#pragma once

#include <filesystem>
#include <string>

namespace vrk::test {

struct TlsPair {
    std::filesystem::path key;          // PEM private key, unencrypted
    std::filesystem::path certificate;  // PEM self-signed certificate
};

enum class TlsKeyKind { rsa, ec };

// Makes a new pair in `folder` as "<stem>.pem" (key) and "<stem>.cer"
// (certificate); throws when the openssl tool fails.
TlsPair make_tls_pair(const std::filesystem::path& folder, TlsKeyKind kind = TlsKeyKind::rsa,
                      const std::string& stem = "vrk");

// The RSA pair of this test program, made on first use and kept (in a
// temporary folder) until the program ends.
const TlsPair& test_tls_pair();

// Copies the program's pair into `folder` as "vrk.pem" and "vrk.cer", the
// files vrk-api loads from its user folder.
void copy_tls_pair(const std::filesystem::path& folder);

}  // namespace vrk::test
