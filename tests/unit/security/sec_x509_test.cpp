/*
 * Checks how certificates are classified by key usage and how their names are written, using
 * certificates built in memory with OpenSSL. Each one is encoded as base64 DER and passed as text
 * to the functions under test, so no fixture files are needed. One test sets usage bits and names
 * against four yes/no questions, another fixes the text form of names, and the last sends many
 * certificates through twice in different orders.
 */
#include "security/sec_x509.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base64.hpp"

namespace vrk::security::sec_x509 {
namespace {

// A certificate (base64 DER) with the given KeyUsage ("" for none), subject
// and issuer common names, signed by a throw-away key; version 1 without
// extensions when `v1`.
std::string make_certificate(const std::string& key_usage, const std::string& subject, const std::string& issuer,
                             bool v1 = false) {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                       &EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), &X509_free);
    X509_set_version(x.get(), v1 ? X509_VERSION_1 : X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    // The caller owns the returned name and must free it. O is added before CN, which matters to
    // the text form tested below.
    auto name = [](const std::string& cn) {
        X509_NAME* n = X509_NAME_new();
        X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vrk"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        return n;
    };
    X509_NAME* s = name(subject);
    X509_NAME* i = name(issuer);
    // OpenSSL copies the name into the certificate, so both originals are still ours to free
    // afterwards.
    X509_set_subject_name(x.get(), s);
    X509_set_issuer_name(x.get(), i);
    X509_NAME_free(s);
    X509_NAME_free(i);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    // Valid from now for 3600 seconds, so a certificate made here stays current for the length of
    // a test run.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), key.get());
    // Extensions belong to version 3 only, so a usage given together with `v1` is dropped: the
    // "Old" certificate asks for digitalSignature but carries none.
    if (!key_usage.empty() && !v1) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        // The text is OpenSSL's configuration syntax, so a leading "critical," marks the extension
        // critical and is not a usage bit.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, key_usage.c_str());
        // The certificate takes its own copy, appended at the end because of the -1, so `ext` is
        // freed here.
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(x.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // With a null `der`, OpenSSL allocates the buffer itself, and it has to go back through
    // OPENSSL_free.
    const int length = i2d_X509(x.get(), &der);
    std::string bytes(reinterpret_cast<char*>(der), length);
    OPENSSL_free(der);
    return base64::encode(bytes);
}

TEST(SecX509KeyUsage, EachTestLooksAtItsBitsAndTheNames) {
    const std::string both = make_certificate("digitalSignature,nonRepudiation", "Alice", "CA");
    const std::string root = make_certificate("critical,keyCertSign,cRLSign", "Root", "Root");
    const std::string inter = make_certificate("keyCertSign,cRLSign", "Inter", "Root");
    // Subject and issuer match as in `root`, but cRLSign is missing, and the table expects neither
    // root nor intermediate: both bits are required.
    const std::string sign_only = make_certificate("keyCertSign", "Root", "Root");
    const std::string self_auth = make_certificate("digitalSignature", "Self", "Self");
    const std::string no_usage = make_certificate("", "Plain", "CA");
    const std::string v1 = make_certificate("digitalSignature", "Old", "CA", true);
    // Still valid base64, but one byte follows the end of the DER structure. The table expects
    // every answer to be false even though the certificate in front is intact.
    const std::string trailing = base64::encode(*base64::decode(both) + "x");
    struct Case {
        const char* name;
        std::string certificate;
        bool auth, non_rep, root, inter;
    } cases[] = {
        {"auth and non-rep", both, true, true, false, false},
        {"root", root, false, false, true, false},
        {"intermediate", inter, false, false, false, true},
        {"keyCertSign alone", sign_only, false, false, false, false},
        {"self-issued auth", self_auth, true, false, false, false},
        {"no KeyUsage", no_usage, false, false, false, false},
        {"version 1", v1, false, false, false, false},
        {"trailing bytes", trailing, false, false, false, false},
        {"not base64", "MIIB x", false, false, false, false},
        {"empty", "", false, false, false, false},
        {"not a certificate", base64::encode("hello"), false, false, false, false},
    };
    // All four questions are put to every certificate, so a row also shows which answers must stay
    // false. `root` and `inter` carry the same two bits and differ in whether subject equals
    // issuer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_key_usage_auth(c.certificate), c.auth);
        EXPECT_EQ(has_key_usage_non_rep(c.certificate), c.non_rep);
        EXPECT_EQ(has_key_usage_root(c.certificate), c.root);
        EXPECT_EQ(has_key_usage_intermediate(c.certificate), c.inter);
    }
}

TEST(SecX509KeyUsage, NamesAreWrittenInOneFixedForm) {
    const std::string inter = make_certificate("keyCertSign,cRLSign", "Inter", "Root");
    // The parts appear in the reverse of the order they were added: O went in first, yet CN is
    // written first.
    EXPECT_EQ(subject_text(inter), "CN=Inter,O=vrk");
    EXPECT_EQ(issuer_text(inter), "CN=Root,O=vrk");
    // "nope" is well-formed base64 for three bytes, so it is the certificate parsing that has to
    // fail here.
    EXPECT_FALSE(subject_text("nope"));
}

// The facts of certificates already seen are kept: answers must stay those of
// each certificate's own bytes when more certificates pass than are kept, and
// when the same certificates come again in another order.
TEST(SecX509KeyUsage, AnswersStayRightAcrossManyCertificatesSeenAgain) {
    struct Seen {
        std::string certificate;
        bool non_rep;
    };
    std::vector<Seen> seen;
    for (int i = 0; i < 150; ++i) {
        // Every third certificate, starting with T0, gets nonRepudiation and the others
        // digitalSignature, so neighbours often differ and an answer taken from the wrong
        // certificate shows up.
        const bool non_rep = i % 3 == 0;
        seen.push_back({make_certificate(non_rep ? "nonRepudiation" : "digitalSignature", "T" + std::to_string(i), "CA"),
                        non_rep});
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < seen.size(); ++k) {
            // The first pass goes from 0 to 149 and the second from 149 down to 0, so the second
            // begins with the certificates seen most recently.
            const Seen& s = seen[pass == 0 ? k : seen.size() - 1 - k];
            ASSERT_EQ(has_key_usage_non_rep(s.certificate), s.non_rep) << "pass " << pass << ", certificate " << k;
            ASSERT_EQ(has_key_usage_auth(s.certificate), !s.non_rep) << "pass " << pass << ", certificate " << k;
        }
    }
    EXPECT_EQ(subject_text(seen[4].certificate), "CN=T4,O=vrk");
}

}  // namespace
}  // namespace vrk::security::sec_x509
