// The identity-card records (address, picture, identity data, all of them
// together, card version, token information) and the conversions that fill
// them from the card service's replies. Shared by the identity-card modules and
// the external storage, so nothing here depends on a card module.
//
// Each record is written as compact JSON with its members in the order of its
// table; an absent member is left out, except the `nullable` ones, written as
// null. The text is what the response signature covers: names, order and the
// null/left-out choice are fixed.
//
// The conversions are templates over the reply messages: every card generation
// has its own generated messages with the same fields. They copy every text out
// of the reply, trimmed of Unicode white space at both ends (an all-blank text
// becomes "" and stays present; an absent field stays absent), and never look
// at the reply's `error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "commons/models.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"

namespace vrk::commons {

struct AddressData {
    std::optional<std::string> municipality{};
    std::optional<std::string> raw_data{};
    std::optional<std::string> signature{};
    std::optional<std::string> street_and_number{};
    std::optional<std::string> version{};
    std::optional<std::string> zipcode{};
    bool operator==(const AddressData&) const = default;
    static constexpr auto fields() {
        using record::field;
        using record::nullable;
        return std::tuple{
            field("municipality", &AddressData::municipality),
            nullable("rawData", &AddressData::raw_data),
            field("signature", &AddressData::signature),
            nullable("streetAndNumber", &AddressData::street_and_number),
            field("version", &AddressData::version),
            field("zipcode", &AddressData::zipcode),
        };
    }
};

struct PictureData {
    std::optional<std::string> picture{};
    std::optional<std::string> signature{};
    std::optional<std::string> width{};
    std::optional<std::string> height{};
    bool operator==(const PictureData&) const = default;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{
            field("picture", &PictureData::picture),
            field("signature", &PictureData::signature),
            field("width", &PictureData::width),
            field("height", &PictureData::height),
        };
    }
};

struct BiometricData {
    std::optional<std::string> birth_date{};
    std::optional<std::string> birth_location{};
    std::optional<std::string> card_delivery_municipality{};
    std::optional<std::string> card_number{};
    std::optional<std::string> card_validity_date_begin{};
    std::optional<std::string> card_validity_date_end{};
    std::optional<std::string> chip_number{};
    std::optional<std::string> document_type{};
    std::optional<std::string> first_names{};
    std::optional<std::string> name{};
    std::optional<std::string> national_number{};
    std::optional<std::string> nationality{};
    std::optional<std::string> noble_condition{};
    std::optional<std::string> picture_hash{};
    std::optional<std::string> raw_data{};
    std::optional<std::string> sex{};
    std::optional<std::string> signature{};
    std::optional<std::string> special_status{};
    std::optional<std::string> third_name{};
    std::optional<std::string> version{};
    bool operator==(const BiometricData&) const = default;
    static constexpr auto fields() {
        using record::field;
        using B = BiometricData;
        return std::tuple{
            field("birthDate", &B::birth_date),
            field("birthLocation", &B::birth_location),
            field("cardDeliveryMunicipality", &B::card_delivery_municipality),
            field("cardNumber", &B::card_number),
            field("cardValidityDateBegin", &B::card_validity_date_begin),
            field("cardValidityDateEnd", &B::card_validity_date_end),
            field("chipNumber", &B::chip_number),
            field("documentType", &B::document_type),
            field("firstNames", &B::first_names),
            field("name", &B::name),
            field("nationalNumber", &B::national_number),
            field("nationality", &B::nationality),
            field("nobleCondition", &B::noble_condition),
            field("pictureHash", &B::picture_hash),
            field("rawData", &B::raw_data),
            field("sex", &B::sex),
            field("signature", &B::signature),
            field("specialStatus", &B::special_status),
            field("thirdName", &B::third_name),
            field("version", &B::version),
        };
    }
};

struct VersionData {
    std::optional<std::string> version{};
    bool operator==(const VersionData&) const = default;
    static constexpr auto fields() { return std::tuple{record::field("version", &VersionData::version)}; }
};

// The token information of a Belgian eID card; the "info" of its ModuleInfo.
struct BeidTokenInfo {
    std::optional<std::string> raw_data{};
    std::optional<std::string> version{};
    std::optional<std::string> serial_number{};
    std::optional<std::string> label{};
    std::optional<std::string> prn_generation{};
    std::optional<std::string> eid_compliant{};
    std::optional<std::string> graphical_perso_version{};
    std::optional<std::string> version_rfu{};
    std::optional<std::string> electrical_perso_version{};
    std::optional<std::string> electrical_perso_interface_version{};
    std::optional<std::int32_t> change_counter{};
    std::optional<std::string> activated{};
    bool operator==(const BeidTokenInfo&) const = default;
    static constexpr auto fields() {
        using record::field;
        using T = BeidTokenInfo;
        return std::tuple{
            field("rawData", &T::raw_data),
            field("version", &T::version),
            field("serialNumber", &T::serial_number),
            field("label", &T::label),
            field("prnGeneration", &T::prn_generation),
            field("eidCompliant", &T::eid_compliant),
            field("graphicalPersoVersion", &T::graphical_perso_version),
            field("versionRfu", &T::version_rfu),
            field("electricalPersoVersion", &T::electrical_perso_version),
            field("electricalPersoInterfaceVersion", &T::electrical_perso_interface_version),
            field("changeCounter", &T::change_counter),
            field("activated", &T::activated),
        };
    }
};

// Everything one all-data read gathered; a part not read is left out.
struct AllData {
    std::optional<PictureData> picture{};
    std::optional<BiometricData> biometric{};
    std::optional<AddressData> address{};
    bool operator==(const AllData&) const = default;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{
            field("picture", &AllData::picture),
            field("biometric", &AllData::biometric),
            field("address", &AllData::address),
        };
    }
};

// ---- conversions ------------------------------------------------------------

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

// GoAddressData -> AddressData
template <class Reply>
AddressData to_address_data(const Reply& reply) {
    AddressData out;
    out.municipality = trimmed_field(reply.has_municipality(), reply.municipality());
    out.raw_data = trimmed_field(reply.has_raw_data(), reply.raw_data());
    out.signature = trimmed_field(reply.has_signature(), reply.signature());
    out.street_and_number = trimmed_field(reply.has_street_and_number(), reply.street_and_number());
    out.version = trimmed_field(reply.has_version(), reply.version());
    out.zipcode = trimmed_field(reply.has_zip_code(), reply.zip_code());
    return out;
}

// GoByteBuffer (the picture read) -> PictureData with "picture" alone.
template <class Reply>
PictureData to_picture_data(const Reply& reply) {
    PictureData out;
    out.picture = trimmed_field(reply.has_response(), reply.response());
    return out;
}

// GoRnData -> BiometricData
template <class Reply>
BiometricData to_biometric_data(const Reply& reply) {
    BiometricData out;
    out.birth_date = trimmed_field(reply.has_birth_date(), reply.birth_date());
    out.birth_location = trimmed_field(reply.has_birth_location(), reply.birth_location());
    out.card_delivery_municipality =
        trimmed_field(reply.has_card_delivery_municipality(), reply.card_delivery_municipality());
    out.card_number = trimmed_field(reply.has_card_number(), reply.card_number());
    out.card_validity_date_begin =
        trimmed_field(reply.has_card_validity_date_begin(), reply.card_validity_date_begin());
    out.card_validity_date_end = trimmed_field(reply.has_card_validity_date_end(), reply.card_validity_date_end());
    out.chip_number = trimmed_field(reply.has_chip_number(), reply.chip_number());
    out.document_type = trimmed_field(reply.has_document_type(), reply.document_type());
    out.first_names = trimmed_field(reply.has_first_names(), reply.first_names());
    out.name = trimmed_field(reply.has_name(), reply.name());
    out.national_number = trimmed_field(reply.has_national_number(), reply.national_number());
    out.nationality = trimmed_field(reply.has_nationality(), reply.nationality());
    out.noble_condition = trimmed_field(reply.has_noble_condition(), reply.noble_condition());
    out.picture_hash = trimmed_field(reply.has_picture_hash(), reply.picture_hash());
    out.raw_data = trimmed_field(reply.has_raw_data(), reply.raw_data());
    out.sex = trimmed_field(reply.has_sex(), reply.sex());
    out.signature = trimmed_field(reply.has_signature(), reply.signature());
    out.special_status = trimmed_field(reply.has_special_status(), reply.special_status());
    out.third_name = trimmed_field(reply.has_third_name(), reply.third_name());
    out.version = trimmed_field(reply.has_version(), reply.version());
    return out;
}

// GoTokenInfo -> BeidTokenInfo (without "changeCounter" and "activated").
template <class Reply>
BeidTokenInfo to_beid_token_details(const Reply& reply) {
    BeidTokenInfo info;
    info.raw_data = trimmed_field(reply.has_raw_data(), reply.raw_data());
    info.version = trimmed_field(reply.has_version(), reply.version());
    info.serial_number = trimmed_field(reply.has_serial_number(), reply.serial_number());
    info.label = trimmed_field(reply.has_label(), reply.label());
    info.prn_generation = trimmed_field(reply.has_prn_generation(), reply.prn_generation());
    info.eid_compliant = trimmed_field(reply.has_eid_compliant(), reply.eid_compliant());
    info.graphical_perso_version = trimmed_field(reply.has_graphical_perso_version(), reply.graphical_perso_version());
    info.version_rfu = trimmed_field(reply.has_version_rfu(), reply.version_rfu());
    info.electrical_perso_version =
        trimmed_field(reply.has_electrical_perso_version(), reply.electrical_perso_version());
    info.electrical_perso_interface_version =
        trimmed_field(reply.has_electrical_perso_interface_version(), reply.electrical_perso_interface_version());
    return info;
}

// The module-information record of a Belgian eID card: "module" {"name":"beid",
// "isHashedByToken":false}, "info" the token information, "infoType" "Token".
template <class Reply>
ModuleInfo to_beid_token_info(const Reply& reply) {
    ModuleInfo out;
    out.module = ModuleDescription{std::string("beid"), false};
    out.beid_info = render_json(to_beid_token_details(reply));
    out.info_type = ModuleInfoType::Token;
    return out;
}

// The root certificates of a reply carrying them as texts (its repeated
// `data`, the Luxembourg eID and LuxTrust cards): one record per text in their
// order, each as sent (unlike every other conversion here, untrimmed); no text:
// no list, written {}.
template <class Reply>
CertificatesResponse to_root_certificates(const Reply& reply) {
    if (reply.data_size() == 0) return {};
    std::vector<CertificateResponse> list;
    list.reserve(static_cast<std::size_t>(reply.data_size()));
    for (const auto& text : reply.data()) {
        CertificateResponse certificate;
        certificate.certificate = text.value();
        list.push_back(std::move(certificate));
    }
    return CertificatesResponse{std::move(list)};
}


}  // namespace vrk::commons
