// The conversions that fill the identity-card records (commons/eid_records.hpp)
// from a Belgian eID card's replies, templates over the reply messages: both
// card generations have their own generated messages with the same fields.
// Every text is copied trimmed (frames/replies.hpp); a reply's `error` is never
// looked at.
#pragma once

#include <string>

#include "commons/eid_records.hpp"
#include "commons/models.hpp"
#include "commons/module_names.hpp"
#include "modules/frames/replies.hpp"

namespace vrk::modules::mod_beid {

// GoAddressData -> AddressData
template <class Reply>
commons::AddressData to_address_data(const Reply& reply) {
    using frames::trimmed_field;
    // Each line hands over the field's `has_` flag together with its value. A protobuf getter
    // gives an empty text for an unset field, so the flag is what tells "not sent" from "sent
    // empty". Both calls on a line must name the same field: a mixed pair would still compile.
    commons::AddressData out;
    out.municipality = trimmed_field(reply.has_municipality(), reply.municipality());
    out.raw_data = trimmed_field(reply.has_raw_data(), reply.raw_data());
    out.signature = trimmed_field(reply.has_signature(), reply.signature());
    out.street_and_number = trimmed_field(reply.has_street_and_number(), reply.street_and_number());
    out.version = trimmed_field(reply.has_version(), reply.version());
    // The message calls this field `zip_code` and the record `zipcode`; the other names here agree
    // on both sides.
    out.zipcode = trimmed_field(reply.has_zip_code(), reply.zip_code());
    return out;
}

// GoByteBuffer (the picture read) -> PictureData with "picture" alone.
template <class Reply>
commons::PictureData to_picture_data(const Reply& reply) {
    // Nothing but the picture is set here, since the reply is a plain byte buffer with a single
    // `response` field. The other members of the record stay as its default construction leaves
    // them.
    commons::PictureData out;
    out.picture = frames::trimmed_field(reply.has_response(), reply.response());
    return out;
}

// GoRnData -> BiometricData
template <class Reply>
commons::BiometricData to_biometric_data(const Reply& reply) {
    using frames::trimmed_field;
    // The fields are copied one by one, with no loop over the message, so a field added to the
    // reply stays out of the record until a line is added here. As a template, this compiles only
    // for a reply type that has each field named below.
    commons::BiometricData out;
    // Dates are passed on as text. Nothing is parsed here, so an unusual date form cannot make the
    // conversion fail.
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
    // This is the hash as the card reply gives it; it is not computed from the picture, which
    // comes from a separate read.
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
commons::BeidTokenInfo to_beid_token_details(const Reply& reply) {
    using frames::trimmed_field;
    // This record is built on its own, apart from the module record, so that to_beid_token_info
    // can render it in one piece. Values such as versions and `eid_compliant` are copied like the
    // other texts, without being interpreted.
    commons::BeidTokenInfo info;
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
commons::ModuleInfo to_beid_token_info(const Reply& reply) {
    commons::ModuleInfo out;
    // The two values are positional: the module name first, then the flag for hashing by the
    // token.
    out.module = commons::ModuleDescription{std::string(commons::module_names::kBeid), false};
    // `beid_info` receives rendered JSON, not the typed record, so whatever should appear in it
    // must be set in to_beid_token_details before this call.
    out.beid_info = commons::render_json(to_beid_token_details(reply));
    // The type tag is a separate member and does not follow from filling `beid_info`, so it has to
    // be set here as well.
    out.info_type = commons::ModuleInfoType::Token;
    return out;
}

}  // namespace vrk::modules::mod_beid
