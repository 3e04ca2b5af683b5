// The conversions every card module shares for the card service's replies:
// texts trimmed of Unicode white space at both ends (an all-blank text becomes
// "" and stays present; an absent field stays absent), a reply's single text
// and three texts by their accessors, and the root certificates sent as texts.
// No field is read by its number: the accessors name it, so a text the reply
// does not have under that name does not compile.
//
// They are templates over the reply messages (every card package has its own
// generated messages with the same fields) and never look at a reply's `error`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

namespace detail {
// The reply both accessors belong to (a has_ accessor and the wrapper's).
template <class Reply, class Wrapper>
std::type_identity<Reply> reply_of(bool (Reply::*)() const, const Wrapper& (Reply::*)() const);
template <auto Has, auto Get>
using ReplyOf = typename decltype(reply_of(Has, Get))::type;
}  // namespace detail

// The single optional text of a reply, named by its generated accessors (a
// wrapper field, google.protobuf.StringValue), trimmed; absent when the reply
// does not carry it:
//     to_trimmed_text<&GoVersion::has_version, &GoVersion::version>(reply)
// Accessors of another reply, or of no wrapper text, do not compile.
template <auto Has, auto Get>
std::optional<std::string> to_trimmed_text(const detail::ReplyOf<Has, Get>& reply) {
    return trimmed_field((reply.*Has)(), (reply.*Get)());
}

// Three optional texts of a reply, each named by its accessors as for
// to_trimmed_text (a payment certificate's data, exponent and remainder; an
// exchange's tx, rx and sw), in that order, each trimmed; an absent one stays
// absent.
struct TextTriple {
    std::optional<std::string> first{};
    std::optional<std::string> second{};
    std::optional<std::string> third{};
    bool operator==(const TextTriple&) const = default;
};

template <auto HasFirst, auto First, auto HasSecond, auto Second, auto HasThird, auto Third>
TextTriple to_text_triple(const detail::ReplyOf<HasFirst, First>& reply) {
    return {to_trimmed_text<HasFirst, First>(reply), to_trimmed_text<HasSecond, Second>(reply),
            to_trimmed_text<HasThird, Third>(reply)};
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
