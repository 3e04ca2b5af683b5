#include "modules/mod_beid/beid_routes.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "ext_storage/ext_storage_client.hpp"
#include "modules/mod_beid/mod_beid17/beidv17.hpp"
#include "modules/mod_beid/mod_beid18/beidv18.hpp"

namespace vrk::modules::mod_beid {

namespace {

// The operation of the card's generation, called with the card's reader and
// the step's own arguments.
template <auto V17, auto V18, class... Args>
auto by_generation(const CardCall& card, Args... args) -> decltype(V17(std::string(), std::string(), args...)) {
    if (card.generation == beid::kGeneration18) {
        auto reading = V18(card.target, card.reader_id, std::move(args)...);
        co_return co_await std::move(reading);
    }
    auto reading = V17(card.target, card.reader_id, std::move(args)...);
    co_return co_await std::move(reading);
}

template <auto V17, auto V18>
boost::asio::awaitable<Result<commons::CertificatesResponse>> certificate(const CardCall& card) {
    auto reading = by_generation<V17, V18>(card);
    auto read = co_await std::move(reading);
    if (!read) co_return read.error();
    co_return commons::CertificatesResponse{std::move(*read)};
}

}  // namespace

boost::asio::awaitable<Result<commons::AllData>> all_data_step(const CardCall& card, Query<FilterQuery> query) {
    auto reading = by_generation<beidv17::read_all_data, beidv18::read_all_data>(card, std::move(query.value.filter));
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::AddressData>> address_step(const CardCall& card) {
    auto reading = by_generation<beidv17::read_address, beidv18::read_address>(card);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::PictureData>> picture_step(const CardCall& card) {
    auto reading = by_generation<beidv17::read_picture, beidv18::read_picture>(card);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::BiometricData>> biometric_step(const CardCall& card) {
    auto reading = by_generation<beidv17::read_biometric, beidv18::read_biometric>(card);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::AllCertificatesResponse>> all_certs_step(const CardCall& card,
                                                                                Query<FilterQuery> query) {
    auto reading = by_generation<beidv17::read_all_certs, beidv18::read_all_certs>(card, std::move(query.value.filter));
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> root_certificate_step(const CardCall& card) {
    auto reading = certificate<beidv17::read_root_certificate, beidv18::read_root_certificate>(card);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> authentication_certificate_step(const CardCall& card) {
    auto reading = certificate<beidv17::read_authentication_certificate, beidv18::read_authentication_certificate>(card);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> encryption_certificate_step(const CardCall& card) {
    auto reading = certificate<beidv17::read_encryption_certificate, beidv18::read_encryption_certificate>(card);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> non_repudiation_certificate_step(const CardCall& card) {
    auto reading =
        certificate<beidv17::read_non_repudiation_certificate, beidv18::read_non_repudiation_certificate>(card);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::CertificatesResponse>> intermediate_certificate_step(const CardCall& card) {
    auto reading = certificate<beidv17::read_intermediate_certificate, beidv18::read_intermediate_certificate>(card);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::ModuleInfo>> token_info_step(const CardCall& card) {
    auto reading = by_generation<beidv17::read_token_info, beidv18::read_token_info>(card);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::VersionData>> version_step(const CardCall& card) {
    auto reading = by_generation<beidv17::read_version, beidv18::read_version>(card);
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::AlgorithmReferencesResponse>> supported_algorithms_step(const CardCall& card) {
    auto reading = by_generation<beidv17::read_supported_algorithms, beidv18::read_supported_algorithms>(card);
    auto read = co_await std::move(reading);
    if (!read) co_return read.error();
    // Always written, also when the card lists none: {"ref":[]}.
    co_return commons::AlgorithmReferencesResponse{std::move(*read)};
}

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

}  // namespace vrk::modules::mod_beid
