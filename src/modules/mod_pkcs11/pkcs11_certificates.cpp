/*
 * Picks certificates by key usage from a list the caller has already read, so nothing here calls
 * the token. Each public selection goes through select, which applies one of the four public
 * filters, and each filter passes its sec_x509 test to the shared filter helper. No state is kept
 * between calls, and the input list is never modified.
 */
#include "modules/mod_pkcs11/pkcs11_certificates.hpp"

#include "core/log.hpp"
#include "security/sec_x509.hpp"

namespace vrk::modules::mod_pkcs11 {

namespace {

using Test = bool (*)(std::string_view);

// A record without data is skipped before the test runs, since the test needs the bytes to look
// at. Usages are tested independently, so one certificate can appear in the results of several
// filters.
CertificateList filter(std::string_view name, const CertificateList& certificates, Test test) {
    log::Span span(kPkcs11Target, name);
    CertificateList kept;
    for (const auto& info : certificates)
        if (info.data && test(*info.data)) kept.push_back(info);
    return kept;
}

// The result separates two cases: an absent list is the error, while a present list always gives
// an engaged optional. With three certificates of which none passes, the reply is an empty vector,
// not nullopt.
Result<CertificateReplies> select(std::string_view name, const std::optional<CertificateList>& certificates,
                                  CertificateList (*apply)(const CertificateList&)) {
    log::Span span(kPkcs11Target, name);
    // Must come before the loop, which dereferences the optional.
    if (!certificates) return VRKError::CertificateNotFoundError;
    std::vector<commons::CertificateResponse> out;
    for (const auto& info : apply(*certificates)) out.push_back(to_certificate_response(info));
    return CertificateReplies(std::move(out));
}

}  // namespace

CertificateList filter_certificate_by_key_usage_auth(const CertificateList& certificates) {
    return filter("filter_certificate_by_key_usage_auth", certificates, &security::sec_x509::has_key_usage_auth);
}
CertificateList filter_certificate_by_key_usage_non_rep(const CertificateList& certificates) {
    return filter("filter_certificate_by_key_usage_non_rep", certificates,
                  &security::sec_x509::has_key_usage_non_rep);
}
CertificateList filter_certificate_by_key_usage_root(const CertificateList& certificates) {
    return filter("filter_certificate_by_key_usage_root", certificates, &security::sec_x509::has_key_usage_root);
}
CertificateList filter_certificate_by_key_usage_intermediate(const CertificateList& certificates) {
    return filter("filter_certificate_by_key_usage_intermediate", certificates,
                  &security::sec_x509::has_key_usage_intermediate);
}

Result<CertificateReplies> h_get_certificate_auth(const std::optional<CertificateList>& certificates) {
    return select("h_get_certificate_auth", certificates, &filter_certificate_by_key_usage_auth);
}
Result<CertificateReplies> h_get_certificate_non_rep(const std::optional<CertificateList>& certificates) {
    return select("h_get_certificate_non_rep", certificates, &filter_certificate_by_key_usage_non_rep);
}
Result<CertificateReplies> h_get_certificate_root(const std::optional<CertificateList>& certificates) {
    return select("h_get_certificate_root", certificates, &filter_certificate_by_key_usage_root);
}
Result<CertificateReplies> h_get_certificate_inter(const std::optional<CertificateList>& certificates) {
    return select("h_get_certificate_inter", certificates, &filter_certificate_by_key_usage_intermediate);
}

}  // namespace vrk::modules::mod_pkcs11
