// The payment-card records (a card's payment applications, its application
// data, a payment certificate) and the certificate lists made of them. The
// conversions from the card service's replies live with the payment modules.
//
// As everywhere in the answers: members in the order of the table, an absent
// member left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "commons/models.hpp"
#include "core/record.hpp"

namespace vrk::commons {

struct EmvApplication {
    std::optional<std::string> aid{};
    std::optional<std::string> name{};
    std::optional<std::int32_t> priority{};
    bool operator==(const EmvApplication&) const = default;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{
            field("aid", &EmvApplication::aid),
            field("name", &EmvApplication::name),
            field("priority", &EmvApplication::priority),
        };
    }
};

// `applications` is absent (the record written `{}`), never an empty list.
struct EmvApplications {
    std::optional<std::vector<EmvApplication>> applications{};
    bool operator==(const EmvApplications&) const = default;
    static constexpr auto fields() { return std::tuple{record::field("applications", &EmvApplications::applications)}; }
};

struct EmvApplicationData {
    std::optional<std::string> country{};
    std::optional<std::string> country_code{};
    std::optional<std::string> effective_date{};
    std::optional<std::string> expiration_date{};
    std::optional<std::string> language{};
    std::optional<std::string> name{};
    std::optional<std::string> pan{};
    bool operator==(const EmvApplicationData&) const = default;
    static constexpr auto fields() {
        using record::field;
        using D = EmvApplicationData;
        return std::tuple{
            field("country", &D::country),
            field("countryCode", &D::country_code),
            field("effectiveDate", &D::effective_date),
            field("expirationDate", &D::expiration_date),
            field("language", &D::language),
            field("name", &D::name),
            field("pan", &D::pan),
        };
    }
};

// A payment certificate as the card service delivers it, trimmed.
struct EmvCertificate {
    std::optional<std::string> data{};
    std::optional<std::string> exponent{};
    std::optional<std::string> remainder{};
    bool operator==(const EmvCertificate&) const = default;
};

// "certificate", "exponent" and "remainder" from the certificate; the eight
// other members absent.
inline CertificateResponse to_payment_certificate(EmvCertificate cert) {
    CertificateResponse out;
    out.certificate = std::move(cert.data);
    out.exponent = std::move(cert.exponent);
    out.remainder = std::move(cert.remainder);
    return out;
}

inline std::vector<CertificateResponse> single_certificate_list(CertificateResponse cert) {
    std::vector<CertificateResponse> list;
    list.push_back(std::move(cert));
    return list;
}

// Absent stays absent; a certificate becomes a list of exactly that one.
inline std::optional<std::vector<CertificateResponse>> optional_certificate_list(
    std::optional<CertificateResponse> cert) {
    if (!cert) return std::nullopt;
    return single_certificate_list(std::move(*cert));
}

}  // namespace vrk::commons
