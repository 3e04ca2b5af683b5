/*
 * Serves an eID card that is read over PACE: it holds the steps that take more than one card call
 * and the table that turns rows into routes. A step opens the request's PACE secret once and hands
 * the card calls a LuxRead built from it. The steps are coroutines that lend references to one
 * another, so each keeps its request data and secrets in its own frame until the inner call has
 * been awaited. Verifying and authenticating choose a PIN without the cache, while signing also
 * offers a cached PIN and reports which one to keep. kRows, kRoutes and kModule then build on each
 * other in that order.
 */
#include "modules/mod_luxid/luxid_routes.hpp"

#include <array>
#include <functional>
#include <utility>

#include "core/log.hpp"
#include "modules/frames/read_walk.hpp"
#include "modules/frames/token_pin.hpp"

namespace vrk::modules::mod_luxid {

namespace {

using luxid::LuxRead;

// The request's PACE secret, decrypted off the worker, then `read` with it.
template <class F>
auto with_pace(const CardCall& card, const PaceHeader& pace, F read)
    -> decltype(read(std::declval<const LuxRead&>())) {
    const gen_api::AppData& app = card.ctx.app;
    auto opening = gen_api::open_pace(pace, app.app_state->insecure, app.user_folder);
    const gen_api::PaceInfo info = co_await std::move(opening);
    // `lux` lives in this coroutine's frame, and `read` and what it starts hold references to it.
    // The read must therefore be awaited here; handing its awaitable back to the caller unawaited
    // would leave those references dangling.
    const LuxRead lux{card.target, card.reader_id, info};
    auto reading = read(lux);
    co_return co_await std::move(reading);
}

// The row `Row` read with the request's PACE secret into the record's member `Member`.
template <const auto& Row, auto Member, class Record>
boost::asio::awaitable<Result<void>> row_into(const LuxRead& read, Record& into) {
    // `read` outlives the call: the secret is lent, not copied.
    auto reading = frames::card_read<Row>(read.target, read.reader_id, std::cref(read.pace));
    auto part = co_await std::move(reading);
    // On a failed read the member keeps the value it had, and the error goes back to the caller.
    if (!part) co_return part.error();
    into.*Member = std::move(*part);
    co_return Result<void>{};
}

// The all-data parts, picture first.
constexpr std::array<frames::ReadStepWith<commons::AllData, LuxRead>, 2> kAllDataParts{{
    {{"picture"}, &row_into<luxid::kReadPicture, &commons::AllData::picture>},
    {{"biometric", "rn"}, &row_into<luxid::kReadBiometric, &commons::AllData::biometric>},
}};

// The certificate kinds, in their fixed read order.
constexpr std::array<frames::ReadStepWith<commons::AllCertificatesResponse, LuxRead>, 3> kCertificateKinds{{
    {{"rootCertificate"},
     &row_into<luxid::kReadRootCertificates, &commons::AllCertificatesResponse::root_certificate>},
    {{"authenticationCertificate"},
     &row_into<luxid::kReadAuthenticationCertificate, &commons::AllCertificatesResponse::authentication_certificate>},
    {{"nonRepudiationCertificate"},
     &row_into<luxid::kReadNonRepudiationCertificate,
               &commons::AllCertificatesResponse::non_repudiation_certificate>},
}};

// A body's PIN-like text as a card operation takes it (decrypted unless the
// server runs in plain; one that fails is absent).
boost::asio::awaitable<std::optional<core::SecretString>> body_secret(const CardCall& card,
                                                                      std::optional<std::string> text) {
    const gen_api::AppData& app = card.ctx.app;
    auto preparing = frames::prepare_pin_text(std::move(text), app.app_state->insecure, app.user_folder);
    std::optional<std::string> plain = co_await std::move(preparing);
    // The caller sees only an absent secret here, not an error, so a step carries on and passes
    // the empty optional to the card operation.
    if (!plain) co_return std::nullopt;
    co_return core::SecretString(std::move(*plain));
}

// Two of a body's PIN-like texts (the PIN and the new PIN, or the PIN and the
// PUK), prepared one after the other as body_secret does.
struct SecretPair {
    // The PIN in both uses.
    std::optional<core::SecretString> first;
    // The new PIN for change_pin_step, the PUK for reset_pin_step. Both members have the same
    // type, so a swapped order would still compile.
    std::optional<core::SecretString> second;
};
boost::asio::awaitable<SecretPair> body_secrets(const CardCall& card, std::optional<std::string> first,
                                                std::optional<std::string> second) {
    auto preparing_first = body_secret(card, std::move(first));
    // The first text is finished before the second is started, and an absent first one does not
    // stop the second from being prepared.
    std::optional<core::SecretString> first_secret = co_await std::move(preparing_first);
    auto preparing_second = body_secret(card, std::move(second));
    std::optional<core::SecretString> second_secret = co_await std::move(preparing_second);
    co_return SecretPair{std::move(first_secret), std::move(second_secret)};
}

// `operation` run with the request's PACE secret; its answer as {"verified": ...}.
template <class F>
boost::asio::awaitable<Result<commons::VerifyPinResponse>> verified_with_pace(const CardCall& card,
                                                                             const PaceHeader& pace, F operation) {
    auto running = with_pace(card, pace, std::move(operation));
    auto verified = co_await std::move(running);
    // This tests whether the operation failed, not what it answered: whatever value the Result
    // holds goes into the response as `verified`.
    if (!verified) co_return verified.error();
    co_return commons::VerifyPinResponse{*verified};
}

// The PIN choice's inputs of a request; the cached PIN is added by the caller.
frames::PinChoiceInput choice_input(const CardCall& card, std::optional<core::SecretString> pin,
                                    std::optional<bool> os_dialog, std::optional<std::uint64_t> timeout) {
    // `cached_pin` keeps its default here, and sign_step is the one caller that fills it in.
    frames::PinChoiceInput in;
    in.target = card.target;
    in.reader_id = card.reader_id;
    in.pin = std::move(pin);
    in.os_dialog = os_dialog;
    in.timeout = timeout;
    in.platform = frames::pin_platform(card.ctx.app);
    return in;
}

// The two sets differ in the second switch alone: with_chosen_pin uses this one, sign_step the
// other.
constexpr frames::PinSwitches kWithoutCache{true, false};
constexpr frames::PinSwitches kWithCache{true, true};

// The PIN choice without the cache, then `operation` with the chosen PIN,
// inside the span `span_name`.
template <class F>
auto with_chosen_pin(std::string_view span_name, frames::PinChoiceInput input, F operation)
    -> decltype(operation(std::declval<const std::optional<core::SecretString>&>())) {
    // The span sits in the coroutine's frame, so it covers both the choice of the PIN and the card
    // operation. The PACE secret has been opened by then, outside the span.
    log::Span span(luxid::kLuxidLogTarget, span_name);
    auto choosing = frames::choose_pin(std::move(input), kWithoutCache);
    Result<frames::PinChoice> chosen = co_await std::move(choosing);
    // A failed choice ends the request before `operation` is called, so the card gets no PIN call.
    if (!chosen) co_return chosen.error();
    // `operation` borrows the PIN from `chosen`, which stays in this frame until the await below
    // is done.
    auto operating = operation(chosen->pin);
    co_return co_await std::move(operating);
}

}  // namespace

// Opens PACE once for both parts: with_pace calls the lambda a single time, and read_selected runs
// on that one LuxRead with the request's filter. `query` and `pace` are taken by value because
// with_pace and the lambda only refer to them across the awaits.
boost::asio::awaitable<Result<commons::AllData>> all_data_step(const CardCall& card, Query<FilterQuery> query,
                                                               PaceHeader pace) {
    // The lambda moves the filter out of `query`, so a second call would find it moved from.
    auto read_parts = [&query](const LuxRead& lux) {
        return frames::read_selected<commons::AllData, LuxRead>(kAllDataParts, lux, std::move(query.value.filter));
    };
    auto reading = with_pace(card, pace, read_parts);
    co_return co_await std::move(reading);
}

// Works as all_data_step does, with kCertificateKinds as the table: up to three certificate reads
// share one opened PACE secret.
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(const CardCall& card,
                                                                                Query<FilterQuery> query,
                                                                                PaceHeader pace) {
    auto read_kinds = [&query](const LuxRead& lux) {
        return frames::read_selected<commons::AllCertificatesResponse, LuxRead>(kCertificateKinds, lux,
                                                                                std::move(query.value.filter));
    };
    auto reading = with_pace(card, pace, read_kinds);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::VerifyPinResponse>> change_pin_step(
    const CardCall& card, Json<gen_api::ChangePinRequest> body, PaceHeader pace) {
    // The body is the only source of both PINs: no PIN pad, dialog or cache.
    auto preparing = body_secrets(card, std::move(body.value.pin), std::move(body.value.new_pin));
    // Both secrets are prepared before the PACE secret is opened. They stay in this frame because
    // the lambda below lends them to g_change_pin by reference.
    const SecretPair secrets = co_await std::move(preparing);
    auto change = [&secrets](const LuxRead& lux) { return luxid::g_change_pin(lux, secrets.first, secrets.second); };
    auto changing = verified_with_pace(card, pace, change);
    co_return co_await std::move(changing);
}

// Follows the same path as change_pin_step, with the PUK as the second secret and the body's
// `reset_only` passed along.
boost::asio::awaitable<Result<commons::VerifyPinResponse>> reset_pin_step(
    const CardCall& card, Json<gen_api::ResetPinRequest> body, PaceHeader pace) {
    auto preparing = body_secrets(card, std::move(body.value.pin), std::move(body.value.puk));
    const SecretPair secrets = co_await std::move(preparing);
    // Only `pin` and `puk` were moved out of the body above, so this member is still intact. An
    // unset value is passed on unset.
    const std::optional<bool> reset_only = body.value.reset_only;
    auto reset = [&secrets, reset_only](const LuxRead& lux) {
        return luxid::g_reset_pin(lux, secrets.first, secrets.second, reset_only);
    };
    auto resetting = verified_with_pace(card, pace, reset);
    co_return co_await std::move(resetting);
}

// Nests two callbacks: with_pace supplies the LuxRead, then with_chosen_pin supplies the PIN, and
// the innermost lambda makes the card call with both.
boost::asio::awaitable<Result<commons::VerifyPinResponse>> verify_pin_step(
    const CardCall& card, Json<gen_api::VerifyPinRequest> body, PaceHeader pace) {
    auto preparing = body_secret(card, std::move(body.value.pin));
    std::optional<core::SecretString> pin = co_await std::move(preparing);
    frames::PinChoiceInput input = choice_input(card, std::move(pin), body.value.os_dialog, body.value.timeout);
    auto verify = [&input](const LuxRead& lux) {
        // `call` is a local of a lambda that returns before the card call runs. That works because
        // with_chosen_pin takes it by value into its own frame, and `lux` itself lives in
        // with_pace's frame.
        auto call = [&lux](const std::optional<core::SecretString>& chosen) { return luxid::g_verify_pin(lux, chosen); };
        return with_chosen_pin("verify_pin_helper", std::move(input), call);
    };
    auto verifying = verified_with_pace(card, pace, verify);
    co_return co_await std::move(verifying);
}

// Chooses the PIN as verify_pin_step does, but goes through with_pace directly, since its answer
// is a text to wrap in a DataResponse and not a `verified` value.
boost::asio::awaitable<Result<commons::DataResponse>> authenticate_step(
    const CardCall& card, Json<gen_api::AuthenticationRequest> body, PaceHeader pace) {
    auto preparing = body_secret(card, std::move(body.value.pin));
    std::optional<core::SecretString> pin = co_await std::move(preparing);
    frames::PinChoiceInput input = choice_input(card, std::move(pin), body.value.os_dialog, body.value.timeout);
    auto authenticate = [&input, &body](const LuxRead& lux) {
        auto call = [&lux, &body](const std::optional<core::SecretString>& chosen) {
            // Moves from the body, so this lambda can serve one call only; with_chosen_pin makes
            // no second one.
            return luxid::g_auth(lux, chosen, std::move(body.value.algorithm), std::move(body.value.data));
        };
        return with_chosen_pin("auth_helper", std::move(input), call);
    };
    auto authenticating = with_pace(card, pace, authenticate);
    auto text = co_await std::move(authenticating);
    if (!text) co_return text.error();
    co_return commons::DataResponse{std::move(*text)};
}

boost::asio::awaitable<frames::PinOutcome<std::optional<std::string>>> sign_step(
    const CardCall& card, gen_api::SignRequest request, std::optional<core::SecretString> cached_pin,
    std::optional<bool> bulk) {
    using Outcome = frames::PinOutcome<std::optional<std::string>>;
    // The signing core has checked the header under its lock.
    Result<PaceHeader> pace = gen_api::choose_pace_header(card.ctx.request);
    // Failures leave this step as an Outcome, not as a Result, and the early returns set no
    // `cache` on it.
    if (!pace) co_return Outcome{pace.error()};
    const gen_api::AppData& app = card.ctx.app;
    auto opening = gen_api::open_pace(*pace, app.app_state->insecure, app.user_folder);
    const gen_api::PaceInfo info = co_await std::move(opening);
    const LuxRead lux{card.target, card.reader_id, info};

    log::Span span(luxid::kLuxidLogTarget, "sign_helper");
    std::optional<core::SecretString> body_pin;
    // The PIN is wrapped as it stands, without the prepare_pin_text pass that body_secret makes.
    if (request.pin) body_pin.emplace(std::move(*request.pin));
    // A moved-from optional still counts as holding a value, so it is reset explicitly.
    request.pin.reset();
    frames::PinChoiceInput input = choice_input(card, std::move(body_pin), request.os_dialog, request.timeout);
    input.cached_pin = std::move(cached_pin);
    auto choosing = frames::choose_pin(std::move(input), kWithCache);
    Result<frames::PinChoice> chosen = co_await std::move(choosing);
    if (!chosen) co_return Outcome{chosen.error()};
    auto signing = luxid::g_sign(lux, chosen->pin, std::move(request.algorithm), std::move(request.data));
    Result<luxid::SignReply> reply = co_await std::move(signing);
    if (!reply) co_return Outcome{reply.error()};
    // A reply without a signature is not an error: the Outcome then carries an empty optional, and
    // pin_to_keep is told that signing did not succeed.
    const bool succeeded = reply->signature.has_value();
    Outcome out{std::move(reply->signature)};
    // The chosen PIN is moved only now, because g_sign was given it above and has finished with
    // it.
    out.cache = frames::pin_to_keep(chosen->source, std::move(chosen->pin), bulk, succeeded, reply->pin_refused);
    co_return out;
}

namespace {

// The registration order.
constexpr auto kOrder = [] {
    using enum frames::TokenRow;
    // These are the 21 rows that kRows fills, each named once. The `using enum` stays inside the
    // lambda, so short names such as `info` and `sign` do not spread into the namespace.
    return std::array{biometric, picture, address, all_data, root, authentication, encryption, issuer,
                      intermediate, non_repudiation, cert_list, reset_bulk_pin, info, supported_algorithms,
                      change_pin, reset_pin, pin_counter, verify_pin, sign, sign_raw, authenticate};
}();

// Designated initialisers have to follow the declaration order of TokenRows, so the registration
// order is given separately in `.order`. Four reads are unsupported here: address, issuer,
// intermediate and encryption. `sign` and `sign_raw` share one step.
constexpr frames::TokenRows kRows{
    .all_data = frames::pace_row<frames::Counted::read, all_data_step>,
    .address = frames::unsupported_read("read-address unsupported"),
    .picture = frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadPicture>>,
    .biometric = frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadBiometric>>,
    .info = frames::info_row,
    .reset_bulk_pin = frames::reset_bulk_pin_row,
    .authentication =
        frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadAuthenticationCertificate>>,
    .non_repudiation =
        frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadNonRepudiationCertificate>>,
    .issuer = frames::unsupported_read("issuer certificate unsupported"),
    .root = frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadRootCertificates>>,
    .intermediate = frames::unsupported_read("intermediate certificate unsupported"),
    .encryption = frames::unsupported_read("encryption certificate unsupported"),
    .cert_list = frames::pace_row<frames::Counted::read, all_certs_step>,
    .verify_pin = frames::pace_row<frames::Counted::verify_pin, verify_pin_step>,
    .sign = frames::sign_row<sign_step, luxid::kLuxidSigning>,
    .sign_raw = frames::sign_row<sign_step, luxid::kLuxidSigning>,
    .authenticate = frames::pace_row<frames::Counted::authenticate, authenticate_step>,
    .supported_algorithms =
        frames::pace_row<frames::Counted::read, &frames::pace_step<luxid::kReadSupportedAlgorithms>>.named(
            "read_supported_alogrithms"),
    .change_pin = frames::pace_row<frames::Counted::update_pin, change_pin_step>,
    .reset_pin = frames::pace_row<frames::Counted::reset_pin, reset_pin_step>,
    .pin_counter =
        frames::pace_row<frames::Counted::read,
                         &frames::pace_body_step<luxid::kReadPinTryCounter, gen_api::GetPinTryCounterRequest>>,
    .order = kOrder,
    .path_name = luxid::kLuxidPathName,
};

// kRows is a template argument, so the whole table must be a compile-time constant.
constexpr auto kRoutes = frames::token_routes<luxid::kLuxidCard, kRows>();

}  // namespace

// A constexpr variable has internal linkage by default; the `extern` declaration in the header is
// what makes this one visible to other sources.
constexpr gen_api::Module kModule = frames::card_module(luxid::kLuxidCard, kRoutes);

}  // namespace vrk::modules::mod_luxid
