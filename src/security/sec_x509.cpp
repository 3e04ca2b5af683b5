#include "security/sec_x509.hpp"

#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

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

bool is_ca(std::string_view certificate, bool self_issued) {
    auto x = parse(certificate);
    auto usage = key_usage(x);
    if (!usage || (*usage & (KU_KEY_CERT_SIGN | KU_CRL_SIGN)) != (KU_KEY_CERT_SIGN | KU_CRL_SIGN)) return false;
    auto subject = name_text(X509_get_subject_name(x.get()));
    auto issuer = name_text(X509_get_issuer_name(x.get()));
    if (!subject || !issuer) return false;
    return (*subject == *issuer) == self_issued;
}

}  // namespace

bool has_key_usage_auth(std::string_view certificate) {
    auto usage = key_usage(parse(certificate));
    return usage && (*usage & KU_DIGITAL_SIGNATURE);
}

bool has_key_usage_non_rep(std::string_view certificate) {
    auto usage = key_usage(parse(certificate));
    return usage && (*usage & KU_NON_REPUDIATION);
}

bool has_key_usage_root(std::string_view certificate) { return is_ca(certificate, true); }
bool has_key_usage_intermediate(std::string_view certificate) { return is_ca(certificate, false); }

std::optional<std::string> subject_text(std::string_view certificate) {
    auto x = parse(certificate);
    if (!x) return std::nullopt;
    return name_text(X509_get_subject_name(x.get()));
}

std::optional<std::string> issuer_text(std::string_view certificate) {
    auto x = parse(certificate);
    if (!x) return std::nullopt;
    return name_text(X509_get_issuer_name(x.get()));
}

}  // namespace vrk::security::sec_x509
