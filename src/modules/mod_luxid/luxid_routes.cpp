#include "modules/mod_luxid/luxid_routes.hpp"

#include <array>
#include <utility>

#include "modules/frames/read_walk.hpp"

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
    const LuxRead lux{card.target, card.reader_id, info};
    auto reading = read(lux);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<void>> picture_into(const LuxRead& read, commons::AllData& into) {
    auto reading = luxid::g_read_picture(read);
    auto picture = co_await std::move(reading);
    if (!picture) co_return picture.error();
    into.picture = std::move(*picture);
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> biometric_into(const LuxRead& read, commons::AllData& into) {
    auto reading = luxid::g_read_biometric(read);
    auto biometric = co_await std::move(reading);
    if (!biometric) co_return biometric.error();
    into.biometric = std::move(*biometric);
    co_return Result<void>{};
}

// The all-data parts, picture first.
constexpr std::array<frames::ReadStepWith<commons::AllData, LuxRead>, 2> kAllDataParts{{
    {{"picture"}, &picture_into},
    {{"biometric", "rn"}, &biometric_into},
}};

template <auto Read, auto Member>
boost::asio::awaitable<Result<void>> certificates_into(const LuxRead& read, commons::AllCertificatesResponse& into) {
    auto reading = Read(read);
    auto certificates = co_await std::move(reading);
    if (!certificates) co_return certificates.error();
    into.*Member = std::move(*certificates);
    co_return Result<void>{};
}

// The certificate kinds, in their fixed read order.
constexpr std::array<frames::ReadStepWith<commons::AllCertificatesResponse, LuxRead>, 3> kCertificateKinds{{
    {{"rootCertificate"},
     &certificates_into<luxid::g_read_root_certificates, &commons::AllCertificatesResponse::root_certificate>},
    {{"authenticationCertificate"},
     &certificates_into<luxid::g_read_authentication_certificate,
                        &commons::AllCertificatesResponse::authentication_certificate>},
    {{"nonRepudiationCertificate"},
     &certificates_into<luxid::g_read_non_repudiation_certificate,
                        &commons::AllCertificatesResponse::non_repudiation_certificate>},
}};

}  // namespace

boost::asio::awaitable<Result<commons::BiometricData>> biometric_step(const CardCall& card, PaceHeader pace) {
    auto reading = with_pace(card, pace, &luxid::g_read_biometric);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::PictureData>> picture_step(const CardCall& card, PaceHeader pace) {
    auto reading = with_pace(card, pace, &luxid::g_read_picture);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::AllData>> all_data_step(const CardCall& card, Query<FilterQuery> query,
                                                               PaceHeader pace) {
    auto read_parts = [&query](const LuxRead& lux) {
        return frames::read_selected<commons::AllData, LuxRead>(kAllDataParts, lux, std::move(query.value.filter));
    };
    auto reading = with_pace(card, pace, read_parts);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> root_certificate_step(const CardCall& card,
                                                                                   PaceHeader pace) {
    auto reading = with_pace(card, pace, &luxid::g_read_root_certificates);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> authentication_certificate_step(const CardCall& card,
                                                                                             PaceHeader pace) {
    auto reading = with_pace(card, pace, &luxid::g_read_authentication_certificate);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> non_repudiation_certificate_step(const CardCall& card,
                                                                                              PaceHeader pace) {
    auto reading = with_pace(card, pace, &luxid::g_read_non_repudiation_certificate);
    co_return co_await std::move(reading);
}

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

boost::asio::awaitable<Result<commons::AlgorithmReferencesResponse>> supported_algorithms_step(const CardCall& card,
                                                                                               PaceHeader pace) {
    auto reading = with_pace(card, pace, &luxid::g_read_supported_algorithms);
    auto refs = co_await std::move(reading);
    if (!refs) co_return refs.error();
    // Always written, also when the card lists none: {"ref":[]}.
    co_return commons::AlgorithmReferencesResponse{std::move(*refs)};
}

boost::asio::awaitable<Result<commons::PinTryCounterResponse>> pin_counter_step(
    const CardCall& card, Json<gen_api::GetPinTryCounterRequest> body, PaceHeader pace) {
    // 0 the global PIN, 1 the local one (also when the body names none).
    const std::int32_t reference = body.value.reference == gen_api::PinReference::Global ? 0 : 1;
    auto read_counter = [reference](const LuxRead& lux) { return luxid::g_read_pin_try_counter(lux, reference); };
    auto reading = with_pace(card, pace, read_counter);
    auto counter = co_await std::move(reading);
    if (!counter) co_return counter.error();
    co_return commons::PinTryCounterResponse{*counter};
}

}  // namespace vrk::modules::mod_luxid
