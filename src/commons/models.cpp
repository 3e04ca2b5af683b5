#include "commons/models.hpp"

namespace vrk::commons {

std::string_view name(ModuleInfoType t) {
    switch (t) {
        case ModuleInfoType::Token: return "Token";
        case ModuleInfoType::PKCS11: return "PKCS11";
        case ModuleInfoType::File: return "File";
        case ModuleInfoType::Payment: return "Payment";
        case ModuleInfoType::HSM: return "HSM";
        case ModuleInfoType::Vault: return "Vault";
        case ModuleInfoType::Wallet: return "Wallet";
    }
    return "Token";
}

void write_json(json::Writer& w, const RenderedJson& v) { w.raw(v.text); }

void write_json(json::Writer& w, const PinTryCounterResponse& r) {
    w.object([&] { w.member("counter", r.counter); });
}

void write_json(json::Writer& w, const VerifyPinResponse& r) {
    w.object([&] { w.member("verified", r.verified); });
}

void write_json(json::Writer& w, const DataResponse& r) {
    w.object([&] { w.member("data", r.data); });
}

void write_json(json::Writer& w, const ValidateSignatureResponse& r) {
    w.object([&] { w.member("valid", r.valid); });
}

void write_json(json::Writer& w, const SignatureDataResponse& r) {
    w.object([&] {
        w.member("data", r.data);
        w.member("cardSignature", r.card_signature);
        w.member("readerSignature", r.reader_signature);
    });
}

void write_json(json::Writer& w, const AlgorithmReferencesResponse& r) {
    w.object([&] { w.member("ref", r.ref); });
}

void write_json(json::Writer& w, const PrinterListResponse& r) {
    w.object([&] { w.member("data", r.data); });
}

void write_json(json::Writer& w, const PrintResponse& r) {
    w.object([&] { w.member("data", r.data); });
}

void write_json(json::Writer& w, const CertificateResponse& r) {
    w.object([&] {
        w.member("certificate", r.certificate);
        w.member("certificateType", r.certificate_type);
        w.member("id", r.id);
        w.member("subject", r.subject);
        w.member("issuer", r.issuer);
        w.member("serialNumber", r.serial_number);
        w.member("url", r.url);
        w.member("hashSubjectPubKey", r.hash_subject_pub_key);
        w.member("hashIssuerPubKey", r.hash_issuer_pub_key);
        w.member("exponent", r.exponent);
        w.member("remainder", r.remainder);
    });
}

void write_json(json::Writer& w, const CertificatesResponse& r) {
    w.object([&] { w.member("certificates", r.certificates); });
}

void write_json(json::Writer& w, const AllCertificatesResponse& r) {
    w.object([&] {
        w.member("rootCertificate", r.root_certificate);
        w.member("authenticationCertificate", r.authentication_certificate);
        w.member("nonRepudiationCertificate", r.non_repudiation_certificate);
        w.member("intermediateCertificates", r.intermediate_certificates);
        w.member("encryptionCertificate", r.encryption_certificate);
        w.member("issuerCertificate", r.issuer_certificate);
        w.member("issuerPublicCertificate", r.issuer_public_certificate);
        w.member("ICCPublicCertificate", r.icc_public_certificate);
    });
}

void write_json(json::Writer& w, const ModuleDescription& r) {
    w.object([&] {
        w.member("name", r.name);
        w.member("isHashedByToken", r.is_hashed_by_token);
    });
}

void write_json(json::Writer& w, ModuleInfoType t) { w.value(name(t)); }

void write_json(json::Writer& w, const ModuleInfo& r) {
    w.object([&] {
        w.member("module", r.module);
        w.member("info", r.beid_info);
        w.member("info", r.pkcs11_info);
        w.member("infoType", r.info_type);
    });
}

}  // namespace vrk::commons
