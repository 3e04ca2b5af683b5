#include "modules/mod_emv/payment_card.hpp"

namespace vrk::modules::payment {

PaymentCertificateChoice choose_payment_certificates(const FilterQuery& query) {
    if (!query.filter) return {};
    PaymentCertificateChoice choice{false, false};
    for (const std::string& name : *query.filter) {
        if (name == "issuerPublicCertificate") choice.issuer = true;
        if (name == "ICCPublicCertificate") choice.icc = true;
    }
    return choice;
}

frames::PinChoiceInput verify_choice_input(gen_api::VerifyPinRequest& request, const CardCall& card) {
    frames::PinChoiceInput in;
    in.target = card.target;
    in.reader_id = card.reader_id;
    if (request.pin) in.pin.emplace(std::string_view(*request.pin));
    in.os_dialog = request.os_dialog;
    in.timeout = request.timeout;
    in.platform = frames::pin_platform(card.ctx.app);
    return in;
}

}  // namespace vrk::modules::payment
