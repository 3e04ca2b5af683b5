// The card operations of the Belgian eID card, generation 1.8
// (beidv18.G_BeidV18_Service). Every operation takes the card-access address
// ("http://host:port", as AppState holds it) and the reader id (passed on as it
// is, untrimmed); it opens its own connection for each call and drops it after.
//
// Failures: an empty reader id is InvalidInput before any connection; any
// failure to connect or to complete a call (a status, no reply, a reply that
// breaks the decoding rules or exceeds 4 MiB) is SandboxConnectionError. The
// reads never look at the reply's GoError: the card-access service may report an
// error beside good data, and the read answers whatever data the reply carries.
//
// Each operation runs in a span named like it, target
// "vrk_api::modules::mod_beid::mod_beid18::beidv18".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/eid_records.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "commons/models.hpp"

namespace vrk::modules::mod_beid::beidv18 {

// The hash-algorithm name the 1.8 card service receives: "sha2_256", "sha2_384",
// "sha2_512", "sha3_256", "sha3_384", "sha3_512" unchanged; "sha256", "sha384",
// "sha512" become their sha3_ names; anything else (exact, case-sensitive
// comparison) becomes "sha3_256".
std::string map_hash_algorithm(std::string name);

boost::asio::awaitable<Result<commons::VersionData>> read_version(std::string target, std::string reader_id);
boost::asio::awaitable<Result<commons::ModuleInfo>> read_token_info(std::string target, std::string reader_id);
// The reply's references verbatim: order, duplicates and empty texts kept.
boost::asio::awaitable<Result<std::vector<std::string>>> read_supported_algorithms(std::string target,
                                                                                   std::string reader_id);

boost::asio::awaitable<Result<commons::AddressData>> read_address(std::string target, std::string reader_id);
boost::asio::awaitable<Result<commons::PictureData>> read_picture(std::string target, std::string reader_id);
// readRnData
boost::asio::awaitable<Result<commons::BiometricData>> read_biometric(std::string target, std::string reader_id);
// Address, picture, identity data in this order; with `filter`, only the parts
// it names exactly ("address", "picture", "biometric" or "rn"). The first
// failure is the result.
boost::asio::awaitable<Result<commons::AllData>> read_all_data(std::string target, std::string reader_id,
                                                               std::optional<std::vector<std::string>> filter);

// Each a list of one certificate record holding only the trimmed certificate.
boost::asio::awaitable<Result<std::vector<commons::CertificateResponse>>> read_root_certificate(
    std::string target, std::string reader_id);
boost::asio::awaitable<Result<std::vector<commons::CertificateResponse>>> read_authentication_certificate(
    std::string target, std::string reader_id);
// readCitizenCertificate
boost::asio::awaitable<Result<std::vector<commons::CertificateResponse>>> read_intermediate_certificate(
    std::string target, std::string reader_id);
// readRrnCertificate
boost::asio::awaitable<Result<std::vector<commons::CertificateResponse>>> read_encryption_certificate(
    std::string target, std::string reader_id);
boost::asio::awaitable<Result<std::vector<commons::CertificateResponse>>> read_non_repudiation_certificate(
    std::string target, std::string reader_id);
// Root, authentication, intermediate, encryption, non-repudiation in this order;
// with `filter`, only those whose member names it lists exactly. The first
// failure is the result.
boost::asio::awaitable<Result<commons::AllCertificatesResponse>> read_all_certs(
    std::string target, std::string reader_id, std::optional<std::vector<std::string>> filter);

}  // namespace vrk::modules::mod_beid::beidv18
