// The card reads of both Belgian eID generations: the generation descriptors
// (log target, service, typed method constants) and one card-call row per read
// (frames/card_read.hpp), written once over the generation:
//
//     co_await frames::card_read<rows::kAddress<Beid18>>(target, reader_id);
//
// Every read has the same shape: a span named like the operation (under the
// generation's target), an empty reader id refused with InvalidInput before any
// connection, one card call on a new connection with the reader id in field 1,
// any failure of the connection or the call SandboxConnectionError, and the
// reply converted into its record. The reply's GoError is not looked at (the
// card-access service may report an error beside good data; the read answers
// the data).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/eid_records.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"
#include "core/log.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/frames/read_walk.hpp"
#include "modules/frames/replies.hpp"
#include "modules/mod_beid/beid_replies.hpp"
#include "modules/mod_beid/mod_beid18/beidv18.hpp"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/methods/beid.hpp"
#include "modules/mod_grpc/methods/beidv18.hpp"

namespace vrk::modules::mod_beid {

// ---- the generations ---------------------------------------------------------

// Belgian eID 1.7: beid.G_Beid_Service.
struct Beid17 {
    static constexpr std::string_view kTarget = "vrk_api::modules::mod_beid::mod_beid17::beidv17";
    using M = mod_grpc::methods::beid::G_Beid_Service;
    static constexpr std::string_view kService = M::kFullName;
    using ReaderRequest = ::beid::GReaderRequest;
    // The 1.7 service takes the algorithm names as they come.
    static std::string algorithm_name(std::string name) { return name; }
};

// Belgian eID 1.8: beidv18.G_BeidV18_Service.
struct Beid18 {
    static constexpr std::string_view kTarget = "vrk_api::modules::mod_beid::mod_beid18::beidv18";
    using M = mod_grpc::methods::beidv18::G_BeidV18_Service;
    static constexpr std::string_view kService = M::kFullName;
    using ReaderRequest = ::beidv18::GReaderRequest;
    static std::string algorithm_name(std::string name) { return beidv18::map_hash_algorithm(std::move(name)); }
};

// ---- the reads: one row each, per generation ------------------------------------

// A reply's certificate text as a list of one record holding only it (trimmed).
inline constexpr auto to_certificate_list = []<class Reply>(const Reply& reply) {
    commons::CertificateResponse cert;
    cert.certificate = frames::trimmed_field(reply.has_response(), reply.response());
    return std::vector<commons::CertificateResponse>{std::move(cert)};
};

// The algorithm references exactly as sent: order, duplicates, empty texts.
inline constexpr auto to_references = []<class Reply>(const Reply& reply) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(reply.ref_size()));
    for (const auto& ref : reply.ref()) out.push_back(ref.value());
    return out;
};

inline constexpr auto to_version = []<class Reply>(const Reply& reply) {
    return commons::VersionData{frames::to_trimmed_text<&Reply::has_version, &Reply::version>(reply)};
};
inline constexpr auto to_token_info = [](const auto& reply) { return to_beid_token_info(reply); };
inline constexpr auto to_address = [](const auto& reply) { return to_address_data(reply); };
inline constexpr auto to_picture = [](const auto& reply) { return to_picture_data(reply); };
inline constexpr auto to_biometric = [](const auto& reply) { return to_biometric_data(reply); };

// Every read of generation G: its span and operation name, its method, the
// reader request (an empty reader id refused), its conversion. The reply's
// GoError is not looked at.
namespace rows {
using frames::CardRead;
using frames::named_reader;
template <class G>
inline constexpr CardRead kVersion{G::kTarget, "read_version", G::M::readVersion, named_reader, to_version};
template <class G>
inline constexpr CardRead kTokenInfo{G::kTarget, "read_token_info", G::M::readTokenInfo, named_reader, to_token_info};
template <class G>
inline constexpr CardRead kSupportedAlgorithms{G::kTarget, "read_supported_algorithms",
                                               G::M::getSupportedAlgorithmReferences, named_reader, to_references};
template <class G>
inline constexpr CardRead kAddress{G::kTarget, "read_address", G::M::readAddress, named_reader, to_address};
template <class G>
inline constexpr CardRead kPicture{G::kTarget, "read_picture", G::M::readPicture, named_reader, to_picture};
template <class G>
inline constexpr CardRead kBiometric{G::kTarget, "read_biometric", G::M::readRnData, named_reader, to_biometric};
template <class G>
inline constexpr CardRead kRootCertificate{G::kTarget, "read_root_certificate", G::M::readRootCertificate,
                                           named_reader, to_certificate_list};
template <class G>
inline constexpr CardRead kAuthenticationCertificate{G::kTarget, "read_authentication_certificate",
                                                     G::M::readAuthenticationCertificate, named_reader,
                                                     to_certificate_list};
template <class G>
inline constexpr CardRead kIntermediateCertificate{G::kTarget, "read_intermediate_certificate",
                                                   G::M::readCitizenCertificate, named_reader, to_certificate_list};
template <class G>
inline constexpr CardRead kEncryptionCertificate{G::kTarget, "read_encryption_certificate",
                                                 G::M::readRrnCertificate, named_reader, to_certificate_list};
template <class G>
inline constexpr CardRead kNonRepudiationCertificate{G::kTarget, "read_non_repudiation_certificate",
                                                     G::M::readNonRepudiationCertificate, named_reader,
                                                     to_certificate_list};
}  // namespace rows

// ---- the gathering reads ----------------------------------------------------------

// A step of a gathering read: the row's read, its record put in `Member`
// (a certificate list wrapped in its CertificatesResponse).
template <const auto& Row, auto Member, class Record>
boost::asio::awaitable<Result<void>> read_into(const std::string& target, const std::string& reader_id,
                                               Record& into) {
    auto part = co_await frames::card_read<Row>(target, reader_id);
    if (!part) co_return part.error();
    using Slot = typename std::remove_cvref_t<decltype(into.*Member)>::value_type;
    if constexpr (std::is_same_v<Slot, commons::CertificatesResponse>) {
        into.*Member = commons::CertificatesResponse{std::move(*part)};
    } else {
        into.*Member = std::move(*part);
    }
    co_return Result<void>{};
}

// The parts of all-data, in reading order.
template <class G>
inline constexpr std::array<frames::ReadStep<commons::AllData>, 3> kAllDataParts{{
    {{"address"}, &read_into<rows::kAddress<G>, &commons::AllData::address>},
    {{"picture"}, &read_into<rows::kPicture<G>, &commons::AllData::picture>},
    {{"biometric", "rn"}, &read_into<rows::kBiometric<G>, &commons::AllData::biometric>},
}};

// The certificates of the certificate list, in reading order, by their member
// names in AllCertificatesResponse. Other card modules build their lists the
// same way (frames::read_selected).
template <class G>
inline constexpr std::array<frames::ReadStep<commons::AllCertificatesResponse>, 5> kAllCertsParts{{
    {{"rootCertificate"}, &read_into<rows::kRootCertificate<G>, &commons::AllCertificatesResponse::root_certificate>},
    {{"authenticationCertificate"},
     &read_into<rows::kAuthenticationCertificate<G>, &commons::AllCertificatesResponse::authentication_certificate>},
    {{"intermediateCertificates"},
     &read_into<rows::kIntermediateCertificate<G>, &commons::AllCertificatesResponse::intermediate_certificates>},
    {{"encryptionCertificate"},
     &read_into<rows::kEncryptionCertificate<G>, &commons::AllCertificatesResponse::encryption_certificate>},
    {{"nonRepudiationCertificate"},
     &read_into<rows::kNonRepudiationCertificate<G>, &commons::AllCertificatesResponse::non_repudiation_certificate>},
}};

template <class G>
boost::asio::awaitable<Result<commons::AllData>> read_all_data(std::string target, std::string reader_id,
                                                               std::optional<std::vector<std::string>> filter) {
    log::Span span(G::kTarget, "read_all_data");
    if (reader_id.empty()) co_return VRKError::InvalidInput;
    auto all = co_await frames::read_selected<commons::AllData>(kAllDataParts<G>, std::move(target),
                                                                std::move(reader_id), std::move(filter));
    co_return all;
}

template <class G>
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> read_all_certs(
    std::string target, std::string reader_id, std::optional<std::vector<std::string>> filter) {
    log::Span span(G::kTarget, "read_all_certs");
    if (reader_id.empty()) co_return VRKError::InvalidInput;
    auto all = co_await frames::read_selected<commons::AllCertificatesResponse>(
        kAllCertsParts<G>, std::move(target), std::move(reader_id), std::move(filter));
    co_return all;
}

}  // namespace vrk::modules::mod_beid
