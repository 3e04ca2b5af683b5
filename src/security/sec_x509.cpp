#include "security/sec_x509.hpp"

#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/base64.hpp"

namespace vrk::security::sec_x509 {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One DER certificate with its extensions parsed, nothing after it.
X509Ptr parse(std::string_view certificate) {
    auto der = base64::decode(certificate);
    if (!der || der->empty()) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    if (!x) return nullptr;
    if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) return nullptr;
    if (X509_get_extension_flags(x.get()) & EXFLAG_INVALID) return nullptr;
    return x;
}

// The KeyUsage bits (KU_*), absent without a KeyUsage extension.
std::optional<std::uint32_t> key_usage(const X509Ptr& x) {
    if (!x || !(X509_get_extension_flags(x.get()) & EXFLAG_KUSAGE)) return std::nullopt;
    return X509_get_key_usage(x.get());
}

std::optional<std::string> name_text(const X509_NAME* name) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return std::nullopt;
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// What the tests below read of one certificate. Parsing is the costly part
// (OpenSSL decodes the public key and hashes the whole certificate), and a
// token's certificates are looked at again on every request, so the facts of
// the last certificates seen are kept, keyed by their exact text.
struct Facts {
    std::optional<std::uint32_t> key_usage;
    std::optional<std::string> subject;
    std::optional<std::string> issuer;
};

Facts read_facts(std::string_view certificate) {
    Facts facts;
    auto x = parse(certificate);
    if (!x) return facts;
    facts.key_usage = key_usage(x);
    facts.subject = name_text(X509_get_subject_name(x.get()));
    facts.issuer = name_text(X509_get_issuer_name(x.get()));
    return facts;
}

// Enough for the certificates of a few tokens and cards; when full it starts
// again empty, which costs one parse per certificate.
constexpr std::size_t kKeptFacts = 64;

std::shared_ptr<const Facts> facts_of(std::string_view certificate) {
    static std::mutex lock;
    static std::unordered_map<std::string, std::shared_ptr<const Facts>> kept;
    {
        const std::lock_guard guard(lock);
        if (auto it = kept.find(std::string(certificate)); it != kept.end()) return it->second;
    }
    auto facts = std::make_shared<const Facts>(read_facts(certificate));
    const std::lock_guard guard(lock);
    if (kept.size() >= kKeptFacts) kept.clear();
    kept.emplace(std::string(certificate), facts);
    return facts;
}

bool has_usage(std::string_view certificate, std::uint32_t bits) {
    const auto facts = facts_of(certificate);
    return facts->key_usage && (*facts->key_usage & bits) == bits;
}

bool is_ca(std::string_view certificate, bool self_issued) {
    const auto facts = facts_of(certificate);
    if (!facts->key_usage || (*facts->key_usage & (KU_KEY_CERT_SIGN | KU_CRL_SIGN)) != (KU_KEY_CERT_SIGN | KU_CRL_SIGN))
        return false;
    if (!facts->subject || !facts->issuer) return false;
    return (*facts->subject == *facts->issuer) == self_issued;
}

}  // namespace

bool has_key_usage_auth(std::string_view certificate) { return has_usage(certificate, KU_DIGITAL_SIGNATURE); }
bool has_key_usage_non_rep(std::string_view certificate) { return has_usage(certificate, KU_NON_REPUDIATION); }
bool has_key_usage_root(std::string_view certificate) { return is_ca(certificate, true); }
bool has_key_usage_intermediate(std::string_view certificate) { return is_ca(certificate, false); }

std::optional<std::string> subject_text(std::string_view certificate) { return facts_of(certificate)->subject; }
std::optional<std::string> issuer_text(std::string_view certificate) { return facts_of(certificate)->issuer; }

}  // namespace vrk::security::sec_x509
