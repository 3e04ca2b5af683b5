#include "modules/mod_crelan/crelan.hpp"

#include <openssl/crypto.h>

#include "modules/frames/replies.hpp"

namespace vrk::modules::mod_crelan::crelan {

namespace {

void wipe(std::optional<std::string>& text) {
    if (text) OPENSSL_cleanse(text->data(), text->size());
    text.reset();
}

// `g_sign`: one sign call on a new connection; the reply as it came (its
// verdict is read by to_crelan_sign_result).
boost::asio::awaitable<Result<::crelan::GoSignResult>> g_sign(const frames::CardCall& card,
                                                              const gen_api::SignRequest& request) {
    log::Span span(CrelanPackage::kTarget, "g_sign");
    const ::crelan::GSignRequest message = build_crelan_sign_request(card.reader_id, request);
    auto calling = mod_grpc::card_call(card.target, CrelanPackage::M::sign, message, VRKError::SandboxConnectionError,
                                       mod_grpc::go_error::ignore);
    auto reply = co_await std::move(calling);
    co_return reply;
}

}  // namespace

::crelan::GSignRequest build_crelan_sign_request(const std::string& reader_id, const gen_api::SignRequest& request) {
    ::crelan::GSignRequest message;
    message.mutable_reader_id()->set_value(reader_id);
    if (request.tx_id) message.mutable_tx_id()->set_value(*request.tx_id);
    if (request.language) message.mutable_language()->set_value(*request.language);
    message.mutable_data()->set_value(request.data);
    return message;
}

Result<commons::SignatureDataResponse> to_crelan_sign_result(const ::crelan::GoSignResult& reply) {
    if (!reply.has_success()) {
        if (!reply.has_error() || !reply.error().has_error_code()) return VRKError::ReaderError;
        switch (reply.error().error_code().value()) {
            case 103: return VRKError::InvalidPin2RetriesRemaining;
            case 104: return VRKError::InvalidPin1RetriesRemaining;
            case 105: return VRKError::PinBlockedError;
            case 106: return VRKError::InvalidPinError;
            default: return VRKError::ReaderError;
        }
    }
    commons::SignatureDataResponse out;
    out.card_signature = frames::trimmed_field(reply.has_card_signature(), reply.card_signature());
    out.reader_signature = frames::trimmed_field(reply.has_reader_signature(), reply.reader_signature());
    return out;
}

boost::asio::awaitable<frames::PinOutcome<commons::SignatureDataResponse>> sign_step(
    const frames::CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk) {
    using Outcome = frames::PinOutcome<commons::SignatureDataResponse>;
    log::Span span(CrelanPackage::kTarget, "sign_helper");
    frames::PinChoiceInput input;
    input.target = card.target;
    input.reader_id = card.reader_id;
    if (request.pin) input.pin.emplace(std::string_view(*request.pin));
    wipe(request.pin);
    input.os_dialog = request.os_dialog;
    input.timeout = request.timeout;
    input.cached_pin = std::move(cached_pin);
    input.platform = frames::pin_platform(card.ctx.app);
    auto choosing = frames::choose_pin(std::move(input), frames::PinSwitches{true, true});
    Result<frames::PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return Outcome{chosen.error()};

    // The sign message has no PIN field: the choice only decides whether the
    // signature goes ahead and what the cache keeps.
    auto signing = g_sign(card, request);
    Result<::crelan::GoSignResult> reply = co_await std::move(signing);
    if (!reply) co_return Outcome{reply.error()};
    Result<commons::SignatureDataResponse> signatures = to_crelan_sign_result(*reply);
    // As for every signing module: a `success` false or one of the four PIN
    // answers keeps nothing, and wipes the cache when its PIN was used.
    const bool refused = reply->has_success() ? !reply->success().value()
                                              : (!signatures && frames::is_pin_refusal(signatures.error()));
    frames::CacheUpdate update =
        frames::pin_to_keep(chosen->source, std::move(chosen->pin), bulk, signatures.has_value(), refused);
    // A cached PIN that served keeps its entry (and whether a card checked it).
    if (chosen->source == frames::PinSource::cache && update.action == frames::CacheAction::replace) {
        update = frames::CacheUpdate::leave();
    }
    co_return Outcome{std::move(signatures), std::move(update)};
}

}  // namespace vrk::modules::mod_crelan::crelan
