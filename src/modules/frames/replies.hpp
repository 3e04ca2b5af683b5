// The conversions every card module shares for the card service's replies:
// texts trimmed of Unicode white space at both ends (an all-blank text becomes
// "" and stays present; an absent field stays absent), a reply's text fields
// by number, and the root certificates sent as texts.
//
// They are templates over the reply messages (every card package has its own
// generated messages with the same fields) and never look at a reply's `error`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "commons/models.hpp"
#include "core/unicode.hpp"

namespace vrk::modules::frames {

// A reply text with the Unicode White_Space characters at both ends removed, as
// a new text (U+200B and other format characters are no white space and stay).
inline std::string trimmed_text(std::string_view text) { return std::string(unicode::trim(text)); }

// A wrapper field (google.protobuf.StringValue) of a reply, trimmed; absent when
// the reply does not carry it:  trimmed_field(reply.has_label(), reply.label())
template <class Wrapper>
std::optional<std::string> trimmed_field(bool present, const Wrapper& wrapper) {
    if (!present) return std::nullopt;
    return trimmed_text(wrapper.value());
}

// The wrapper text (google.protobuf.StringValue) a reply carries at field
// `number`, trimmed; absent when the reply does not carry it.
inline std::optional<std::string> trimmed_text_at(const google::protobuf::Message& reply, int number) {
    const auto* field = reply.GetDescriptor()->FindFieldByNumber(number);
    if (field == nullptr || field->is_repeated() || field->message_type() == nullptr) return std::nullopt;
    const auto* reflection = reply.GetReflection();
    if (!reflection->HasField(reply, field)) return std::nullopt;
    const auto& wrapper = reflection->GetMessage(reply, field);
    const auto* value = wrapper.GetDescriptor()->FindFieldByName("value");
    if (value == nullptr || value->is_repeated() || value->cpp_type() != value->CPPTYPE_STRING) return std::nullopt;
    std::string scratch;
    return trimmed_text(wrapper.GetReflection()->GetStringReference(wrapper, value, &scratch));
}

// The single optional text of a reply (its field 2, e.g. GoVersion's
// `version`), trimmed; absent when the reply does not carry it.
template <class Reply>
std::optional<std::string> to_trimmed_text(const Reply& reply) {
    return trimmed_text_at(reply, 2);
}

// The three optional texts a reply carries at fields 2, 3 and 4 behind its
// GoError (a payment certificate's data, exponent and remainder; an exchange's
// tx, rx and sw), in that order, each trimmed; an absent one stays absent.
struct TextTriple {
    std::optional<std::string> first{};
    std::optional<std::string> second{};
    std::optional<std::string> third{};
    bool operator==(const TextTriple&) const = default;
};

template <class Reply>
TextTriple to_text_triple(const Reply& reply) {
    return {trimmed_text_at(reply, 2), trimmed_text_at(reply, 3), trimmed_text_at(reply, 4)};
}

// The root certificates of a reply carrying them as texts (its repeated
// `data`, the Luxembourg eID and LuxTrust cards): one record per text in their
// order, each as sent (unlike every other conversion here, untrimmed); no text:
// no list, written {}.
template <class Reply>
commons::CertificatesResponse to_root_certificates(const Reply& reply) {
    if (reply.data_size() == 0) return {};
    std::vector<commons::CertificateResponse> list;
    list.reserve(static_cast<std::size_t>(reply.data_size()));
    for (const auto& text : reply.data()) {
        commons::CertificateResponse certificate;
        certificate.certificate = text.value();
        list.push_back(std::move(certificate));
    }
    return commons::CertificatesResponse{std::move(list)};
}

}  // namespace vrk::modules::frames
