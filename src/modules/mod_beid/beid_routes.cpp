#include "modules/mod_beid/beid_routes.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "ext_storage/ext_storage_client.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/token_paths.hpp"
#include "modules/mod_beid/beid_card.hpp"

namespace vrk::modules::mod_beid {

namespace {

boost::asio::awaitable<Result<commons::AllData>> all_data_step(const CardCall& card, Query<FilterQuery> query) {
    auto reading = card.generation == beid::kGeneration18
                       ? read_all_data<Beid18>(card.target, card.reader_id, std::move(query.value.filter))
                       : read_all_data<Beid17>(card.target, card.reader_id, std::move(query.value.filter));
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(const CardCall& card,
                                                                                Query<FilterQuery> query) {
    auto reading = card.generation == beid::kGeneration18
                       ? read_all_certs<Beid18>(card.target, card.reader_id, std::move(query.value.filter))
                       : read_all_certs<Beid17>(card.target, card.reader_id, std::move(query.value.filter));
    co_return co_await std::move(reading);
}

}  // namespace

std::string filter_debug_form(const std::optional<std::vector<std::string>>& filter) {
    if (!filter) return "None";
    std::string form = "Some([";
    for (std::size_t i = 0; i < filter->size(); ++i) {
        if (i > 0) form += ", ";
        form += log::quoted((*filter)[i]);
    }
    return form + "])";
}

void log_query_input(const Query<FilterQuery>& query) {
    log::event(beid::kBeidLogTarget, log::Level::Info,
               "Query input: " + core::logged_page_text(filter_debug_form(query.value.filter)));
}

boost::asio::awaitable<void> export_all_data(const commons::AllData& data) {
    commons::AllData copy = data;
    auto exporting = ext_storage::dispatch_export_fs_all_data(std::move(copy));
    co_await std::move(exporting);
}

// ---- the rows -------------------------------------------------------------------

namespace route_rows {
using frames::card_route;
using frames::Counted;
constexpr const frames::CardModule& M = beid::kBeidModule;

// The card steps of the single reads: the row of the card's generation.
using frames::read_step;
using frames::read_step_as;
using commons::AlgorithmReferencesResponse;
using commons::CertificatesResponse;
using G17 = Beid17;
using G18 = Beid18;
constexpr auto read_address = &read_step<rows::kAddress<G17>, rows::kAddress<G18>>;
constexpr auto read_picture = &read_step<rows::kPicture<G17>, rows::kPicture<G18>>;
constexpr auto read_biometric = &read_step<rows::kBiometric<G17>, rows::kBiometric<G18>>;
constexpr auto read_root_certificate =
    &read_step_as<CertificatesResponse, rows::kRootCertificate<G17>, rows::kRootCertificate<G18>>;
constexpr auto read_authentication_certificate =
    &read_step_as<CertificatesResponse, rows::kAuthenticationCertificate<G17>, rows::kAuthenticationCertificate<G18>>;
constexpr auto read_encryption_certificate =
    &read_step_as<CertificatesResponse, rows::kEncryptionCertificate<G17>, rows::kEncryptionCertificate<G18>>;
constexpr auto read_non_repudiation_certificate =
    &read_step_as<CertificatesResponse, rows::kNonRepudiationCertificate<G17>, rows::kNonRepudiationCertificate<G18>>;
constexpr auto read_intermediate_certificate =
    &read_step_as<CertificatesResponse, rows::kIntermediateCertificate<G17>, rows::kIntermediateCertificate<G18>>;
constexpr auto read_token_info = &read_step<rows::kTokenInfo<G17>, rows::kTokenInfo<G18>>;
constexpr auto read_version = &read_step<rows::kVersion<G17>, rows::kVersion<G18>>;
// "ref" is always written, also when the card lists none: {"ref":[]}.
constexpr auto read_supported_algorithms =
    &read_step_as<AlgorithmReferencesResponse, rows::kSupportedAlgorithms<G17>, rows::kSupportedAlgorithms<G18>>;
// The full path of a row from its tail.
template <const std::string_view& Tail>
constexpr std::string_view path = frames::token_path<beid::kBeidPathName, Tail>;
}  // namespace route_rows

constexpr gen_api::Route kRoutes[kRouteCount] = {
    route_rows::card_route<route_rows::M, route_rows::Counted::read, all_data_step, log_query_input, export_all_data>(
        "GET", route_rows::path<frames::tails::all_data>, "read_all_data"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_address>(
        "GET", route_rows::path<frames::tails::address>, "read_address"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_picture>(
        "GET", route_rows::path<frames::tails::picture>, "read_picture"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_biometric>(
        "GET", route_rows::path<frames::tails::biometric>, "read_biometric"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, all_certs_step>(
        "GET", route_rows::path<frames::tails::cert_list>, "read_all_certs"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_root_certificate>(
        "GET", route_rows::path<frames::tails::root>, "read_root_certificate"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_authentication_certificate>(
        "GET", route_rows::path<frames::tails::authentication>, "read_authentication_certificate"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_encryption_certificate>(
        "GET", route_rows::path<frames::tails::encryption>, "read_encryption_certificate"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_non_repudiation_certificate>(
        "GET", route_rows::path<frames::tails::non_repudiation>,
        "read_non_repudiation_certificate"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_intermediate_certificate>(
        "GET", route_rows::path<frames::tails::intermediate>, "read_intermediate_certificate"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_token_info>(
        "GET", route_rows::path<frames::tails::info>, "read_token_info"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_version>(
        "GET", route_rows::path<frames::tails::version>, "read_version"),
    route_rows::card_route<route_rows::M, route_rows::Counted::read, route_rows::read_supported_algorithms>(
        "GET", route_rows::path<frames::tails::supported_algorithms>, "read_supported_alogrithms"),
    route_rows::card_route<route_rows::M, route_rows::Counted::verify_pin, verify_pin_step>(
        "POST", route_rows::path<frames::tails::verify_pin>, "post_verify_pin"),
    frames::sign_route<route_rows::M, sign_step, frames::SignInput::digest>(
        route_rows::path<frames::tails::sign>, "post_sign"),
    frames::sign_route<route_rows::M, sign_step, frames::SignInput::raw_data>(
        route_rows::path<frames::tails::sign_raw>, "post_sign_raw"),
    route_rows::card_route<route_rows::M, route_rows::Counted::authenticate, authenticate_step>(
        "POST", route_rows::path<frames::tails::authenticate>, "post_authenticate"),
    frames::unsupported_route<gen_api::VerifyPinRequest>(
        "POST", route_rows::path<frames::tails::change_pin>, "post_change_pin"),
    frames::unsupported_route<gen_api::VerifyPinRequest>(
        "POST", route_rows::path<frames::tails::reset_pin>, "post_reset_pin"),
    frames::reset_bulk_pin_route(route_rows::path<frames::tails::reset_bulk_pin>, "get_reset_bulk_pin"),
    frames::unsupported_route<gen_api::VerifyPinRequest>(
        "POST", route_rows::path<frames::tails::pin_counter>, "post_pin_counter"),
};
static_assert(kRoutes[kRouteCount - 1].make != nullptr, "kRouteCount names more rows than the table has");

}  // namespace vrk::modules::mod_beid
