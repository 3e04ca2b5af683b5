// The payment-card records and conversions (both packages) and the cert-list
// filter.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commons/payment_records.hpp"
#include "core/json_writer.hpp"
#include "crelan.pb.h"
#include "emv.pb.h"
#include "modules/mod_emv/payment_card.hpp"
#include "modules/mod_emv/payment_replies.hpp"

namespace {

using namespace vrk::commons;
using vrk::modules::payment::to_emv_application_data;
using vrk::modules::payment::to_emv_applications;
using vrk::modules::payment::to_emv_cert;
using vrk::json::to_string;

// The emv and crelan packages generate separate types with the same accessor names, so one
// template body holds both to the same output.
template <class Reply>
void check_applications() {
    // No item: no list, written {}, also when the reply reports an error.
    Reply empty;
    empty.mutable_error()->mutable_error_code()->set_value(101);
    EXPECT_EQ(to_string(to_emv_applications(empty)), "{}");

    Reply reply;
    auto* first = reply.add_data();
    // The space in front and the newline behind are both gone from the aid expected below.
    first->mutable_aid()->set_value(" A0000000041010\n");
    first->mutable_name()->set_value("MC");
    first->mutable_priority()->set_value(-1);
    // An item without fields keeps its place in the list, so the positions still match those of
    // the reply.
    reply.add_data();  // nothing sent: {}
    auto* third = reply.add_data();
    // Whether a key is written depends on the field being present, not on its text: three spaces
    // are trimmed to "" and the name is still written.
    third->mutable_name()->set_value("   ");
    // The largest 32-bit signed value. With the -1 above it shows that priorities pass through
    // unchanged, without clamping or a change of sign.
    third->mutable_priority()->set_value(2147483647);
    EXPECT_EQ(to_string(to_emv_applications(reply)),
              R"({"applications":[{"aid":"A0000000041010","name":"MC","priority":-1},{},{"name":"","priority":2147483647}]})");
}

TEST(PaymentRecords, ApplicationsInReplyOrderTrimmedNeverAnEmptyList) {
    check_applications<emv::GoApplications>();
    check_applications<crelan::GoApplications>();
}

template <class Reply>
void check_application_data() {
    // A reply with nothing set gives no keys at all, not seven empty strings.
    EXPECT_EQ(to_string(to_emv_application_data(Reply{})), "{}");
    Reply only_pan;
    only_pan.mutable_pan()->set_value(" 5413330000000000 ");
    EXPECT_EQ(to_string(to_emv_application_data(only_pan)), R"({"pan":"5413330000000000"})");

    Reply all;  // set in another order than the keys are written
    all.mutable_pan()->set_value("P");
    // The bytes C2 A0 are a no-break space in UTF-8. The expected name is "N", so trimming has to
    // cover more than ASCII whitespace and remove both bytes together.
    all.mutable_name()->set_value("N\xC2\xA0");
    all.mutable_language()->set_value("fr");
    all.mutable_expiration_date()->set_value("2030-01");
    all.mutable_effective_date()->set_value("2025-01");
    all.mutable_country_code()->set_value("056");
    all.mutable_country()->set_value("\tBE");
    // The keys come out in alphabetical order, while the fields were set from pan back to country.
    EXPECT_EQ(to_string(to_emv_application_data(all)),
              R"({"country":"BE","countryCode":"056","effectiveDate":"2025-01","expirationDate":"2030-01",)"
              R"("language":"fr","name":"N","pan":"P"})");
}

TEST(PaymentRecords, ApplicationDataInKeyOrder) {
    check_application_data<emv::GoApplicationData>();
    check_application_data<crelan::GoApplicationData>();
}

template <class Reply>
void check_certificate() {
    // One reply is filled step by step, so each expectation covers the fields set so far, and the
    // error code set first stays in it throughout.
    Reply reply;
    reply.mutable_error()->mutable_error_code()->set_value(101);
    // The error code alone neither shows up in the record nor makes the conversion fail.
    EXPECT_EQ(to_string(to_payment_certificate(to_emv_cert(reply))), "{}");
    reply.mutable_remainder()->set_value(" \n");
    reply.mutable_data()->set_value(" MIIB\r\n");
    // The reply's data becomes the certificate key. The remainder held only whitespace and is
    // written as "", while the exponent, not set yet, is left out.
    EXPECT_EQ(to_string(to_payment_certificate(to_emv_cert(reply))), R"({"certificate":"MIIB","remainder":""})");
    reply.mutable_exponent()->set_value("03");
    // The exponent, though set last, is written between the other two keys, and
    // single_certificate_list wraps the record in a list of one.
    EXPECT_EQ(to_string(CertificatesResponse{single_certificate_list(to_payment_certificate(to_emv_cert(reply)))}),
              R"({"certificates":[{"certificate":"MIIB","exponent":"03","remainder":""}]})");
}

TEST(PaymentRecords, CertificateKeepsThreeKeysTrimmed) {
    check_certificate<emv::GoEmvCertificate>();
    check_certificate<crelan::GoCrelanCertificate>();
}

TEST(PaymentRecords, OptionalCertificateList) {
    // No certificate means no certificates key, whereas an empty record below still counts as one
    // and gives a list holding {}.
    EXPECT_EQ(to_string(CertificatesResponse{optional_certificate_list(std::nullopt)}), "{}");
    EXPECT_EQ(to_string(CertificatesResponse{optional_certificate_list(CertificateResponse{})}),
              R"({"certificates":[{}]})");
}

TEST(PaymentRecords, CertListFilterMatchesExactNamesOnly) {
    using vrk::modules::payment::choose_payment_certificates;
    using vrk::modules::payment::PaymentCertificateChoice;
    using Filter = std::optional<std::vector<std::string>>;
    const struct {
        // With no filter both certificates are chosen, but a filter in which no name matches
        // chooses neither.
        Filter filter;
        // The issuer's certificate comes first, then the ICC one: a filter of just
        // "ICCPublicCertificate" gives {false, true}. Repeated names change nothing, and an
        // unknown one such as "x" is passed over without spoiling the names beside it.
        PaymentCertificateChoice choice;
    } cases[] = {
        {std::nullopt, {true, true}},
        {Filter{std::vector<std::string>{"ICCPublicCertificate"}}, {false, true}},
        {Filter{std::vector<std::string>{"issuerPublicCertificate", "issuerPublicCertificate"}}, {true, false}},
        {Filter{std::vector<std::string>{"x", "ICCPublicCertificate", "issuerPublicCertificate"}}, {true, true}},
        {Filter{std::vector<std::string>{"iccpubliccertificate"}}, {false, false}},
        {Filter{std::vector<std::string>{"issuerPublicCertificate,ICCPublicCertificate"}}, {false, false}},
        {Filter{std::vector<std::string>{" ICCPublicCertificate"}}, {false, false}},
        {Filter{std::vector<std::string>{"rootCertificate"}}, {false, false}},
    };
    for (const auto& c : cases) {
        // The names are compared as they stand: other letter case, a leading space or two names
        // joined by a comma in one string do not match.
        EXPECT_EQ(choose_payment_certificates(vrk::gen_api::FilterQuery{c.filter}), c.choice);
    }
}

}  // namespace
