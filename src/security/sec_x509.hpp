// Key-usage tests of one certificate, for picking a token's certificates by
// what they are for. Each takes the certificate as standard base64 of one DER
// X.509 certificate; text that is not canonical base64, bytes that are not
// exactly one certificate (nothing may follow it), a certificate whose
// extensions do not parse or that has no KeyUsage extension answer false.
// Criticality, Basic Constraints, validity and signature do not matter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrk::security::sec_x509 {

// KeyUsage has digitalSignature.
bool has_key_usage_auth(std::string_view certificate);
// KeyUsage has nonRepudiation.
bool has_key_usage_non_rep(std::string_view certificate);
// KeyUsage has keyCertSign and cRLSign, and the subject name equals the issuer name.
bool has_key_usage_root(std::string_view certificate);
// KeyUsage has keyCertSign and cRLSign, and the subject name differs from the issuer name.
bool has_key_usage_intermediate(std::string_view certificate);

// A distinguished name written out in one fixed text form (RFC 2253 order and
// escaping, attribute names as short names), so that two names with the same
// attributes and values give the same text whatever their encodings. Absent
// when the certificate does not parse.
std::optional<std::string> subject_text(std::string_view certificate);
std::optional<std::string> issuer_text(std::string_view certificate);

}  // namespace vrk::security::sec_x509
