// The card operations of both Belgian eID generations, written once over a
// generation descriptor: its log target, its service and its typed method
// constants. beidv17:: and beidv18:: are thin entries on these.
//
// Every read has the same shape: a span named like the operation, an empty
// reader id refused with InvalidInput before any connection, one card call on a
// new connection with the reader id in field 1, any failure of the connection
// or the call SandboxConnectionError, and the reply converted into its record.
// The reply's GoError is not looked at (the card-access service may report an
// error beside good data; the read answers the data).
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
#include "modules/frames/read_walk.hpp"
#include "modules/mod_beid/mod_beid18/beidv18.hpp"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/methods/beid.hpp"
#include "modules/mod_grpc/methods/beidv18.hpp"

namespace vrk::modules::mod_beid {

// ---- the generations ---------------------------------------------------------

// Whether a method belongs to the service: its path is "/<service>/<name>".
template <class M>
constexpr bool on_service(const M& method, std::string_view service) {
    const std::string_view path = method.path;
    return path.size() > service.size() + 2 && path[0] == '/' && path.substr(1, service.size()) == service &&
           path[service.size() + 1] == '/' && path.substr(service.size() + 2) == method.name;
}

// Belgian eID 1.7: beid.G_Beid_Service.
struct Beid17 {
    static constexpr std::string_view kTarget = "vrk_api::modules::mod_beid::mod_beid17::beidv17";
    static constexpr std::string_view kService = "beid.G_Beid_Service";
    using ReaderRequest = ::beid::GReaderRequest;
    struct M {
        static constexpr const auto& readVersion = mod_grpc::methods::beid::readVersion;
        static constexpr const auto& readTokenInfo = mod_grpc::methods::beid::readTokenInfo;
        static constexpr const auto& getSupportedAlgorithmReferences =
            mod_grpc::methods::beid::getSupportedAlgorithmReferences;
        static constexpr const auto& readAddress = mod_grpc::methods::beid::readAddress;
        static constexpr const auto& readPicture = mod_grpc::methods::beid::readPicture;
        static constexpr const auto& readRnData = mod_grpc::methods::beid::readRnData;
        static constexpr const auto& readRootCertificate = mod_grpc::methods::beid::readRootCertificate;
        static constexpr const auto& readAuthenticationCertificate =
            mod_grpc::methods::beid::readAuthenticationCertificate;
        static constexpr const auto& readCitizenCertificate = mod_grpc::methods::beid::readCitizenCertificate;
        static constexpr const auto& readRrnCertificate = mod_grpc::methods::beid::readRrnCertificate;
        static constexpr const auto& readNonRepudiationCertificate =
            mod_grpc::methods::beid::readNonRepudiationCertificate;
        static constexpr const auto& verifyPin = mod_grpc::methods::beid::verifyPin;
        static constexpr const auto& sign = mod_grpc::methods::beid::sign;
        static constexpr const auto& authenticate = mod_grpc::methods::beid::authenticate;
    };
    // The 1.7 service takes the algorithm names as they come.
    static std::string algorithm_name(std::string name) { return name; }
};

// Belgian eID 1.8: beidv18.G_BeidV18_Service.
struct Beid18 {
    static constexpr std::string_view kTarget = "vrk_api::modules::mod_beid::mod_beid18::beidv18";
    static constexpr std::string_view kService = "beidv18.G_BeidV18_Service";
    using ReaderRequest = ::beidv18::GReaderRequest;
    struct M {
        static constexpr const auto& readVersion = mod_grpc::methods::beidv18::readVersion;
        static constexpr const auto& readTokenInfo = mod_grpc::methods::beidv18::readTokenInfo;
        static constexpr const auto& getSupportedAlgorithmReferences =
            mod_grpc::methods::beidv18::getSupportedAlgorithmReferences;
        static constexpr const auto& readAddress = mod_grpc::methods::beidv18::readAddress;
        static constexpr const auto& readPicture = mod_grpc::methods::beidv18::readPicture;
        static constexpr const auto& readRnData = mod_grpc::methods::beidv18::readRnData;
        static constexpr const auto& readRootCertificate = mod_grpc::methods::beidv18::readRootCertificate;
        static constexpr const auto& readAuthenticationCertificate =
            mod_grpc::methods::beidv18::readAuthenticationCertificate;
        static constexpr const auto& readCitizenCertificate = mod_grpc::methods::beidv18::readCitizenCertificate;
        static constexpr const auto& readRrnCertificate = mod_grpc::methods::beidv18::readRrnCertificate;
        static constexpr const auto& readNonRepudiationCertificate =
            mod_grpc::methods::beidv18::readNonRepudiationCertificate;
        static constexpr const auto& verifyPin = mod_grpc::methods::beidv18::verifyPin;
        static constexpr const auto& sign = mod_grpc::methods::beidv18::sign;
        static constexpr const auto& authenticate = mod_grpc::methods::beidv18::authenticate;
    };
    static std::string algorithm_name(std::string name) { return beidv18::map_hash_algorithm(std::move(name)); }
};

// ---- the reads: one row each ---------------------------------------------------

// A reply's certificate text as a list of one record holding only it (trimmed).
template <class Reply>
std::vector<commons::CertificateResponse> to_certificate_list(const Reply& reply) {
    commons::CertificateResponse cert;
    cert.certificate = commons::trimmed_field(reply.has_response(), reply.response());
    return {std::move(cert)};
}

// The algorithm references exactly as sent: order, duplicates, empty texts.
template <class Reply>
std::vector<std::string> to_references(const Reply& reply) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(reply.ref_size()));
    for (const auto& ref : reply.ref()) out.push_back(ref.value());
    return out;
}

// A row: the operation (and span) name, the method it calls, the conversion.
#define VRK_BEID_READ(Row, op_name, method_name, convert_expr)                                   \
    struct Row {                                                                                 \
        static constexpr std::string_view name = op_name;                                        \
        template <class G>                                                                       \
        static constexpr const auto& method() {                                                  \
            return G::M::method_name;                                                            \
        }                                                                                        \
        template <class Reply>                                                                   \
        static auto convert(const Reply& reply) {                                                \
            return convert_expr;                                                                 \
        }                                                                                        \
    };

namespace rows {
VRK_BEID_READ(Version, "read_version", readVersion, commons::VersionData{commons::to_trimmed_text(reply)})
VRK_BEID_READ(TokenInfo, "read_token_info", readTokenInfo, commons::to_beid_token_info(reply))
VRK_BEID_READ(SupportedAlgorithms, "read_supported_algorithms", getSupportedAlgorithmReferences,
              to_references(reply))
VRK_BEID_READ(Address, "read_address", readAddress, commons::to_address_data(reply))
VRK_BEID_READ(Picture, "read_picture", readPicture, commons::to_picture_data(reply))
VRK_BEID_READ(Biometric, "read_biometric", readRnData, commons::to_biometric_data(reply))
VRK_BEID_READ(RootCertificate, "read_root_certificate", readRootCertificate, to_certificate_list(reply))
VRK_BEID_READ(AuthenticationCertificate, "read_authentication_certificate", readAuthenticationCertificate,
              to_certificate_list(reply))
VRK_BEID_READ(IntermediateCertificate, "read_intermediate_certificate", readCitizenCertificate,
              to_certificate_list(reply))
VRK_BEID_READ(EncryptionCertificate, "read_encryption_certificate", readRrnCertificate,
              to_certificate_list(reply))
VRK_BEID_READ(NonRepudiationCertificate, "read_non_repudiation_certificate", readNonRepudiationCertificate,
              to_certificate_list(reply))
}  // namespace rows

#undef VRK_BEID_READ

template <class G, class Row>
using ReplyOf = typename std::remove_cvref_t<decltype(Row::template method<G>())>::Reply;

template <class G, class Row>
using RecordOf = decltype(Row::convert(std::declval<const ReplyOf<G, Row>&>()));

// One read of generation G (the caller has opened the span).
template <class G, class Row>
boost::asio::awaitable<Result<RecordOf<G, Row>>> card_read(std::string target, std::string reader_id) {
    static_assert(on_service(Row::template method<G>(), G::kService));
    if (reader_id.empty()) co_return VRKError::InvalidInput;
    typename G::ReaderRequest request;
    request.mutable_reader_id()->set_value(std::move(reader_id));
    Result<ReplyOf<G, Row>> reply =
        co_await mod_grpc::card_call(target, Row::template method<G>(), request, VRKError::SandboxConnectionError,
                                     mod_grpc::go_error::ignore);
    if (!reply) co_return reply.error();
    co_return Row::convert(*reply);
}

// The read as an operation of its own: in its span.
template <class G, class Row>
boost::asio::awaitable<Result<RecordOf<G, Row>>> read(std::string target, std::string reader_id) {
    log::Span span(G::kTarget, Row::name);
    auto result = co_await card_read<G, Row>(std::move(target), std::move(reader_id));
    co_return result;
}

// ---- the gathering reads ----------------------------------------------------------

// A step of a gathering read: the row's read, its record put in `Member`
// (a certificate list wrapped in its CertificatesResponse).
template <class G, class Row, auto Member, class Record>
boost::asio::awaitable<Result<void>> read_into(const std::string& target, const std::string& reader_id,
                                               Record& into) {
    auto part = co_await read<G, Row>(target, reader_id);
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
    {{"address"}, &read_into<G, rows::Address, &commons::AllData::address>},
    {{"picture"}, &read_into<G, rows::Picture, &commons::AllData::picture>},
    {{"biometric", "rn"}, &read_into<G, rows::Biometric, &commons::AllData::biometric>},
}};

// The certificates of the certificate list, in reading order, by their member
// names in AllCertificatesResponse. Other card modules build their lists the
// same way (frames::read_selected).
template <class G>
inline constexpr std::array<frames::ReadStep<commons::AllCertificatesResponse>, 5> kAllCertsParts{{
    {{"rootCertificate"}, &read_into<G, rows::RootCertificate, &commons::AllCertificatesResponse::root_certificate>},
    {{"authenticationCertificate"},
     &read_into<G, rows::AuthenticationCertificate, &commons::AllCertificatesResponse::authentication_certificate>},
    {{"intermediateCertificates"},
     &read_into<G, rows::IntermediateCertificate, &commons::AllCertificatesResponse::intermediate_certificates>},
    {{"encryptionCertificate"},
     &read_into<G, rows::EncryptionCertificate, &commons::AllCertificatesResponse::encryption_certificate>},
    {{"nonRepudiationCertificate"},
     &read_into<G, rows::NonRepudiationCertificate, &commons::AllCertificatesResponse::non_repudiation_certificate>},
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
