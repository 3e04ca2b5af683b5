// A token's certificates picked by key usage: the authentication,
// non-repudiation, root and intermediate certificates. Each filter keeps, in
// token order, complete copies of the records whose `data` passes its
// certificate test (security/sec_x509); a selection answers them as reply
// records, or CertificateNotFoundError when the token holds no certificate
// (an empty selection is a success).
#pragma once

#include <optional>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "modules/mod_pkcs11/pkcs11_token.hpp"

namespace vrk::modules::mod_pkcs11 {

using CertificateList = std::vector<VrkCertificateInfo>;
using CertificateReplies = std::optional<std::vector<commons::CertificateResponse>>;

CertificateList filter_certificate_by_key_usage_auth(const CertificateList& certificates);
CertificateList filter_certificate_by_key_usage_non_rep(const CertificateList& certificates);
CertificateList filter_certificate_by_key_usage_root(const CertificateList& certificates);
CertificateList filter_certificate_by_key_usage_intermediate(const CertificateList& certificates);

Result<CertificateReplies> h_get_certificate_auth(const std::optional<CertificateList>& certificates);
Result<CertificateReplies> h_get_certificate_non_rep(const std::optional<CertificateList>& certificates);
Result<CertificateReplies> h_get_certificate_root(const std::optional<CertificateList>& certificates);
Result<CertificateReplies> h_get_certificate_inter(const std::optional<CertificateList>& certificates);

}  // namespace vrk::modules::mod_pkcs11
