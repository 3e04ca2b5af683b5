// The identity-card records: their JSON text, the conversions from both card
// generations' replies, the white-space trim, and the 1.8 hash-algorithm names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "beid.pb.h"
#include "beidv18.pb.h"
#include "crelan.pb.h"
#include "remoteloading.pb.h"
#include "commons/eid_records.hpp"
#include "core/json_writer.hpp"
#include "modules/frames/replies.hpp"
#include "modules/mod_beid/beid_card.hpp"
#include "modules/mod_beid/beid_replies.hpp"
#include "modules/mod_beid/mod_beid18/beidv18.hpp"

namespace {

using namespace vrk::commons;
using vrk::modules::frames::TextTriple;
using vrk::modules::frames::to_text_triple;
using vrk::modules::frames::to_trimmed_text;
using vrk::modules::frames::trimmed_text;
using vrk::modules::mod_beid::to_address_data;
using vrk::modules::mod_beid::to_beid_token_info;
using vrk::modules::mod_beid::to_biometric_data;
using vrk::modules::mod_beid::to_picture_data;
using vrk::json::to_string;

// Going through a mutable_ accessor marks the wrapper field as present, so putting an empty text
// is not the same as leaving the field out. Several tests below depend on that difference.
template <class W>
void put(W* wrapper, const std::string& value) {
    wrapper->set_value(value);
}

// Two members, rawData and streetAndNumber, are written as null when absent; the others disappear
// from the text. The expected strings pin both the member order and this distinction.
TEST(EidRecords, AddressKeepsAlphabeticalOrderNullsAndTrims) {
    EXPECT_EQ(to_string(to_address_data(beid::GoAddressData{})), R"({"rawData":null,"streetAndNumber":null})");

    beid::GoAddressData reply;
    // Set in another order than the members are written.
    put(reply.mutable_zip_code(), " 1000 ");
    put(reply.mutable_version(), "2");
    // Only the outer blank and the line feed go. The inner quotes stay part of the value and come
    // back escaped in the JSON.
    put(reply.mutable_street_and_number(), " Rue \"Haute\" 1\n");
    put(reply.mutable_municipality(), "Li\xC3\xA8ge\t");
    // The error code must leave no trace in the address record: the conversion yields the same
    // members with or without it.
    reply.mutable_error()->mutable_error_code()->set_value(101);
    EXPECT_EQ(to_string(to_address_data(reply)),
              "{\"municipality\":\"Li\xC3\xA8ge\",\"rawData\":null,\"streetAndNumber\":\"Rue \\\"Haute\\\" "
              "1\",\"version\":\"2\",\"zipcode\":\"1000\"}");

    // The same message is filled further, so rawData changes from null to a text in its place and
    // signature slots in between rawData and streetAndNumber. The line feed inside the signature
    // is not at an end, so it survives and is escaped.
    put(reply.mutable_raw_data(), "AA==");
    put(reply.mutable_signature(), "a\\b\nc");
    EXPECT_EQ(to_string(to_address_data(reply)),
              "{\"municipality\":\"Li\xC3\xA8ge\",\"rawData\":\"AA==\",\"signature\":\"a\\\\b\\nc\","
              "\"streetAndNumber\":\"Rue \\\"Haute\\\" 1\",\"version\":\"2\",\"zipcode\":\"1000\"}");
}

// Each input runs twice, once through the plain text function and once through a reply message, so
// both ways have to agree on what counts as white space. Blanks are recognised as whole UTF-8
// characters; the last row would break if a trim worked byte by byte on é.
TEST(EidRecords, TrimRemovesWhiteSpaceOnlyAtTheEnds) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"\xC2\xA0", ""},                       // U+00A0 alone
        {"\t\n\v\f\r a b \r\n", "a b"},         // inner blanks stay
        {"\xC2\x85x\xE1\x9A\x80", "x"},         // U+0085, U+1680
        {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, U+200A, U+2028, U+2029
        {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},              // U+202F, U+205F, U+3000
        {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},     // U+200B is no white space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},     // nor U+FEFF
        {"\xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trimmed_text(c.in), c.out);
        beidv18::GoVersion reply;
        put(reply.mutable_version(), c.in);
        // A field that is present but blank gives an empty text, not an absent one: three blanks
        // become "" inside the optional.
        EXPECT_EQ((to_trimmed_text<&beidv18::GoVersion::has_version, &beidv18::GoVersion::version>(reply)),
                  std::optional<std::string>(c.out));
    }
    // The same template is instantiated here for the other generation's message. A field that was
    // never set gives nullopt, and the record then writes no member at all.
    constexpr auto version = to_trimmed_text<&beid::GoVersion::has_version, &beid::GoVersion::version>;
    EXPECT_EQ(version(beid::GoVersion{}), std::nullopt);
    EXPECT_EQ(to_string(VersionData{version(beid::GoVersion{})}), "{}");
}

// The accessors name the text, wherever its field stands: a signature's
// `data` is field 3, behind GoError and `success`.
TEST(EidRecords, TrimmedTextReadsTheFieldItsAccessorsName) {
    constexpr auto data = to_trimmed_text<&beid::GoSignResult::has_data, &beid::GoSignResult::data>;
    beid::GoSignResult reply;
    // Another field is set first to prove that it is not mistaken for the text: data still reads
    // as absent afterwards.
    reply.mutable_success()->set_value(true);
    EXPECT_EQ(data(reply), std::nullopt);
    put(reply.mutable_data(), " c2ln\n");
    EXPECT_EQ(data(reply), std::optional<std::string>("c2ln"));
    // Overwriting the text with an empty one keeps the field present, so the result is an empty
    // text and not nullopt.
    put(reply.mutable_data(), "");
    EXPECT_EQ(data(reply), std::optional<std::string>(""));
}

// Each of the three texts is trimmed and checked for presence by itself, so one absent field
// neither shifts nor hides the other two.
TEST(EidRecords, TextTripleTrimsFieldsTwoToFourAndKeepsAbsence) {
    remoteloading::GoApdu apdu;
    apdu.mutable_error()->mutable_error_code()->set_value(104);  // never looked at
    put(apdu.mutable_tx(), " 00A4\n");
    // This is U+3000 alone. It trims to nothing, yet the field is set, so the third place must
    // hold an empty text while rx, never set, stays nullopt.
    put(apdu.mutable_sw(), "\xE3\x80\x80");
    using remoteloading::GoApdu;
    EXPECT_EQ((to_text_triple<&GoApdu::has_tx, &GoApdu::tx, &GoApdu::has_rx, &GoApdu::rx, &GoApdu::has_sw,
                              &GoApdu::sw>(apdu)),
              (TextTriple{"00A4", std::nullopt, ""}));

    crelan::GoCrelanCertificate certificate;
    put(certificate.mutable_exponent(), "\t03 ");
    put(certificate.mutable_remainder(), "R");
    using crelan::GoCrelanCertificate;
    // The accessors are template arguments, so the conversion can be kept as a constant and called
    // like a function on several messages.
    constexpr auto texts = to_text_triple<&GoCrelanCertificate::has_data, &GoCrelanCertificate::data,
                                          &GoCrelanCertificate::has_exponent, &GoCrelanCertificate::exponent,
                                          &GoCrelanCertificate::has_remainder, &GoCrelanCertificate::remainder>;
    EXPECT_EQ(texts(certificate), (TextTriple{std::nullopt, "03", "R"}));
    // A message with nothing set equals a default triple, which has all three places absent.
    EXPECT_EQ(texts(GoCrelanCertificate{}), TextTriple{});
}

// A part that is absent leaves no key behind, while a part that is present but empty is still
// written as an object. The picture members keep a fixed order of their own, with signature before
// width and height, where the biometric ones are alphabetical.
TEST(EidRecords, PictureBiometricAndAllDataLeaveAbsentPartsOut) {
    EXPECT_EQ(to_string(to_picture_data(beid::GoByteBuffer{})), "{}");
    beidv18::GoByteBuffer picture;
    put(picture.mutable_response(), " UElD\n");
    EXPECT_EQ(to_string(to_picture_data(picture)), R"({"picture":"UElD"})");
    EXPECT_EQ(to_string(PictureData{"p", "s", "1", "2"}),
              R"({"picture":"p","signature":"s","width":"1","height":"2"})");

    beid::GoRnData rn;
    // Nationality is set before name on purpose: the output order comes from the record and not
    // from the order of the calls.
    put(rn.mutable_nationality(), "Belg ");
    put(rn.mutable_name(), " Peeters");
    EXPECT_EQ(to_string(to_biometric_data(rn)), R"({"name":"Peeters","nationality":"Belg"})");

    // Every one of the twenty fields lands in its own member, in alphabetical order.
    beidv18::GoRnData full;
    // Reflection writes each field's own name into it as its value. Two members swapped in the
    // conversion would then show at once, for example "sex":"version".
    const auto* d = full.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        // The error field does not hold a text and has no member in the record, so it is left out
        // of the filling.
        if (f->name() == "error") continue;
        auto* wrapper = full.GetReflection()->MutableMessage(&full, f);
        // SetString demands a text field. Each field that gets here must therefore be a wrapper
        // message with a text named value; adding a field of another kind to the message means
        // changing this loop.
        wrapper->GetReflection()->SetString(wrapper, wrapper->GetDescriptor()->FindFieldByName("value"),
                                            std::string(f->name()));
    }
    EXPECT_EQ(to_string(to_biometric_data(full)),
              R"({"birthDate":"birth_date","birthLocation":"birth_location",)"
              R"("cardDeliveryMunicipality":"card_delivery_municipality","cardNumber":"card_number",)"
              R"("cardValidityDateBegin":"card_validity_date_begin","cardValidityDateEnd":"card_validity_date_end",)"
              R"("chipNumber":"chip_number","documentType":"document_type","firstNames":"first_names","name":"name",)"
              R"("nationalNumber":"national_number","nationality":"nationality","nobleCondition":"noble_condition",)"
              R"("pictureHash":"picture_hash","rawData":"raw_data","sex":"sex","signature":"signature",)"
              R"("specialStatus":"special_status","thirdName":"third_name","version":"version"})");

    EXPECT_EQ(to_string(AllData{}), "{}");
    EXPECT_EQ(to_string(AllData{PictureData{"p"}, std::nullopt, std::nullopt}), R"({"picture":{"picture":"p"}})");
    // With all three parts present but empty, picture and biometric become {} while address still
    // shows its two null members.
    EXPECT_EQ(to_string(AllData{PictureData{}, BiometricData{}, AddressData{}}),
              R"({"picture":{},"biometric":{},"address":{"rawData":null,"streetAndNumber":null}})");
}

// The token record is nested under info, with the fixed module name beid, isHashedByToken false
// and the type Token around it. These outer members do not depend on the reply.
TEST(EidRecords, TokenInfoIsAModuleInfoOfModuleBeid) {
    beid::GoTokenInfo reply;
    // The error code is set to show that it does not reach the JSON and does not stop the
    // conversion either.
    reply.mutable_error()->mutable_error_code()->set_value(101);
    put(reply.mutable_label(), " BELPIC\n");
    EXPECT_EQ(to_string(to_beid_token_info(reply)),
              R"({"module":{"name":"beid","isHashedByToken":false},"info":{"label":"BELPIC"},"infoType":"Token"})");

    beidv18::GoTokenInfo full;
    // As in the biometric test, each field carries its own name as value, so a mix-up between the
    // similar perso version fields is visible in the result.
    const char* names[] = {"raw_data", "version", "serial_number", "label", "prn_generation", "eid_compliant",
                           "graphical_perso_version", "version_rfu", "electrical_perso_version",
                           "electrical_perso_interface_version"};
    for (const char* n : names) {
        const auto* f = full.GetDescriptor()->FindFieldByName(n);
        // The name list is written by hand, so a renamed field ends the test here, before the null
        // descriptor could be handed to reflection.
        ASSERT_NE(f, nullptr) << n;
        auto* wrapper = full.GetReflection()->MutableMessage(&full, f);
        wrapper->GetReflection()->SetString(wrapper, wrapper->GetDescriptor()->FindFieldByName("value"), n);
    }
    EXPECT_EQ(to_string(to_beid_token_info(full)),
              R"({"module":{"name":"beid","isHashedByToken":false},"info":{"rawData":"raw_data","version":"version",)"
              R"("serialNumber":"serial_number","label":"label","prnGeneration":"prn_generation",)"
              R"("eidCompliant":"eid_compliant","graphicalPersoVersion":"graphical_perso_version",)"
              R"("versionRfu":"version_rfu","electricalPersoVersion":"electrical_perso_version",)"
              R"("electricalPersoInterfaceVersion":"electrical_perso_interface_version"},"infoType":"Token"})");

    // These two members are set on the record directly and not through a reply. The counter is
    // written as a plain number, sign included, ahead of activated.
    BeidTokenInfo counted;
    counted.change_counter = -3;
    counted.activated = "yes";
    EXPECT_EQ(to_string(counted), R"({"changeCounter":-3,"activated":"yes"})");
}

TEST(EidRecords, ControlCharactersAreEscapedMinimally) {
    AddressData a;
    a.municipality = std::string("\b\t\n\f\r\x01\x1f/\xC3\xA9", 9 + 1);
    EXPECT_EQ(to_string(a),
              "{\"municipality\":\"\\b\\t\\n\\f\\r\\u0001\\u001f/\xC3\xA9\",\"rawData\":null,\"streetAndNumber\":null}");
}

// The conversions are shared by both generations: the reply messages they read
// must stay alike field by field.
TEST(EidRecords, BothGenerationsRepliesHaveTheSameFields) {
    // Add a pair here when another reply type starts to go through a shared conversion; otherwise
    // a difference between its two definitions goes unnoticed by this test.
    const google::protobuf::Descriptor* pairs[][2] = {
        {beid::GoAddressData::descriptor(), beidv18::GoAddressData::descriptor()},
        {beid::GoByteBuffer::descriptor(), beidv18::GoByteBuffer::descriptor()},
        {beid::GoRnData::descriptor(), beidv18::GoRnData::descriptor()},
        {beid::GoTokenInfo::descriptor(), beidv18::GoTokenInfo::descriptor()},
        {beid::GoVersion::descriptor(), beidv18::GoVersion::descriptor()},
        {beid::GoAlgorithmReferences::descriptor(), beidv18::GoAlgorithmReferences::descriptor()},
        {beid::GReaderRequest::descriptor(), beidv18::GReaderRequest::descriptor()},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p[0]->name());
        // Equal counts, together with each field number of the first message being found in the
        // second, mean that neither side has a field the other lacks.
        ASSERT_EQ(p[0]->field_count(), p[1]->field_count());
        for (int i = 0; i < p[0]->field_count(); ++i) {
            const auto* a = p[0]->field(i);
            // Fields are matched by number, since that is what identifies them on the wire; the
            // order of declaration may differ without harm.
            const auto* b = p[1]->FindFieldByNumber(a->number());
            ASSERT_NE(b, nullptr) << a->name();
            EXPECT_EQ(a->name(), b->name());
            EXPECT_EQ(a->type(), b->type());
            EXPECT_EQ(a->is_repeated(), b->is_repeated());
            // GoError is exempt because its full name may differ by package. Other nested messages
            // must be the very same type on both sides, or one conversion could not read both.
            if (a->message_type() && a->message_type()->name() != "GoError") {
                EXPECT_EQ(a->message_type()->full_name(), b->message_type()->full_name());
            }
        }
    }
}

// Names that already say sha2 or sha3 pass unchanged, and the short forms go to SHA-3 of the same
// length: sha384 gives sha3_384. Anything else falls back to sha3_256, even "SHA2_512" and "sha512
// ", because neither case nor blanks are evened out first.
TEST(MapHashAlgorithm, ExactNamesElseSha3_256) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"sha2_256", "sha2_256"}, {"sha2_384", "sha2_384"}, {"sha2_512", "sha2_512"},
        {"sha3_256", "sha3_256"}, {"sha3_384", "sha3_384"}, {"sha3_512", "sha3_512"},
        {"sha256", "sha3_256"},   {"sha384", "sha3_384"},   {"sha512", "sha3_512"},
        {"SHA256", "sha3_256"},   {" sha256", "sha3_256"},  {"sha512 ", "sha3_256"},
        {"", "sha3_256"},         {"md5", "sha3_256"},      {"SHA2_512", "sha3_256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(vrk::modules::mod_beid::beidv18::map_hash_algorithm(c.in), c.out);
        // The generations' hook: 1.8 maps, 1.7 sends the name as it is.
        EXPECT_EQ(vrk::modules::mod_beid::Beid18::algorithm_name(c.in), c.out);
        // The 1.7 hook returns the input untouched, including the empty and the unknown names, so
        // no fallback takes place there.
        EXPECT_EQ(vrk::modules::mod_beid::Beid17::algorithm_name(c.in), c.in);
    }
}

}  // namespace
