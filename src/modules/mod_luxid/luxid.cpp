/*
 * Holds the reply conversions and the PIN, signing and authentication calls of the Luxembourg eID
 * card. Each g_ function hands its card-call row from the header to card_read, together with the
 * target, the reader, the PACE data and its own arguments. The row names the request builder, the
 * method and the conversion applied to the reply. The functions keep no state, but they hold
 * references to the caller's secrets until their await ends.
 */
#include "modules/mod_luxid/luxid.hpp"

#include <functional>
#include <utility>

#include <openssl/crypto.h>

#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/methods/luxeid.hpp"

namespace vrk::modules::mod_luxid::luxid {

namespace {

// The PIN change and reset: an error part has already failed the call.
template <class Reply>
std::optional<bool> success_of(const Reply& reply) {
    // Three answers are possible: true, false, and no value when the card service left `success`
    // out. Callers must not take the missing value for false.
    return mod_grpc::optional_of(reply.has_success(), reply.success());
}

}  // namespace

// The bytes are overwritten before clear(), which only resets the length and would leave the old
// text in memory. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory
// that is not read again. The field itself stays present, with an empty text.
void wipe(google::protobuf::StringValue& field) {
    std::string& text = *field.mutable_value();
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

commons::BiometricData to_biometric_data(const ::luxeid::GoBiometricData& reply) {
    // The card's own names, on the shared identity record: the document number
    // goes to "chipNumber", the issuing state to "cardDeliveryMunicipality".
    commons::BiometricData out;
    // The presence flag goes along with each value because protobuf returns a default object for
    // an unset message field, which would look just like an empty text.
    out.birth_date = frames::trimmed_field(reply.has_birth_date(), reply.birth_date());
    out.card_delivery_municipality = frames::trimmed_field(reply.has_issuing_state(), reply.issuing_state());
    out.card_validity_date_begin = frames::trimmed_field(reply.has_validity_start_date(), reply.validity_start_date());
    out.card_validity_date_end = frames::trimmed_field(reply.has_validity_end_date(), reply.validity_end_date());
    out.chip_number = frames::trimmed_field(reply.has_document_number(), reply.document_number());
    out.document_type = frames::trimmed_field(reply.has_document_type(), reply.document_type());
    out.first_names = frames::trimmed_field(reply.has_first_name(), reply.first_name());
    out.name = frames::trimmed_field(reply.has_last_name(), reply.last_name());
    out.nationality = frames::trimmed_field(reply.has_nationality(), reply.nationality());
    out.raw_data = frames::trimmed_field(reply.has_raw_data(), reply.raw_data());
    out.sex = frames::trimmed_field(reply.has_gender(), reply.gender());
    return out;
}

commons::PictureData to_picture_data(const ::luxeid::GoPicture& reply) {
    commons::PictureData out;
    out.picture = frames::trimmed_field(reply.has_picture(), reply.picture());
    // The sizes are numbers in the reply and decimal text in the record: 240 becomes "240" and a
    // sent 0 becomes "0". An unset size is not written at all.
    if (reply.has_width()) out.width = std::to_string(reply.width().value());
    if (reply.has_height()) out.height = std::to_string(reply.height().value());
    return out;
}

// The list holds one entry even when the reply has no data, so its length does not tell whether a
// certificate was read; look at the entry's `certificate`.
commons::CertificatesResponse to_certificate(const ::luxeid::GoByteBuffer& reply) {
    commons::CertificateResponse certificate;
    certificate.certificate = frames::trimmed_field(reply.has_data(), reply.data());
    return commons::CertificatesResponse{std::vector<commons::CertificateResponse>{std::move(certificate)}};
}

// A counter of 0 that was sent stays a value and is not confused with an absent one.
commons::PinTryCounterResponse to_pin_try_counter(const ::luxeid::GoPinTryCounter& reply) {
    return commons::PinTryCounterResponse{
        mod_grpc::opt(reply, &::luxeid::GoPinTryCounter::has_counter, &::luxeid::GoPinTryCounter::counter)};
}

// An ordinary function rather than the template itself, because the kChangePin row in the header
// takes its address while success_of is local to this source.
std::optional<bool> to_pin_change_success(const ::luxeid::GoChangeResult& reply) { return success_of(reply); }

std::optional<bool> to_pin_reset_success(const ::luxeid::GoResetResult& reply) { return success_of(reply); }

// The awaitable starts only when awaited, and std::cref passes the PACE data and the PIN on
// without copying them here. The objects behind `read` and `pin` therefore have to live until the
// await is over; a temporary PIN would dangle if the awaitable were stored and awaited later.
boost::asio::awaitable<Result<bool>> g_verify_pin(const LuxRead& read, const std::optional<core::SecretString>& pin) {
    auto verifying = frames::card_read<kVerifyPin>(read.target, read.reader_id, std::cref(read.pace), std::cref(pin));
    co_return co_await std::move(verifying);
}

boost::asio::awaitable<Result<std::optional<bool>>> g_change_pin(const LuxRead& read,
                                                                 const std::optional<core::SecretString>& pin,
                                                                 const std::optional<core::SecretString>& new_pin) {
    // The PIN and the new PIN have the same type, so swapping them would still compile. The order
    // has to match PacePinRequest::make, which takes the current PIN first.
    auto changing = frames::card_read<kChangePin>(read.target, read.reader_id, std::cref(read.pace), std::cref(pin),
                                                  std::cref(new_pin));
    co_return co_await std::move(changing);
}

boost::asio::awaitable<Result<std::optional<bool>>> g_reset_pin(const LuxRead& read,
                                                                const std::optional<core::SecretString>& pin,
                                                                const std::optional<core::SecretString>& puk,
                                                                std::optional<bool> reset_only) {
    // The trailing `reset_only` selects the builder overload that writes the PUK. It is passed by
    // value, and an empty one leaves the field out, which differs from sending false.
    auto resetting = frames::card_read<kResetPin>(read.target, read.reader_id, std::cref(read.pace), std::cref(pin),
                                                  std::cref(puk), reset_only);
    co_return co_await std::move(resetting);
}

boost::asio::awaitable<Result<SignReply>> g_sign(const LuxRead& read, const std::optional<core::SecretString>& pin,
                                                 std::string algorithm, std::string data) {
    // Only the secrets go by reference; `algorithm` and `data` are moved into the call, as they
    // are not needed here afterwards.
    auto signing = frames::card_read<kSign>(read.target, read.reader_id, std::cref(read.pace), std::cref(pin),
                                            std::move(algorithm), std::move(data));
    // sign_answer needs the finished result, failures included, because some of the PIN errors
    // also count as the card refusing the PIN.
    co_return frames::sign_answer(co_await std::move(signing));
}

boost::asio::awaitable<Result<std::optional<std::string>>> g_auth(const LuxRead& read,
                                                                  const std::optional<core::SecretString>& pin,
                                                                  std::string algorithm, std::string data) {
    auto authenticating = frames::card_read<kAuth>(read.target, read.reader_id, std::cref(read.pace), std::cref(pin),
                                                   std::move(algorithm), std::move(data));
    // Unlike g_sign, the result is returned as it is, so a caller sees a refused PIN only as an
    // error or as missing data.
    co_return co_await std::move(authenticating);
}

}  // namespace vrk::modules::mod_luxid::luxid
