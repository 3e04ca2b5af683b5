// A server's TLS configuration: the key and certificate it serves with
// (made in tls.cpp).
// No TLS library header is visible here.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vrk::http {

// A server-side TLS configuration: TLS 1.2 and 1.3 only, the "intermediate"
// cipher list for TLS 1.2 with the client's cipher preference, the default
// TLS 1.3 suites, X25519/P-256/P-384 for ECDHE and the ffdhe2048 group for DHE.
class TlsContext {
public:
    // Throws std::runtime_error when OpenSSL cannot create or configure it.
    TlsContext();
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Loads the private key from a PEM file. An encrypted key is refused
    // (nothing ever asks for a passphrase). Returns why it failed, nothing on
    // success. Load the key before the certificate chain.
    [[nodiscard]] std::optional<std::string> load_private_key(const std::filesystem::path& pem_file);

    // Loads the certificate chain (leaf first) from a PEM file. When a key is
    // loaded, a certificate that does not belong to it is refused too.
    // Returns why it failed, nothing on success.
    [[nodiscard]] std::optional<std::string> load_certificate_chain(const std::filesystem::path& pem_file);

    // Both the key and a matching certificate are loaded.
    bool ready() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The text of the 403 answer to a request from another account.

}  // namespace vrk::http
