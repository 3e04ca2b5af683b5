/*
 * Gives the generation-independent card templates plain function names for the 1.7 card. Each
 * wrapper fixes the generation to Beid17, moves its arguments on and returns the awaitable it
 * gets, adding no checks and no error handling of its own. Reads name a row type that selects the
 * card call, the two filtered reads pass a filter along, and the PIN operations forward to the
 * shared verify, sign and authenticate templates.
 */
#include "modules/mod_beid/mod_beid17/beidv17.hpp"

#include <utility>

#include "modules/mod_beid/beid_card.hpp"
#include "modules/mod_beid/beid_pin_card.hpp"
#include "modules/mod_beid/beid_pin_ops.hpp"

namespace vrk::modules::mod_beid::beidv17 {

namespace asio = boost::asio;
using G = Beid17;

// There is no co_await or co_return here, so this is a plain function and not a coroutine: it
// passes on the awaitable from `read`, and the caller must await it to get the result. Target
// comes first and reader id second; both are strings, so swapping them would still compile.
asio::awaitable<Result<commons::VersionData>> read_version(std::string target, std::string reader_id) {
    return read<G, rows::Version>(std::move(target), std::move(reader_id));
}
asio::awaitable<Result<commons::ModuleInfo>> read_token_info(std::string target, std::string reader_id) {
    return read<G, rows::TokenInfo>(std::move(target), std::move(reader_id));
}
// Yields the bare list of names. The `ref` object around it belongs to the route row in
// beid_routes.cpp, not to this read.
asio::awaitable<Result<std::vector<std::string>>> read_supported_algorithms(std::string target,
                                                                            std::string reader_id) {
    return read<G, rows::SupportedAlgorithms>(std::move(target), std::move(reader_id));
}
asio::awaitable<Result<commons::AddressData>> read_address(std::string target, std::string reader_id) {
    return read<G, rows::Address>(std::move(target), std::move(reader_id));
}
asio::awaitable<Result<commons::PictureData>> read_picture(std::string target, std::string reader_id) {
    return read<G, rows::Picture>(std::move(target), std::move(reader_id));
}
asio::awaitable<Result<commons::BiometricData>> read_biometric(std::string target, std::string reader_id) {
    return read<G, rows::Biometric>(std::move(target), std::move(reader_id));
}
asio::awaitable<Result<commons::AllData>> read_all_data(std::string target, std::string reader_id,
                                                        std::optional<std::vector<std::string>> filter) {
    // The `mod_beid::` qualifier is needed: the bare name would find this wrapper, which hides the
    // template of the same name in the outer namespace.
    return mod_beid::read_all_data<G>(std::move(target), std::move(reader_id), std::move(filter));
}
// The certificate reads yield a vector even for a single kind of certificate, so a caller must not
// assume exactly one element. The five of them differ only in the row type they name.
asio::awaitable<Result<std::vector<commons::CertificateResponse>>> read_root_certificate(std::string target,
                                                                                         std::string reader_id) {
    return read<G, rows::RootCertificate>(std::move(target), std::move(reader_id));
}
asio::awaitable<Result<std::vector<commons::CertificateResponse>>> read_authentication_certificate(
    std::string target, std::string reader_id) {
    return read<G, rows::AuthenticationCertificate>(std::move(target), std::move(reader_id));
}
asio::awaitable<Result<std::vector<commons::CertificateResponse>>> read_intermediate_certificate(
    std::string target, std::string reader_id) {
    return read<G, rows::IntermediateCertificate>(std::move(target), std::move(reader_id));
}
asio::awaitable<Result<std::vector<commons::CertificateResponse>>> read_encryption_certificate(
    std::string target, std::string reader_id) {
    return read<G, rows::EncryptionCertificate>(std::move(target), std::move(reader_id));
}
asio::awaitable<Result<std::vector<commons::CertificateResponse>>> read_non_repudiation_certificate(
    std::string target, std::string reader_id) {
    return read<G, rows::NonRepudiationCertificate>(std::move(target), std::move(reader_id));
}
asio::awaitable<Result<commons::AllCertificatesResponse>> read_all_certs(
    std::string target, std::string reader_id, std::optional<std::vector<std::string>> filter) {
    // Qualified for the same reason as in read_all_data. An absent filter is forwarded as absent,
    // not turned into an empty list.
    return mod_beid::read_all_certs<G>(std::move(target), std::move(reader_id), std::move(filter));
}

}  // namespace vrk::modules::mod_beid::beidv17

// ---- PIN operations (beid_pin_ops.hpp) -------------------------------------------

namespace vrk::modules::mod_beid::beidv17 {

// The PIN operations take the reader id before the target, the reverse of the reads above. Both
// are strings, so the compiler does not catch a call written in the other order.
boost::asio::awaitable<frames::PinOutcome<bool>> verify_pin(gen_api::VerifyPinRequest request, std::string reader_id,
                                                            std::string target, frames::PinPlatform platform) {
    return mod_beid::verify_pin<G>(std::move(request), std::move(reader_id), std::move(target),
                                   std::move(platform));
}

// Of the three PIN operations this is the one that takes a cached PIN. The PIN is moved on, so
// this wrapper keeps no copy of it; `bulk` is a small optional flag and is simply copied.
boost::asio::awaitable<frames::PinOutcome<CardText>> sign(gen_api::SignRequest request, std::string reader_id,
                                                          std::string target, frames::PinPlatform platform,
                                                          std::optional<core::SecretString> cached_pin,
                                                          std::optional<bool> bulk) {
    return mod_beid::sign<G>(std::move(request), std::move(reader_id), std::move(target), std::move(platform),
                             std::move(cached_pin), bulk);
}

// Returns a plain Result where the other two return a PinOutcome: authentication has no cached PIN
// and so no cache action to report.
boost::asio::awaitable<Result<CardText>> authenticate(gen_api::AuthenticationRequest request, std::string reader_id,
                                                      std::string target, frames::PinPlatform platform) {
    return mod_beid::authenticate<G>(std::move(request), std::move(reader_id), std::move(target),
                                     std::move(platform));
}

}  // namespace vrk::modules::mod_beid::beidv17
