/*
 * Turns a cert-list filter into the issuer and ICC flags that cert_list_step reads.
 */
#include "modules/mod_emv/payment_card.hpp"

namespace vrk::modules::payment {

PaymentCertificateChoice choose_payment_certificates(const FilterQuery& query) {
    if (!query.filter) return {};
    // With a filter present both start false, so an empty list selects neither.
    PaymentCertificateChoice choice{false, false};
    for (const std::string& name : *query.filter) {
        if (name == "issuerPublicCertificate") choice.issuer = true;
        if (name == "ICCPublicCertificate") choice.icc = true;
    }
    return choice;
}

}  // namespace vrk::modules::payment
