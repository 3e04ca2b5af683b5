// The payment-card records (a card's payment applications, its application
// data, a payment certificate) and the conversions that fill them from the
// card service's replies. The EMV and the Crelan packages define the same
// reply messages, so every conversion is a template over the reply type and
// serves both modules.
//
// As everywhere in the answers: members in the order of the table, an absent
// member left out, texts trimmed of Unicode white space at both ends (an
// all-blank text becomes "" and stays present), the reply's `error` never
// looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "commons/eid_records.hpp"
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

// Application -> EmvApplication; `priority` copied as it is (negative kept).
template <class Application>
EmvApplication to_emv_application(const Application& item) {
    EmvApplication out;
    out.aid = trimmed_field(item.has_aid(), item.aid());
    out.name = trimmed_field(item.has_name(), item.name());
    if (item.has_priority()) out.priority = item.priority().value();
    return out;
}

// GoApplications -> EmvApplications, in reply order; no item: no list.
template <class Reply>
EmvApplications to_emv_applications(const Reply& reply) {
    EmvApplications out;
    if (reply.data_size() == 0) return out;
    std::vector<EmvApplication> list;
    list.reserve(static_cast<std::size_t>(reply.data_size()));
    for (const auto& item : reply.data()) list.push_back(to_emv_application(item));
    out.applications = std::move(list);
    return out;
}

// GoApplicationData -> EmvApplicationData.
template <class Reply>
EmvApplicationData to_emv_application_data(const Reply& reply) {
    EmvApplicationData out;
    out.country = trimmed_field(reply.has_country(), reply.country());
    out.country_code = trimmed_field(reply.has_country_code(), reply.country_code());
    out.effective_date = trimmed_field(reply.has_effective_date(), reply.effective_date());
    out.expiration_date = trimmed_field(reply.has_expiration_date(), reply.expiration_date());
    out.language = trimmed_field(reply.has_language(), reply.language());
    out.name = trimmed_field(reply.has_name(), reply.name());
    out.pan = trimmed_field(reply.has_pan(), reply.pan());
    return out;
}

// GoEmvCertificate / GoCrelanCertificate -> EmvCertificate.
template <class Reply>
EmvCertificate to_emv_cert(const Reply& reply) {
    TextTriple texts = to_text_triple(reply);
    return EmvCertificate{std::move(texts.first), std::move(texts.second), std::move(texts.third)};
}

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
