// The identity-card records (address, picture, identity data, all of them
// together, card version, token information). Shared by the identity-card
// modules and the external storage, so nothing here depends on a card module;
// the conversions from the card service's replies live with the modules.
//
// Each record is written as compact JSON with its members in the order of its
// table; an absent member is left out, except the `nullable` ones, written as
// null. The text is what the response signature covers: names, order and the
// null/left-out choice are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "commons/models.hpp"
#include "core/record.hpp"

namespace vrk::commons {

// An address whose only value is zipcode "9000" is written as
// {"rawData":null,"streetAndNumber":null,"zipcode":"9000"}: the two nullable members appear even
// when absent, the other four do not.
struct AddressData {
    std::optional<std::string> municipality{};
    std::optional<std::string> raw_data{};
    std::optional<std::string> signature{};
    std::optional<std::string> street_and_number{};
    std::optional<std::string> version{};
    std::optional<std::string> zipcode{};
    // Compares member by member, and an absent value differs from an empty string. Members missing
    // from fields() still count here.
    bool operator==(const AddressData&) const = default;
    // Pairs each JSON name with a pointer to its member, so it needs no object and holds no card
    // data. A new member must be added here as well as to the struct, or it takes part in
    // comparisons but never reaches the written text.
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

// All four values are optional text, the width and height included, so nothing here checks that
// they are numbers. With none set, the record is written as {}.
struct PictureData {
    std::optional<std::string> picture{};
    std::optional<std::string> signature{};
    std::optional<std::string> width{};
    std::optional<std::string> height{};
    bool operator==(const PictureData&) const = default;
    static constexpr auto fields() {
        using record::field;
        // Signature comes before width and height, and width before height. The order is not
        // alphabetical, so sorting these lines would change the signed text.
        return std::tuple{
            field("picture", &PictureData::picture),
            field("signature", &PictureData::signature),
            field("width", &PictureData::width),
            field("height", &PictureData::height),
        };
    }
};

// Dates and numbers are kept as text and not parsed, so equality compares characters: two
// spellings of the same date make two different records.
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
        // Every entry uses field, rawData included, so an absent raw_data leaves no trace here,
        // whereas AddressData writes it as null. Switching one to nullable would change the signed
        // text of each record that lacks it.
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
    // With a single optional member, the record is either {} or an object holding just "version".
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
    // The one member that is not text. Being optional, it keeps a counter of 0 apart from a
    // counter that was not read: 0 is written, an absent one is left out.
    std::optional<std::int32_t> change_counter{};
    // Text rather than a bool, so a test for presence says only that a value was read, not what it
    // says.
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
    // The parts are held by value, so their structs must be fully defined above this one.
    std::optional<PictureData> picture{};
    std::optional<BiometricData> biometric{};
    std::optional<AddressData> address{};
    // Relies on the operator== of each part; removing one of those would delete this one too.
    bool operator==(const AllData&) const = default;
    static constexpr auto fields() {
        using record::field;
        // The parts follow the order of this table, and each is written by its own rules. An
        // address that is present but empty gives
        // {"address":{"rawData":null,"streetAndNumber":null}}, while an address that was not read
        // gives no "address" member at all.
        return std::tuple{
            field("picture", &AllData::picture),
            field("biometric", &AllData::biometric),
            field("address", &AllData::address),
        };
    }
};

}  // namespace vrk::commons
