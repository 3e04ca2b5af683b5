// The conversions that fill the payment-card records (commons/payment_records.hpp)
// from the card service's replies. The EMV and the Crelan packages define the
// same reply messages, so every conversion is a template over the reply type
// and serves both modules. Texts are trimmed (frames/replies.hpp); a reply's
// `error` is never looked at.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "commons/payment_records.hpp"
#include "modules/frames/replies.hpp"

namespace vrk::modules::payment {

// Application -> EmvApplication; `priority` copied as it is (negative kept).
template <class Application>
commons::EmvApplication to_emv_application(const Application& item) {
    commons::EmvApplication out;
    out.aid = frames::trimmed_field(item.has_aid(), item.aid());
    out.name = frames::trimmed_field(item.has_name(), item.name());
    if (item.has_priority()) out.priority = item.priority().value();
    return out;
}

// GoApplications -> EmvApplications, in reply order; no item: no list.
template <class Reply>
commons::EmvApplications to_emv_applications(const Reply& reply) {
    commons::EmvApplications out;
    if (reply.data_size() == 0) return out;
    std::vector<commons::EmvApplication> list;
    list.reserve(static_cast<std::size_t>(reply.data_size()));
    for (const auto& item : reply.data()) list.push_back(to_emv_application(item));
    out.applications = std::move(list);
    return out;
}

// GoApplicationData -> EmvApplicationData.
template <class Reply>
commons::EmvApplicationData to_emv_application_data(const Reply& reply) {
    using frames::trimmed_field;
    commons::EmvApplicationData out;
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
commons::EmvCertificate to_emv_cert(const Reply& reply) {
    frames::TextTriple texts = frames::to_text_triple<&Reply::has_data, &Reply::data, &Reply::has_exponent,
                                                      &Reply::exponent, &Reply::has_remainder, &Reply::remainder>(reply);
    return commons::EmvCertificate{std::move(texts.first), std::move(texts.second), std::move(texts.third)};
}

}  // namespace vrk::modules::payment
