// The reply records shared by the token modules. Each is written as a compact
// JSON object with its keys in the order of the members below; an absent member
// is left out (never null), and a record with nothing present is "{}". The text
// is what the response signature covers, so names and order are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace vrk::commons {

// A value already written as compact JSON by its own writer, nested as it stands.
// Lets a record carry another module's record without knowing its type.
struct RenderedJson {
    // Must hold one complete JSON value before the record is written, because write_json passes it
    // to the writer's raw call with no quoting or check of its own.
    std::string text{};
};

// Renders any writable value for nesting as RenderedJson.
template <class T>
RenderedJson render_json(const T& value) {
    // Serialises at once, so later changes to `value` do not reach the result, which owns its
    // text.
    return RenderedJson{json::to_string(value)};
}

// Zero is a real count and differs from an unknown one: 0 gives {"counter":0}, an absent counter
// gives {}.
struct PinTryCounterResponse {
    std::optional<std::int32_t> counter{};
    static constexpr auto fields() { return std::tuple{record::field("counter", &PinTryCounterResponse::counter)}; }
};

struct VerifyPinResponse {
    // Test the content and not just the optional: an optional holding false still converts to
    // true.
    std::optional<bool> verified{};
    static constexpr auto fields() { return std::tuple{record::field("verified", &VerifyPinResponse::verified)}; }
};

// An empty string counts as present and is written as {"data":""}; only nullopt removes the key.
struct DataResponse {
    std::optional<std::string> data{};
    static constexpr auto fields() { return std::tuple{record::field("data", &DataResponse::data)}; }
};

// A failed validation is {"valid":false}, while {} means that no result was set.
struct ValidateSignatureResponse {
    std::optional<bool> valid{};
    static constexpr auto fields() { return std::tuple{record::field("valid", &ValidateSignatureResponse::valid)}; }
};

// The three members are independent. With `data` and `reader_signature` set, the object has "data"
// followed by "readerSignature" and no gap or null for the card's signature.
struct SignatureDataResponse {
    std::optional<std::string> data{};
    std::optional<std::string> card_signature{};
    std::optional<std::string> reader_signature{};
    static constexpr auto fields() {
        using record::field;
        // This tuple is the only link between a member and its key: a member added to the struct
        // but not listed here would not be written.
        return std::tuple{
            field("data", &SignatureDataResponse::data),
            field("cardSignature", &SignatureDataResponse::card_signature),
            field("readerSignature", &SignatureDataResponse::reader_signature),
        };
    }
};

// An empty list is still present, so it gives {"ref":[]}, whereas nullopt gives {}.
struct AlgorithmReferencesResponse {
    std::optional<std::vector<std::string>> ref{};
    static constexpr auto fields() { return std::tuple{record::field("ref", &AlgorithmReferencesResponse::ref)}; }
};

// Shares the key "data" with DataResponse and PrintResponse, but holds an array of strings here,
// so a reader must know which reply it is parsing.
struct PrinterListResponse {
    std::optional<std::vector<std::string>> data{};
    static constexpr auto fields() { return std::tuple{record::field("data", &PrinterListResponse::data)}; }
};

struct PrintResponse {
    std::optional<bool> data{};
    static constexpr auto fields() { return std::tuple{record::field("data", &PrintResponse::data)}; }
};

// Serves more than one kind of certificate, so producers fill only what they have:
// to_payment_certificate in payment_records.hpp sets `certificate`, `exponent` and `remainder` and
// leaves the rest absent.
struct CertificateResponse {
    std::optional<std::string> certificate{};
    std::optional<std::string> certificate_type{};
    std::optional<std::string> id{};
    std::optional<std::string> subject{};
    std::optional<std::string> issuer{};
    std::optional<std::string> serial_number{};
    std::optional<std::string> url{};
    std::optional<std::string> hash_subject_pub_key{};
    std::optional<std::string> hash_issuer_pub_key{};
    std::optional<std::string> exponent{};
    std::optional<std::string> remainder{};
    static constexpr auto fields() {
        using record::field;
        // Keys are the camelCase form of the member names, so renaming a member leaves the JSON
        // unchanged as long as its key string stays.
        return std::tuple{
            field("certificate", &CertificateResponse::certificate),
            field("certificateType", &CertificateResponse::certificate_type),
            field("id", &CertificateResponse::id),
            field("subject", &CertificateResponse::subject),
            field("issuer", &CertificateResponse::issuer),
            field("serialNumber", &CertificateResponse::serial_number),
            field("url", &CertificateResponse::url),
            field("hashSubjectPubKey", &CertificateResponse::hash_subject_pub_key),
            field("hashIssuerPubKey", &CertificateResponse::hash_issuer_pub_key),
            field("exponent", &CertificateResponse::exponent),
            field("remainder", &CertificateResponse::remainder),
        };
    }
};

// Wraps the list in an object of its own. Inside AllCertificatesResponse one root certificate
// therefore appears as {"rootCertificate":{"certificates":[{...}]}}.
struct CertificatesResponse {
    // Has the type that optional_certificate_list returns, so an absent certificate can stay
    // absent here instead of becoming an empty list.
    std::optional<std::vector<CertificateResponse>> certificates{};
    static constexpr auto fields() { return std::tuple{record::field("certificates", &CertificatesResponse::certificates)}; }
};

// Absence can occur at two levels: a nullopt member drops its key, while a present member without
// a list is written as an empty object, for example {"rootCertificate":{}}. Use nullopt when the
// whole group is missing.
struct AllCertificatesResponse {
    std::optional<CertificatesResponse> root_certificate{};
    std::optional<CertificatesResponse> authentication_certificate{};
    std::optional<CertificatesResponse> non_repudiation_certificate{};
    std::optional<CertificatesResponse> intermediate_certificates{};
    std::optional<CertificatesResponse> encryption_certificate{};
    std::optional<CertificatesResponse> issuer_certificate{};
    std::optional<CertificatesResponse> issuer_public_certificate{};
    std::optional<CertificatesResponse> icc_public_certificate{};
    static constexpr auto fields() {
        using record::field;
        // "ICCPublicCertificate" departs from the camelCase of the other keys. Changing it to
        // match them would alter the signed text.
        return std::tuple{
            field("rootCertificate", &AllCertificatesResponse::root_certificate),
            field("authenticationCertificate", &AllCertificatesResponse::authentication_certificate),
            field("nonRepudiationCertificate", &AllCertificatesResponse::non_repudiation_certificate),
            field("intermediateCertificates", &AllCertificatesResponse::intermediate_certificates),
            field("encryptionCertificate", &AllCertificatesResponse::encryption_certificate),
            field("issuerCertificate", &AllCertificatesResponse::issuer_certificate),
            field("issuerPublicCertificate", &AllCertificatesResponse::issuer_public_certificate),
            field("ICCPublicCertificate", &AllCertificatesResponse::icc_public_certificate),
        };
    }
};

// Nested under "module" in ModuleInfo. Both members are optional, so a description with only a
// name omits "isHashedByToken" and does not report false.
struct ModuleDescription {
    std::optional<std::string> name{};
    std::optional<bool> is_hashed_by_token{};
    static constexpr auto fields() {
        using record::field;
        return std::tuple{
            field("name", &ModuleDescription::name),
            field("isHashedByToken", &ModuleDescription::is_hashed_by_token),
        };
    }
};

// Written as the JSON string of the value's name.
enum class ModuleInfoType : std::uint8_t { Token, PKCS11, File, Payment, HSM, Vault, Wallet };

// The view refers to string literals, so callers may keep it without copying.
std::string_view name(ModuleInfoType t);

struct ModuleInfo {
    std::optional<ModuleDescription> module{};
    // Both are written under "info", identity-card information first; a producer
    // fills at most one. Each holds the record's own JSON (BeidTokenInfo and
    // PKCS11TokenInfo), e.g. `render_json(token_info)`.
    std::optional<RenderedJson> beid_info{};
    // Setting this together with `beid_info` would produce the key "info" twice in one object.
    std::optional<RenderedJson> pkcs11_info{};
    // Set separately from the info records: nothing in this struct derives it from whichever one
    // is filled.
    std::optional<ModuleInfoType> info_type{};
    static constexpr auto fields() {
        using record::field;
        // Two entries can share the key "info" only because absent members are skipped. Making
        // either one nullable would write a null beside the other's value.
        return std::tuple{
            field("module", &ModuleInfo::module),
            field("info", &ModuleInfo::beid_info),
            field("info", &ModuleInfo::pkcs11_info),
            field("infoType", &ModuleInfo::info_type),
        };
    }
};

// Keep these overloads in the namespace of their argument types, so that generic JSON code defined
// elsewhere can find them by argument-dependent lookup.
void write_json(json::Writer& w, const RenderedJson& v);
void write_json(json::Writer& w, ModuleInfoType t);

}  // namespace vrk::commons
