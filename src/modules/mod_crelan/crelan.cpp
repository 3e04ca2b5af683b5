/*
 * Signs with Crelan cards and binds the module's payment routes to their steps. A sign request
 * goes through the PIN choice, then through one card call built by `build_crelan_sign_request` and
 * read back by `to_crelan_signatures`, and last through the outcome rule that pairs the signatures
 * with a cache update. The other routes run shared payment and PIN steps instantiated for the
 * `Crelan` traits.
 */
#include "modules/mod_crelan/crelan.hpp"

#include <functional>
#include <utility>

#include "modules/frames/replies.hpp"
#include "modules/frames/token_service.hpp"

namespace vrk::modules::mod_crelan::crelan {

::crelan::GSignRequest build_crelan_sign_request(const std::string& reader_id, const gen_api::SignRequest& request) {
    ::crelan::GSignRequest message;
    message.mutable_reader_id()->set_value(reader_id);
    // A wrapper field exists only once its `mutable_` accessor has been called, so a missing txId
    // or language stays absent, while one given as an empty text is sent as present.
    if (request.tx_id) message.mutable_tx_id()->set_value(*request.tx_id);
    if (request.language) message.mutable_language()->set_value(*request.language);
    message.mutable_data()->set_value(request.data);
    return message;
}

commons::SignatureDataResponse to_crelan_signatures(const ::crelan::GoSignResult& reply) {
    commons::SignatureDataResponse out;
    // Presence is passed beside the value because the getter of an unset protobuf message field
    // returns a default instance, which alone would look like an empty signature.
    out.card_signature = frames::trimmed_field(reply.has_card_signature(), reply.card_signature());
    out.reader_signature = frames::trimmed_field(reply.has_reader_signature(), reply.reader_signature());
    return out;
}

boost::asio::awaitable<frames::PinOutcome<commons::SignatureDataResponse>> sign_step(
    const frames::CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk) {
    using Outcome = frames::PinOutcome<commons::SignatureDataResponse>;
    log::Span span(Crelan::kTarget, "sign_helper");
    // The request's PIN moves into the choice (its text wiped).
    frames::PinChoiceInput input = frames::token_service::pin_choice_input(card, request);
    input.cached_pin = std::move(cached_pin);
    auto choosing = frames::choose_pin(std::move(input), frames::PinSwitches{true, true});
    Result<frames::PinChoice> chosen = co_await std::move(choosing);
    // A failed choice ends the step here, before any sign call reaches the card.
    if (!chosen) co_return Outcome{chosen.error()};

    // The sign message has no PIN field: the choice only decides whether the
    // signature goes ahead and what the cache keeps.
    auto signing = frames::card_read<kSign>(card.target, card.reader_id, std::cref(request));
    // The call holds `request` by reference; the coroutine's own parameter keeps it alive until
    // this await is over.
    frames::SignAnswer<commons::SignatureDataResponse> answer = frames::sign_answer(co_await std::move(signing));
    // As for every signing module: a `success` false or one of the four PIN
    // answers keeps nothing, and wipes the cache when its PIN was used.
    const frames::PinSource source = chosen->source;
    // The choice is moved from here, which is why its source was copied out first.
    Outcome out = frames::sign_outcome(std::move(answer), std::move(*chosen), bulk);
    // A cached PIN that served keeps its entry (and whether a card checked it).
    if (source == frames::PinSource::cache && out.cache.action == frames::CacheAction::replace) {
        // Only a replace is turned into a leave: a cached PIN followed by a good signature leaves
        // the entry untouched, a wipe after a refusal still happens, and a PIN from another source
        // still replaces the entry.
        out.cache = frames::CacheUpdate::leave();
    }
    co_return out;
}

}  // namespace vrk::modules::mod_crelan::crelan

namespace vrk::modules::mod_crelan {

namespace {

namespace rows {
using frames::card_route;
using frames::Counted;
using P = Crelan;
constexpr const frames::CardModule& C = crelan::kCrelanModule;
}  // namespace rows

// Both sign rows share `sign_step` and the signing options; they differ only in whether the input
// is read as a digest or as raw data.
constexpr gen_api::Route kRoutes[] = {
    rows::card_route<rows::C, rows::Counted::read, payment::application_data_step<rows::P>>(
        "GET", "/modules/crelan/apps/payment/readers/{reader_id}/application-data", "get_application_data"),
    rows::card_route<rows::C, rows::Counted::read, &payment::icc_cert_step<rows::P>, nullptr, nullptr,
                     &payment::log_reader_and_aid>(
        "GET", "/modules/crelan/apps/payment/{aid}/readers/{reader_id}/icc-cert", "get_icc_cert"),
    rows::card_route<rows::C, rows::Counted::read, &payment::issuer_cert_step<rows::P>, nullptr, nullptr,
                     &payment::log_reader_and_aid>(
        "GET", "/modules/crelan/apps/payment/{aid}/readers/{reader_id}/issuer-cert", "get_issuer_cert"),
    rows::card_route<rows::C, rows::Counted::read, &payment::cert_list_step<rows::P>>(
        "GET", "/modules/crelan/apps/payment/{aid}/readers/{reader_id}/cert-list", "get_cert_list"),
    frames::sign_route<rows::C, &crelan::sign_step, frames::SignInput::digest, crelan::kCrelanSigning>(
        "/modules/crelan/apps/payment/readers/{reader_id}/sign", "post_sign"),
    frames::sign_route<rows::C, &crelan::sign_step, frames::SignInput::raw_data, crelan::kCrelanSigning>(
        "/modules/crelan/apps/payment/readers/{reader_id}/sign_raw", "post_sign_raw"),
    rows::card_route<rows::C, rows::Counted::verify_pin, &frames::verify_pin_step<rows::P>>(
        "POST", "/modules/crelan/apps/payment/readers/{reader_id}/verify-pin", "post_verify_pin"),
    rows::card_route<rows::C, rows::Counted::read, payment::data_step<rows::P>>(
        "GET", "/modules/crelan/apps/payment/readers/{reader_id}/data", "get_data"),
};

}  // namespace

constexpr gen_api::Module kModule = frames::card_module(crelan::kCrelanModule, kRoutes);

}  // namespace vrk::modules::mod_crelan
