/*
 * Builds the Belgian eID module's route table and holds the steps behind its two filtered reads. A
 * row names either one single read for both generations, from which the frame takes the card's
 * own, or a step that makes that choice itself, as the all-data, certificate-list, PIN and signing
 * rows do. The all-data row also logs the query and exports the result through the two helpers
 * defined here. `kRows` says what each route does and `kOrder` in which order the routes are
 * registered.
 */
#include "modules/mod_beid/beid_routes.hpp"

#include <array>
#include <utility>

#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "ext_storage/ext_storage_client.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/token_route_set.hpp"
#include "modules/mod_beid/beid_card.hpp"

namespace vrk::modules::mod_beid {

namespace {

// `card` is a reference and an asio awaitable starts running when it is awaited, so the caller
// must keep the card call alive until this step has finished.
boost::asio::awaitable<Result<commons::AllData>> all_data_step(const CardCall& card, Query<FilterQuery> query) {
    // One arm of the conditional runs, so the filter is moved out once. After this line `query` no
    // longer holds a usable filter, and anything that wants to show it must run earlier.
    auto reading = card.generation == beid::kGeneration18
                       ? read_all_data<Beid18>(card.target, card.reader_id, std::move(query.value.filter))
                       : read_all_data<Beid17>(card.target, card.reader_id, std::move(query.value.filter));
    co_return co_await std::move(reading);
}

// Works like all_data_step, but its row has neither the query log nor the export.
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(const CardCall& card,
                                                                                Query<FilterQuery> query) {
    auto reading = card.generation == beid::kGeneration18
                       ? read_all_certs<Beid18>(card.target, card.reader_id, std::move(query.value.filter))
                       : read_all_certs<Beid17>(card.target, card.reader_id, std::move(query.value.filter));
    co_return co_await std::move(reading);
}

}  // namespace

std::string filter_debug_form(const std::optional<std::vector<std::string>>& filter) {
    // An absent filter and an empty one stay distinct in the log: no filter gives None, an empty
    // list gives Some([]).
    if (!filter) return "None";
    std::string form = "Some([";
    for (std::size_t i = 0; i < filter->size(); ++i) {
        // The separator goes before every value but the first, so a single value "a" gives
        // Some(["a"]) with no trailing comma.
        if (i > 0) form += ", ";
        form += log::quoted((*filter)[i]);
    }
    return form + "])";
}

// Takes the query by const reference and leaves the filter in place for all_data_step, which moves
// it out later.
void log_query_input(const Query<FilterQuery>& query) {
    log::event(beid::kBeidLogTarget, log::Level::Info,
               "Query input: " + core::logged_page_text(filter_debug_form(query.value.filter)));
}

boost::asio::awaitable<void> export_all_data(const commons::AllData& data) {
    // The dispatch consumes what it is given, so it gets a copy and the caller's data stays whole.
    commons::AllData copy = data;
    auto exporting = ext_storage::dispatch_export_fs_all_data(std::move(copy));
    // Awaiting here means the caller goes on after the dispatch has completed. No result is handed
    // back, so the caller learns nothing of the outcome from a return value.
    co_await std::move(exporting);
}

// ---- the rows -------------------------------------------------------------------

namespace {

using commons::AlgorithmReferencesResponse;
using commons::CertificatesResponse;
using frames::Counted;
using frames::TokenRow;
using G17 = Beid17;
using G18 = Beid18;

// The registration order.
constexpr auto kOrder = [] {
    using enum TokenRow;
    // The lambda keeps `using enum` local, so short names such as `info`, `sign` and `version` do
    // not spread into the namespace. The order here is independent of the order of the members in
    // `kRows`. It lists 21 rows, the same number as kRouteCount; a row added here needs that
    // constant raised too.
    return std::array{all_data, address, picture, biometric, cert_list, root, authentication, encryption,
                      non_repudiation, intermediate, info, version, supported_algorithms, verify_pin, sign,
                      sign_raw, authenticate, change_pin, reset_pin, reset_bulk_pin, pin_counter};
}();

// A single read takes the card-call row of the card's generation.
constexpr frames::TokenRows kRows{
    .all_data = frames::card_row<Counted::read, all_data_step, log_query_input, export_all_data>,
    .address = frames::read_row<rows::kAddress<G17>, rows::kAddress<G18>>,
    .picture = frames::read_row<rows::kPicture<G17>, rows::kPicture<G18>>,
    .biometric = frames::read_row<rows::kBiometric<G17>, rows::kBiometric<G18>>,
    .info = frames::read_row<rows::kTokenInfo<G17>, rows::kTokenInfo<G18>>,
    .version = frames::read_row<rows::kVersion<G17>, rows::kVersion<G18>>,
    .reset_bulk_pin = frames::reset_bulk_pin_row,
    .authentication = frames::read_row_as<CertificatesResponse, rows::kAuthenticationCertificate<G17>,
                                          rows::kAuthenticationCertificate<G18>>,
    .non_repudiation = frames::read_row_as<CertificatesResponse, rows::kNonRepudiationCertificate<G17>,
                                           rows::kNonRepudiationCertificate<G18>>,
    .root = frames::read_row_as<CertificatesResponse, rows::kRootCertificate<G17>, rows::kRootCertificate<G18>>,
    .intermediate = frames::read_row_as<CertificatesResponse, rows::kIntermediateCertificate<G17>,
                                        rows::kIntermediateCertificate<G18>>,
    .encryption = frames::read_row_as<CertificatesResponse, rows::kEncryptionCertificate<G17>,
                                      rows::kEncryptionCertificate<G18>>,
    .cert_list = frames::card_row<Counted::read, all_certs_step>,
    .verify_pin = frames::card_row<Counted::verify_pin, verify_pin_step>,
    .sign = frames::sign_row<sign_step>,
    .sign_raw = frames::sign_row<sign_step>,
    .authenticate = frames::card_row<Counted::authenticate, authenticate_step>,
    // "ref" is always written, also when the card lists none: {"ref":[]}.
    .supported_algorithms = frames::read_row_as<AlgorithmReferencesResponse, rows::kSupportedAlgorithms<G17>,
                                                rows::kSupportedAlgorithms<G18>>
                                .named("read_supported_alogrithms"),
    .change_pin = frames::unsupported<gen_api::VerifyPinRequest>,
    .reset_pin = frames::unsupported<gen_api::VerifyPinRequest>,
    .pin_counter = frames::unsupported<gen_api::VerifyPinRequest>,
    .order = kOrder,
};

}  // namespace

// The table is computed at compile time. A constexpr variable at namespace scope would normally be
// private to its source file; the earlier `extern const` declaration in the header is what makes
// this one visible to others, so that include must stay.
constexpr std::array<gen_api::Route, kRouteCount> kRoutes = frames::token_routes<beid::kBeidModule, kRows>();

}  // namespace vrk::modules::mod_beid
