/*
 * Gathers the input of the PIN choice from a verify-pin body and its card call.
 */
#include "modules/frames/verify_pin.hpp"

namespace vrk::modules::frames {

PinChoiceInput verify_choice_input(gen_api::VerifyPinRequest& request, const CardCall& card) {
    PinChoiceInput in;
    in.target = card.target;
    in.reader_id = card.reader_id;
    // A copy, because verify_pin_step wipes the request's own PIN text right after this returns.
    if (request.pin) in.pin.emplace(std::string_view(*request.pin));
    in.os_dialog = request.os_dialog;
    in.timeout = request.timeout;
    in.platform = pin_platform(card.ctx.app);
    return in;
}

}  // namespace vrk::modules::frames
