/*
 * Pins the JSON text of the reply records, byte for byte, by writing filled and empty records and
 * comparing the result with literal strings. Most tests build a table of cases that one shared
 * helper compares, so a failure names its case. The theme throughout is that an absent member
 * leaves no key, while false, zero, an empty text or an empty list is still written. Rendered JSON
 * can also be nested inside another record.
 */
#include "commons/models.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace vrk::commons;
using vrk::json::to_string;

// The record is already turned into text when the case is built, so records of different types fit
// into one table.
struct Case {
    const char* what;
    std::string written;
    std::string expected;
};

// The check does not stop at the first mismatch: each case is compared, and its label is printed
// on failure.
void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;
}

// Wraps one text in the nested list form that the members of the all-certificates record use.
// Different texts let a test see which certificate ended up under which key.
CertificatesResponse one_certificate(std::string text) {
    CertificatesResponse r;
    r.certificates = std::vector<CertificateResponse>{CertificateResponse{.certificate = std::move(text)}};
    return r;
}

// The first rows show the rule for optional values: a default record gives {}, but false and 0 are
// values and must appear. A client can so tell "not verified" from "no answer". Numbers are
// written without quotes down to the smallest 32-bit value.
TEST(ReplyRecordsJson, SmallRecords) {
    check({
        {"verify absent", to_string(VerifyPinResponse{}), "{}"},
        {"verify false", to_string(VerifyPinResponse{false}), R"({"verified":false})"},
        {"verify true", to_string(VerifyPinResponse{true}), R"({"verified":true})"},
        {"counter absent", to_string(PinTryCounterResponse{}), "{}"},
        {"counter -1", to_string(PinTryCounterResponse{-1}), R"({"counter":-1})"},
        {"counter 0", to_string(PinTryCounterResponse{0}), R"({"counter":0})"},
        {"counter 3", to_string(PinTryCounterResponse{3}), R"({"counter":3})"},
        {"counter min", to_string(PinTryCounterResponse{INT32_MIN}), R"({"counter":-2147483648})"},
        {"data", to_string(DataResponse{"c2ln"}), R"({"data":"c2ln"})"},
        {"data empty", to_string(DataResponse{""}), R"({"data":""})"},
        {"data absent", to_string(DataResponse{}), "{}"},
        {"valid", to_string(ValidateSignatureResponse{false}), R"({"valid":false})"},
        {"print", to_string(PrintResponse{true}), R"({"data":true})"},
        {"print absent", to_string(PrintResponse{}), "{}"},
    });
}

// A list has the same two states: present but empty gives [], absent gives no key. Elements keep
// their order, and quotes inside a text are escaped while É is written as it is.
TEST(ReplyRecordsJson, Lists) {
    check({
        {"ref empty", to_string(AlgorithmReferencesResponse{std::vector<std::string>{}}), R"({"ref":[]})"},
        {"ref absent", to_string(AlgorithmReferencesResponse{}), "{}"},
        {"ref two", to_string(AlgorithmReferencesResponse{std::vector<std::string>{"SHA256", "SHA1"}}),
         R"({"ref":["SHA256","SHA1"]})"},
        {"printers", to_string(PrinterListResponse{std::vector<std::string>{"HP \"1\"", "Épson"}}),
         R"({"data":["HP \"1\"","Épson"]})"},
        {"printers empty", to_string(PrinterListResponse{std::vector<std::string>{}}), R"({"data":[]})"},
    });
}

// The records are filled by position in the first row, so the order of the members in the struct
// matters: data, card signature, reader signature. Member names change to camel case in the text.
TEST(ReplyRecordsJson, SignatureData) {
    check({
        {"all", to_string(SignatureDataResponse{"d", "c", "r"}),
         R"({"data":"d","cardSignature":"c","readerSignature":"r"})"},
        {"reader only", to_string(SignatureDataResponse{.reader_signature = "r"}), R"({"readerSignature":"r"})"},
        {"none", to_string(SignatureDataResponse{}), "{}"},
    });
}

TEST(ReplyRecordsJson, Certificates) {
    // Each member gets a different value, so two swapped keys would show in the expected text.
    // Designated initialisers must follow the order of declaration, hence this order also mirrors
    // the struct.
    const CertificateResponse full{
        .certificate = "MIIB",
        .certificate_type = "t",
        .id = "01",
        .subject = "CN=s",
        .issuer = "CN=i",
        .serial_number = "42",
        .url = "http://x/y",
        .hash_subject_pub_key = "hs",
        .hash_issuer_pub_key = "hi",
        .exponent = "03",
        .remainder = "rr",
    };
    check({
        {"full certificate", to_string(full),
         R"({"certificate":"MIIB","certificateType":"t","id":"01","subject":"CN=s","issuer":"CN=i",)"
         R"("serialNumber":"42","url":"http://x/y","hashSubjectPubKey":"hs","hashIssuerPubKey":"hi",)"
         R"("exponent":"03","remainder":"rr"})"},
        {"certificate and remainder",
         to_string(CertificateResponse{.certificate = "C", .remainder = "R"}),
         R"({"certificate":"C","remainder":"R"})"},
        {"escaped text", to_string(CertificateResponse{.subject = "CN=\"a\\b\"\n\x01"}),
         R"({"subject":"CN=\"a\\b\"\n\u0001"})"},
        {"certificates empty", to_string(CertificatesResponse{std::vector<CertificateResponse>{}}),
         R"({"certificates":[]})"},
        {"certificates absent", to_string(CertificatesResponse{}), "{}"},
        {"certificates two",
         to_string(CertificatesResponse{std::vector<CertificateResponse>{CertificateResponse{.id = "1"},
                                                                         CertificateResponse{}}}),
         R"({"certificates":[{"id":"1"},{}]})"},
    });
}

// The members are filled with short distinct texts, so the expected string shows both the order
// and the pairing of key and value.
TEST(ReplyRecordsJson, AllCertificates) {
    AllCertificatesResponse all;
    all.root_certificate = one_certificate("root");
    all.authentication_certificate = one_certificate("auth");
    all.non_repudiation_certificate = one_certificate("nr");
    all.intermediate_certificates = one_certificate("int");
    all.encryption_certificate = one_certificate("enc");
    all.issuer_certificate = one_certificate("iss");
    all.issuer_public_certificate = one_certificate("ipk");
    all.icc_public_certificate = one_certificate("icc");
    // Three states of one member are told apart here: absent leaves no key, present without a list
    // gives {}, and present with an empty list gives {"certificates":[]}. The ICC key breaks the
    // camel-case pattern with its capitals and comes last; clients see this spelling, so it must
    // not be evened out.
    check({
        {"empty", to_string(AllCertificatesResponse{}), "{}"},
        {"root present without list", to_string(AllCertificatesResponse{.root_certificate = CertificatesResponse{}}),
         R"({"rootCertificate":{}})"},
        {"every member",
         to_string(all),
         R"({"rootCertificate":{"certificates":[{"certificate":"root"}]},)"
         R"("authenticationCertificate":{"certificates":[{"certificate":"auth"}]},)"
         R"("nonRepudiationCertificate":{"certificates":[{"certificate":"nr"}]},)"
         R"("intermediateCertificates":{"certificates":[{"certificate":"int"}]},)"
         R"("encryptionCertificate":{"certificates":[{"certificate":"enc"}]},)"
         R"("issuerCertificate":{"certificates":[{"certificate":"iss"}]},)"
         R"("issuerPublicCertificate":{"certificates":[{"certificate":"ipk"}]},)"
         R"("ICCPublicCertificate":{"certificates":[{"certificate":"icc"}]}})"},
        {"icc and root only",
         to_string(AllCertificatesResponse{.root_certificate = one_certificate("r"),
                                           .icc_public_certificate = CertificatesResponse{
                                               std::vector<CertificateResponse>{}}}),
         R"({"rootCertificate":{"certificates":[{"certificate":"r"}]},"ICCPublicCertificate":{"certificates":[]}})"},
    });
}

// Module details come from separate struct members for each kind, yet reach the text under the
// same key, info, between module and infoType.
TEST(ReplyRecordsJson, ModuleInfo) {
    const ModuleInfo luxid{.module = ModuleDescription{"luxid", false}, .info_type = ModuleInfoType::Token};
    // The details are JSON text already and are inserted as they are. If they were treated as an
    // ordinary text, they would come out as a quoted and escaped string.
    const ModuleInfo beid{.module = ModuleDescription{"beid", false},
                          .beid_info = RenderedJson{R"({"label":"BELPIC"})"},
                          .info_type = ModuleInfoType::Token};
    // The same info key is filled from another member here, and the type is written in capitals as
    // PKCS11.
    const ModuleInfo pkcs11{.module = ModuleDescription{"certigna", true},
                            .pkcs11_info = RenderedJson{R"({"slot":1})"},
                            .info_type = ModuleInfoType::PKCS11};
    check({
        {"luxid", to_string(luxid), R"({"module":{"name":"luxid","isHashedByToken":false},"infoType":"Token"})"},
        {"beid", to_string(beid),
         R"({"module":{"name":"beid","isHashedByToken":false},"info":{"label":"BELPIC"},"infoType":"Token"})"},
        {"pkcs11", to_string(pkcs11),
         R"({"module":{"name":"certigna","isHashedByToken":true},"info":{"slot":1},"infoType":"PKCS11"})"},
        {"default", to_string(ModuleInfo{}), "{}"},
        {"type only", to_string(ModuleInfo{.info_type = ModuleInfoType::Wallet}), R"({"infoType":"Wallet"})"},
        {"description empty", to_string(ModuleDescription{}), "{}"},
        {"description name only", to_string(ModuleDescription{.name = "x"}), R"({"name":"x"})"},
    });
}

// The type names are part of the JSON that clients read, so an enumerator may be renamed in the
// code only if its text stays. Each one is written as a quoted string, not as a number.
TEST(ReplyRecordsJson, ModuleInfoTypeNames) {
    const std::vector<std::pair<ModuleInfoType, std::string>> names = {
        {ModuleInfoType::Token, R"("Token")"}, {ModuleInfoType::PKCS11, R"("PKCS11")"},
        {ModuleInfoType::File, R"("File")"},   {ModuleInfoType::Payment, R"("Payment")"},
        {ModuleInfoType::HSM, R"("HSM")"},     {ModuleInfoType::Vault, R"("Vault")"},
        {ModuleInfoType::Wallet, R"("Wallet")"},
    };
    for (const auto& [type, expected] : names) EXPECT_EQ(to_string(type), expected);
}

TEST(ReplyRecordsJson, RenderJsonNestsAnotherRecordsText) {
    // render_json wraps the text of any record it is given here so that it can become the info of
    // a module. The second check proves that it is not escaped again on the way: the inner object
    // appears with plain quotes.
    const auto nested = render_json(VerifyPinResponse{true});
    EXPECT_EQ(nested.text, R"({"verified":true})");
    EXPECT_EQ(to_string(ModuleInfo{.beid_info = nested}), R"({"info":{"verified":true}})");
}

}  // namespace
