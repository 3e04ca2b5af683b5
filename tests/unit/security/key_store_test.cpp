// The device key store: creation, file formats, the certificate, rotation and
// its failures, and readers running against rotations.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commons/utils/settings.hpp"
#include "core/base64.hpp"
#include "security/device_keys.hpp"
#include "security/machine_id.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace {

namespace fs = std::filesystem;
using vrk::VRKError;
using vrk::test::read_text;
using vrk::test::TempDir;
using vrk::test::write_text;
namespace sec = vrk::security;

// The complete content of a store. Tests compare it as a set with names_in(), so a leftover
// temporary file fails them just as a missing file does. The rotation tests also use it to plant
// old files.
const std::vector<std::string> kStoreFiles = {"device.priv", "device.pub", "device_der.priv", "device_der.pub",
                                              "device_x509_der.pub"};

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The names, contents and permission bits of everything in a folder.
struct FolderEntry {
    // Holds the text of a regular file; snapshot() puts a fixed marker here for anything else.
    std::string content;
    fs::perms perms;
    // Compares content and permission bits together, so two equal snapshots rule out a changed
    // mode as well as changed bytes. File times are not part of it.
    bool operator==(const FolderEntry&) const = default;
};
// GoogleTest finds this by argument-dependent lookup when a snapshot comparison fails. It prints
// the size instead of the content, which keeps key text out of the test output, and sets the
// stream back to decimal after the octal mode.
void PrintTo(const FolderEntry& e, std::ostream* os) {
    *os << e.content.size() << " bytes, mode " << std::oct << static_cast<unsigned>(e.perms) << std::dec;
}
// Covers one level only: a subdirectory appears by name and mode, and a change inside it goes
// unseen. The map is keyed by file name, so the order of directory iteration has no effect on a
// comparison.
std::map<std::string, FolderEntry> snapshot(const fs::path& folder) {
    std::map<std::string, FolderEntry> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        // Only regular files are opened. FailureKeepsTheOldStoreAndCache puts a FIFO in the
        // folder, and opening one for reading would block until a writer came.
        const std::string content = e.is_regular_file() ? read_text(e.path()) : "<not a file>";
        out[e.path().filename().string()] = {content, e.status().permissions() & fs::perms::mask};
    }
    return out;
}

// Lists directories and other entries as well as files, not recursively.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// A view into the string, not a copy: it is valid only while the string lives unchanged. The
// parsers below call it again to find the end of the input.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Whether `der` is exactly one PKCS#1 RSAPrivateKey: a SEQUENCE of nine
// INTEGERs, the first (the version) 0.
bool is_pkcs1_private_key(const std::string& der) {
    // The d2i functions move this pointer past what they parsed, so comparing it with the end of
    // the input reveals trailing bytes.
    const unsigned char* p = bytes(der);
    // The parsed sequence is a stack that owns its elements, so the deleter has to free each
    // ASN1_TYPE along with the stack itself.
    std::unique_ptr<ASN1_SEQUENCE_ANY, void (*)(ASN1_SEQUENCE_ANY*)> seq(
        d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())),
        [](ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); });
    // A failed parse leaves entries in OpenSSL's error queue for this thread. They are dropped
    // here so that a later check of the queue does not see them.
    ERR_clear_error();
    // A PKCS#8 wrapper fails here: it holds an algorithm identifier and an octet string around the
    // key, not nine integers.
    if (!seq || p != bytes(der) + der.size() || sk_ASN1_TYPE_num(seq.get()) != 9) return false;
    for (int i = 0; i < 9; ++i) {
        if (ASN1_TYPE_get(sk_ASN1_TYPE_value(seq.get(), i)) != V_ASN1_INTEGER) return false;
    }
    return ASN1_INTEGER_get(sk_ASN1_TYPE_value(seq.get(), 0)->value.integer) == 0;
}

// Accepts a SubjectPublicKeyInfo only, and returns null both when parsing fails and when bytes
// follow the key. Callers therefore need just one null check to know that the input was exactly
// one key.
PKeyPtr parse_public_key(const std::string& der) {
    const unsigned char* p = bytes(der);
    PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
    // After a failed parse the key is already null, so the reset matters only for a key that
    // parsed but has something behind it.
    if (p != bytes(der) + der.size()) key.reset();
    ERR_clear_error();
    return key;
}

// Follows the same contract as parse_public_key: null on failure or trailing bytes. It checks the
// encoding only; CertificateFields checks the signature separately.
sec::X509Ptr parse_certificate(const std::string& der) {
    const unsigned char* p = bytes(der);
    sec::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (p != bytes(der) + der.size()) cert.reset();
    ERR_clear_error();
    return cert;
}

// Returns 0 when the time cannot be converted, which lies far below the lower bound that
// CertificateFields expects, so the failure shows up there.
std::time_t as_time_t(const ASN1_TIME* t) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    // timegm reads the fields as UTC. mktime would apply the local time zone and shift the result
    // on machines outside UTC.
    return ::timegm(&tm);
}

// Invalid Base64 becomes an empty string, which the DER helpers above reject. Where the validity
// of the text itself matters, a test calls vrk::base64::decode directly.
std::string decode(const std::string& b64) {
    auto raw = vrk::base64::decode(b64);
    return raw ? *raw : std::string();
}

// ---- a store made once for the format checks --------------------------------

class KeyStoreFormat : public testing::Test {
protected:
    // Creates one store for the whole suite, so the RSA key is generated once. The tests share it
    // and must leave the folder unchanged, because they may run in any order.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // The two clock readings bracket the creation, so the certificate's start time can be
        // checked against a range instead of one exact second.
        before_ = std::time(nullptr);
        // The folder is still empty here: the public key reader itself has to create the store.
        // The result is kept for the first test to assert.
        pub_result_ = new vrk::Result<std::string>(sec::get_device_pub_key(dir_->path()));
        after_ = std::time(nullptr);
        // The cached key is read straight after creation because it belongs to the process, not to
        // a folder: other suites overwrite it through rotations and store_device_certificate.
        cached_ = sec::get_device_certificate();
    }
    static void TearDownTestSuite() {
        delete pub_result_;
        delete dir_;
    }
    static std::string file(const std::string& name) { return read_text(*dir_ / name); }

    // Held by pointer so that the folder exists only between the suite's set-up and tear-down, not
    // for the life of the program.
    static TempDir* dir_;
    static std::time_t before_, after_;
    static vrk::Result<std::string>* pub_result_;
    static std::optional<std::string> cached_;
};
TempDir* KeyStoreFormat::dir_ = nullptr;
std::time_t KeyStoreFormat::before_ = 0;
std::time_t KeyStoreFormat::after_ = 0;
vrk::Result<std::string>* KeyStoreFormat::pub_result_ = nullptr;
std::optional<std::string> KeyStoreFormat::cached_;

TEST_F(KeyStoreFormat, EmptyFolderGetsTheFiveFilesWithTheirPermissions) {
    // This assertion has to come first, since the next line unwraps the result: one star follows
    // the pointer, the other takes the value.
    ASSERT_TRUE(pub_result_->has_value());
    EXPECT_EQ(**pub_result_, file("device.pub"));
    EXPECT_TRUE(sec::has_device_certs(dir_->path()));
    EXPECT_EQ(names_in(dir_->path()), std::set<std::string>(kStoreFiles.begin(), kStoreFiles.end()));

    // Private halves are for the owner alone, public files are readable by everyone. The
    // comparison uses the full mask, so an extra special bit would fail too.
    const struct {
        std::string name;
        fs::perms perms;
    } cases[] = {
        {"device.priv", fs::perms(0600)},    {"device_der.priv", fs::perms(0600)},
        {"device.pub", fs::perms(0644)},     {"device_der.pub", fs::perms(0644)},
        {"device_x509_der.pub", fs::perms(0644)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::status(*dir_ / c.name).permissions() & fs::perms::mask, c.perms);
    }
}

TEST_F(KeyStoreFormat, Base64FilesAreOneCanonicalLineOverTheDerFiles) {
    for (const std::string name : {"device.priv", "device.pub", "device_x509_der.pub"}) {
        SCOPED_TRACE(name);
        const std::string text = file(name);
        // These characters rule out wrapped lines, a trailing newline and PEM header lines, which
        // start with dashes.
        EXPECT_EQ(text.find_first_of("\r\n -"), std::string::npos);
        // Base64 with its padding comes in groups of four characters, so a text without padding
        // fails here unless it needs none.
        EXPECT_EQ(text.size() % 4, 0u);
        ASSERT_TRUE(vrk::base64::decode(text).has_value());
    }
    EXPECT_EQ(decode(file("device.priv")), file("device_der.priv"));
    EXPECT_EQ(decode(file("device.pub")), file("device_der.pub"));
    // The cached key is the "device.priv" text.
    ASSERT_TRUE(cached_.has_value());
    EXPECT_EQ(*cached_, file("device.priv"));
}

TEST_F(KeyStoreFormat, KeysAreAnRsa2048PairInPkcs1AndSubjectPublicKeyInfo) {
    const std::string priv_der = file("device_der.priv");
    EXPECT_TRUE(is_pkcs1_private_key(priv_der));

    PKeyPtr pub = parse_public_key(file("device_der.pub"));
    ASSERT_TRUE(pub);
    EXPECT_TRUE(EVP_PKEY_is_a(pub.get(), "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
    // Starting from null makes OpenSSL allocate the number, which the test then owns and frees
    // below.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);

    // Both halves belong together.
    EXPECT_EQ(vrk::test::public_b64_of(file("device.priv")), file("device.pub"));

    // The openssl tool reads the decoded private key as a PKCS#1 RSA key.
    const auto rsa = vrk::test::run_command("base64 -d '" + (*dir_ / "device.priv").string() +
                                            "' | openssl rsa -inform DER -noout -check");
    // The status of a pipeline is that of its last command, so a failure of base64 shows only
    // through openssl refusing what it received.
    EXPECT_EQ(rsa.status, 0) << rsa.output;
    EXPECT_NE(rsa.output.find("RSA key ok"), std::string::npos) << rsa.output;
}

TEST_F(KeyStoreFormat, CertificateFields) {
    sec::X509Ptr cert = parse_certificate(decode(file("device_x509_der.pub")));
    ASSERT_TRUE(cert);
    // The encoded value for version 3 is 2, which is why the tool prints "3 (0x2)" in the next
    // test.
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 0);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);

    // Subject = issuer = one commonName: the device identifier as UTF8String.
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
    // This must stop the test on failure, because the lines below take entry 0 without checking
    // for null.
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(cn);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    // An ASN.1 string carries its own length and need not end in a zero byte, so the text is built
    // from pointer and length.
    const std::string id(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<std::size_t>(ASN1_STRING_length(value)));
    EXPECT_EQ(id, sec::get_vrk_machine_id());
    // 64 characters is also the longest commonName that X.509 allows, so a longer identifier would
    // not fit this field.
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    // One day, and 366 days, after creation.
    const std::time_t not_before = as_time_t(X509_get0_notBefore(cert.get()));
    const std::time_t not_after = as_time_t(X509_get0_notAfter(cert.get()));
    // If creation ran between seconds 1000 and 1003, the start must lie from 87400 to 87403. The
    // end is then exactly 365 days after the start, whichever second was used.
    EXPECT_GE(not_before, before_ + 86400);
    EXPECT_LE(not_before, after_ + 86400);
    EXPECT_EQ(not_after - not_before, 365 * 86400);

    // keyUsage then extKeyUsage, neither critical, nothing else.
    ASSERT_EQ(X509_get_ext_count(cert.get()), 2);
    X509_EXTENSION* first = X509_get_ext(cert.get(), 0);
    X509_EXTENSION* second = X509_get_ext(cert.get(), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(first)), NID_key_usage);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(second)), NID_ext_key_usage);
    EXPECT_EQ(X509_EXTENSION_get_critical(first), 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(second), 0);
    // Compared for equality, so an additional usage bit fails. With the extension absent, OpenSSL
    // returns all bits set, which fails as well.
    EXPECT_EQ(X509_get_key_usage(cert.get()),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT |
                                    KU_KEY_AGREEMENT));
    // This call decodes into a new object that the caller owns, unlike the borrowed pointers
    // above, hence the deleter. It gives null when the extension is absent.
    std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> eku(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr)),
        EXTENDED_KEY_USAGE_free);
    ASSERT_TRUE(eku);
    // Collected in a vector and not a set, so the order of the purposes is checked along with
    // their values.
    std::vector<int> purposes;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i)
        purposes.push_back(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i)));
    EXPECT_EQ(purposes, (std::vector<int>{NID_client_auth, NID_code_sign, NID_server_auth}));

    // The device public key, and a signature made with its private half.
    PKeyPtr pub = parse_public_key(file("device_der.pub"));
    ASSERT_TRUE(pub);
    // Both calls can return a negative value for an error, which would count as true, so the
    // result is compared with exactly 1.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), pub.get()), 1);
    EXPECT_EQ(X509_verify(cert.get(), pub.get()), 1);
    ERR_clear_error();
}

TEST_F(KeyStoreFormat, OpensslToolReadsAndVerifiesTheCertificate) {
    // The converted files go to a folder of their own; in the shared store they would break the
    // check that it holds exactly five files.
    TempDir work;
    const fs::path cert_der = work / "cert.der";
    const fs::path cert_pem = work / "cert.pem";
    write_text(cert_der, decode(file("device_x509_der.pub")));

    const auto text = vrk::test::run_command("openssl x509 -inform DER -noout -text -in '" + cert_der.string() + "'");
    ASSERT_EQ(text.status, 0) << text.output;
    const std::string id = sec::get_vrk_machine_id();
    // These strings follow the tool's text layout, including the spaces around the equals sign and
    // the order of the usages.
    for (const std::string& expected : std::vector<std::string>{
             "Version: 3 (0x2)",
             "Serial Number: 0 (0x0)",
             "Signature Algorithm: sha256WithRSAEncryption",
             "Issuer: CN = " + id,
             "Subject: CN = " + id,
             "Public-Key: (2048 bit)",
             "Digital Signature, Key Encipherment, Data Encipherment, Key Agreement",
             "TLS Web Client Authentication, Code Signing, TLS Web Server Authentication",
         }) {
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
    }
    EXPECT_EQ(text.output.find("Basic Constraints"), std::string::npos);
    // One substring covers both the subject and the authority key identifier, since the tool's
    // headings for both contain it.
    EXPECT_EQ(text.output.find("Key Identifier"), std::string::npos);

    // Self-verification inside the validity period (it starts tomorrow).
    const auto pem = vrk::test::run_command("openssl x509 -inform DER -in '" + cert_der.string() + "' -out '" +
                                            cert_pem.string() + "'");
    ASSERT_EQ(pem.status, 0) << pem.output;
    // The validity starts at most one day after after_, so two days after it lies at least one day
    // inside the period.
    const std::string at = std::to_string(after_ + 2 * 86400);
    const auto verify = vrk::test::run_command("openssl verify -partial_chain -attime " + at + " -CAfile '" +
                                               cert_pem.string() + "' '" + cert_pem.string() + "'");
    EXPECT_EQ(verify.status, 0) << verify.output;
    // Today it is not yet valid.
    const auto early = vrk::test::run_command("openssl verify -partial_chain -CAfile '" + cert_pem.string() +
                                              "' '" + cert_pem.string() + "'");
    // The command differs from the one above only in lacking -attime, so the start date is what
    // makes it fail.
    EXPECT_NE(early.status, 0) << early.output;
}

// ---- readers ----------------------------------------------------------------

class KeyStoreReaders : public testing::Test {
protected:
    // One key pair serves the whole suite, as its tests only copy it into their folders.
    static void SetUpTestSuite() { key_ = vrk::test::make_test_key(); }
    static void TearDownTestSuite() { key_ = {}; }
    static vrk::test::TestKey key_;
    // Not static: GoogleTest builds a new fixture object for each test, so every test starts with
    // its own folder.
    TempDir dir_;
};
vrk::test::TestKey KeyStoreReaders::key_;

TEST_F(KeyStoreReaders, PresentStoreIsReadAsItIs) {
    key_.write_device_files(dir_.path());
    // The added newline would vanish if the reader trimmed or re-encoded the text. The certificate
    // below is not even Base64, so the reader must hand it back without parsing it.
    write_text(dir_ / "device.pub", key_.public_b64 + "\n");
    write_text(dir_ / "device_x509_der.pub", "certificate text\n");
    const auto before = snapshot(dir_.path());

    auto pub = sec::get_device_pub_key(dir_.path());
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(*pub, key_.public_b64 + "\n");  // not trimmed
    auto cert = sec::get_device_x509_cert(dir_.path());
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(*cert, "certificate text\n");
    auto priv = sec::get_device_priv_key(dir_.path());
    ASSERT_TRUE(priv.has_value());
    EXPECT_EQ(*priv, key_.private_b64);
    // Reading must not create, rewrite or change the mode of anything in a store that is present.
    EXPECT_EQ(snapshot(dir_.path()), before);
}

// With the private key present the store counts as existing, so the certificate reader must report
// the gap. Creating a store here would replace a key pair that is in use. Compare
// CertificateReaderCreatesAMissingStore, where the folder is empty.
TEST_F(KeyStoreReaders, StoreWithoutCertificateIsConfigurationErrorAndCreatesNothing) {
    key_.write_device_files(dir_.path());
    const auto before = snapshot(dir_.path());
    auto cert = sec::get_device_x509_cert(dir_.path());
    ASSERT_FALSE(cert.has_value());
    EXPECT_EQ(cert.error(), VRKError::ConfigurationError);
    EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(KeyStoreReaders, UnreadablePublicFileIsConfigurationError) {
    key_.write_device_files(dir_.path());
    const struct {
        const char* name;
        // An empty content selects the directory case below, so a case for an empty file could not
        // be added without another field.
        std::string content;
    } cases[] = {{"not UTF-8", "MII\xFF"}, {"directory", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all handles both a file and a directory, so each case can follow the other.
        fs::remove_all(dir_ / "device.pub");
        if (c.content.empty()) {
            fs::create_directory(dir_ / "device.pub");
        } else {
            write_text(dir_ / "device.pub", c.content);
        }
        auto pub = sec::get_device_pub_key(dir_.path());
        ASSERT_FALSE(pub.has_value());
        EXPECT_EQ(pub.error(), VRKError::ConfigurationError);
        EXPECT_EQ(read_text(dir_ / "device.priv"), key_.private_b64);  // nothing regenerated
    }
}

// The private key decides whether a store exists. The private reader reports a lone public file as
// a missing store and leaves it alone, while the public reader makes a new store and replaces that
// file.
TEST_F(KeyStoreReaders, OnlyPublicFileIsMissingStoreThatPublicReaderRegenerates) {
    write_text(dir_ / "device.pub", key_.public_b64);
    auto priv = sec::get_device_priv_key(dir_.path());
    ASSERT_FALSE(priv.has_value());
    EXPECT_EQ(priv.error(), VRKError::KeystoreMissingError);
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"device.pub"});

    auto pub = sec::get_device_pub_key(dir_.path());
    ASSERT_TRUE(pub.has_value());
    EXPECT_NE(*pub, key_.public_b64);
    EXPECT_EQ(*pub, read_text(dir_ / "device.pub"));
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>(kStoreFiles.begin(), kStoreFiles.end()));
    priv = sec::get_device_priv_key(dir_.path());
    ASSERT_TRUE(priv.has_value());
    // Deriving the public key from the private one shows that both readers now answer from the
    // same new pair.
    EXPECT_EQ(vrk::test::public_b64_of(*priv), *pub);
}

TEST_F(KeyStoreReaders, StoreThatCannotBeCreatedIsConfigurationError) {
    // A stray "device.pub" without its private half, and a directory where a
    // key file must go: the store cannot be made, and the stray key is no answer.
    write_text(dir_ / "device.pub", key_.public_b64);
    fs::create_directory(dir_ / "device_der.pub");
    // With a file inside, the directory cannot be cleared away by a plain remove, which works on
    // empty directories only.
    write_text(dir_ / "device_der.pub" / "inside", "x");
    const auto before = snapshot(dir_.path());
    EXPECT_EQ(sec::get_device_pub_key(dir_.path()).error(), VRKError::ConfigurationError);
    EXPECT_EQ(sec::get_device_x509_cert(dir_.path()).error(), VRKError::ConfigurationError);
    // The same failure has two codes: the readers report ConfigurationError, while the direct call
    // to create the store reports InitialisationError.
    EXPECT_EQ(sec::init_device_keys(dir_.path()).error(), VRKError::InitialisationError);
    EXPECT_EQ(snapshot(dir_.path()), before);
}

// The certificate text is held while its file is the one read: whatever
// changes the file (a hand, a removal, a rotation) is seen at the next read.
TEST_F(KeyStoreReaders, TheHeldCertificateFollowsItsFile) {
    ASSERT_TRUE(sec::init_device_keys(dir_.path()));
    const fs::path file = dir_ / "device_x509_der.pub";
    const std::string created = read_text(file);
    auto cert = sec::get_device_x509_cert(dir_.path());
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(*cert, created);
    // The held text is tied to its folder: the same question about another folder gets nothing.
    EXPECT_EQ(sec::cached_device_x509_cert(dir_.path()), created);
    EXPECT_EQ(sec::cached_device_x509_cert(dir_ / "other"), std::nullopt);

    // The cases run in order and each starts from the file the previous one left. The second
    // depends on this: its text has the same 13 bytes in length as the first and differs only in
    // one letter, so the file size gives no hint of the change.
    const struct {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> text;  // nothing: ConfigurationError
    } cases[] = {
        {"rewritten, another size", [&] { write_text(file, "another text\n"); }, "another text\n"},
        // At once: the file's times may not have moved since the last read.
        {"rewritten in place, the same size", [&] { write_text(file, "Another text\n"); }, "Another text\n"},
        {"replaced by another file",
         [&] {
             // A rename puts a different file under the same name, where the cases above write
             // into the existing one.
             write_text(dir_ / "new", "replaced\n");
             fs::rename(dir_ / "new", file);
         },
         "replaced\n"},
        {"removed", [&] { fs::remove(file); }, std::nullopt},
        {"put back", [&] { write_text(file, created); }, created},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        cert = sec::get_device_x509_cert(dir_.path());
        if (c.text) {
            ASSERT_TRUE(cert.has_value());
            EXPECT_EQ(*cert, *c.text);
            // Asked after the reader, so it must return the text that this last read took in.
            EXPECT_EQ(sec::cached_device_x509_cert(dir_.path()), *c.text);
        } else {
            ASSERT_FALSE(cert.has_value());
            EXPECT_EQ(cert.error(), VRKError::ConfigurationError);
        }
    }

    ASSERT_TRUE(sec::rotate_device_cert(dir_.path()));
    const std::string rotated = read_text(file);
    EXPECT_NE(rotated, created);
    // Here the held text is checked before any reader runs, so the rotation alone must be enough
    // to make the new certificate visible.
    EXPECT_EQ(sec::cached_device_x509_cert(dir_.path()), rotated);
    cert = sec::get_device_x509_cert(dir_.path());
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(*cert, rotated);
}

TEST_F(KeyStoreReaders, CertificateReaderCreatesAMissingStore) {
    auto cert = sec::get_device_x509_cert(dir_.path());
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(*cert, read_text(dir_ / "device_x509_der.pub"));
    EXPECT_TRUE(parse_certificate(decode(*cert)));
}

// ---- rotation -----------------------------------------------------------------

class KeyStoreRotation : public testing::Test {
protected:
    // FailureKeepsTheOldStoreAndCache ends by requiring an empty OpenSSL error queue, so entries
    // left by earlier tests on this thread must be gone first.
    void SetUp() override { ERR_clear_error(); }
    TempDir dir_;
};

TEST_F(KeyStoreRotation, ReplacesEveryFileWholeAndTheCachedKey) {
    // Longer previous files: no old byte may remain behind the new content.
    const std::string junk(8000, 'x');
    for (const auto& name : kStoreFiles) write_text(dir_ / name, junk);
    fs::permissions(dir_ / "device.priv", fs::perms(0644));  // even a too-open old file
    // Puts a known text in the cache, so that finding the new private key there later proves the
    // rotation replaced it.
    sec::store_device_certificate("previous key");

    ASSERT_TRUE(sec::rotate_device_cert(dir_.path()).has_value());
    EXPECT_EQ(names_in(dir_.path()), std::set<std::string>(kStoreFiles.begin(), kStoreFiles.end()));
    for (const auto& name : kStoreFiles) {
        SCOPED_TRACE(name);
        EXPECT_LT(fs::file_size(dir_ / name), junk.size());
    }
    // Each file is exactly one encoding, with nothing behind it.
    EXPECT_EQ(fs::status(dir_ / "device.priv").permissions() & fs::perms::mask, fs::perms(0600));
    const std::string priv = read_text(dir_ / "device.priv");
    EXPECT_TRUE(is_pkcs1_private_key(decode(priv)));
    EXPECT_EQ(decode(priv), read_text(dir_ / "device_der.priv"));
    EXPECT_TRUE(parse_public_key(decode(read_text(dir_ / "device.pub"))));
    EXPECT_EQ(decode(read_text(dir_ / "device.pub")), read_text(dir_ / "device_der.pub"));
    EXPECT_TRUE(parse_certificate(decode(read_text(dir_ / "device_x509_der.pub"))));
    EXPECT_EQ(vrk::test::public_b64_of(priv), read_text(dir_ / "device.pub"));
    EXPECT_EQ(sec::get_device_certificate(), priv);

    // A second rotation makes a different pair.
    ASSERT_TRUE(sec::rotate_device_cert(dir_.path()).has_value());
    EXPECT_NE(read_text(dir_ / "device.priv"), priv);
    EXPECT_EQ(sec::get_device_certificate(), read_text(dir_ / "device.priv"));
}

TEST_F(KeyStoreRotation, LogsTheFolderFirstThenEachFileAndNoKey) {
    // The capture has to exist before the rotation, or the lines would be missed.
    vrk::test::LogCapture capture("vrk_api=info");
    ASSERT_TRUE(sec::rotate_device_cert(dir_.path()).has_value());
    const std::string log = capture.text();

    const std::vector<std::string> expected = {
        "Device key-pair rotated in root folder: " + dir_.path().string(),
        "Private key file created: device.priv",
        "Public key file created: device.pub",
        "Private DER key file created: device_der.priv",
        "Public DER key file created: device_der.pub",
        "X509 key file created: device_x509_der.pub",
    };
    // Each search starts behind the previous match, so finding all the lines also proves their
    // order.
    std::size_t at = 0;
    for (const auto& line : expected) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        // Finds where the matching line begins. Without an earlier newline rfind gives npos, and
        // adding 1 wraps to 0, the start of the log. The text from there to the match must name
        // the function.
        const std::size_t line_start = log.rfind('\n', found) + 1;
        EXPECT_NE(log.substr(line_start, found - line_start).find("rotate_device_cert"), std::string::npos)
            << log.substr(line_start, found - line_start);
        at = found + line.size();
    }
    EXPECT_EQ(log.find(read_text(dir_ / "device.priv")), std::string::npos);
    // The first 40 characters are searched for separately, to catch a key that was logged cut
    // short.
    EXPECT_EQ(log.find(read_text(dir_ / "device.priv").substr(0, 40)), std::string::npos);
}

// A failed rotation keeps the old store byte for byte, leaves no temporary
// file behind and keeps the cached key.
TEST_F(KeyStoreRotation, FailureKeepsTheOldStoreAndCache) {
    // One obstacle to a rotation. The first two cases have no usable folder; the others have a
    // complete old store in which one target name is taken by something that is not a regular
    // file.
    struct Case {
        const char* name;
        std::string folder;  // below the test folder
        bool old_store;  // the folder holds a store before the rotation
        enum { kNothing, kDirectory, kFifo } in_the_way;  // in place of "device_der.pub"
    };
    const Case cases[] = {
        {"missing folder", "absent", false, Case::kNothing},
        {"folder below a file", "file/sub", false, Case::kNothing},
        {"directory in the way", "store-dir", true, Case::kDirectory},
        {"FIFO in the way", "store-fifo", true, Case::kFifo},  // must not block either
    };
    // A regular file where the second case needs a parent directory, so that path cannot exist.
    write_text(dir_ / "file", "a file");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_.path() / c.folder;
        if (c.old_store) {
            fs::create_directory(folder);
            // Each old file has its own text, so files exchanged with one another would show in
            // the snapshot.
            for (const auto& name : kStoreFiles) write_text(folder / name, "old " + name);
        }
        if (c.in_the_way != Case::kNothing) fs::remove(folder / "device_der.pub");
        if (c.in_the_way == Case::kDirectory) {
            fs::create_directory(folder / "device_der.pub");
            write_text(folder / "device_der.pub" / "inside", "x");
        }
        if (c.in_the_way == Case::kFifo) {
            // Opening a FIFO for writing waits for a reader, and none ever comes here: a rotation
            // that opened it that way would hang the test.
            ASSERT_EQ(::mkfifo((folder / "device_der.pub").c_str(), 0600), 0);
        }
        // False for the first two cases. The later check against it shows that a failed rotation
        // does not create the missing folder.
        const bool exists = fs::is_directory(folder);
        const auto before = exists ? snapshot(folder) : std::map<std::string, FolderEntry>{};
        sec::store_device_certificate("cached before");

        const auto result = sec::rotate_device_cert(folder);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), VRKError::InitialisationError);
        EXPECT_EQ(sec::get_device_certificate(), "cached before");
        EXPECT_EQ(fs::is_directory(folder), exists);
        if (exists) {
            // The snapshot includes every name, so a temporary file left behind fails this as well
            // as a changed old file.
            EXPECT_EQ(snapshot(folder), before);
        }
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(KeyStoreRotation, ReadOnlyFolderKeepsTheOldStore) {
    vrk::test::make_test_key().write_device_files(dir_.path());
    write_text(dir_ / "device_x509_der.pub", "old certificate");
    const auto before = snapshot(dir_.path());
    // Mode 0555 still allows listing and reading, but not creating, renaming or removing entries.
    // The snapshot does not record the folder's own mode, so this change does not disturb the
    // comparison.
    fs::permissions(dir_.path(), fs::perms(0555));
    struct RestoreWritable {
        fs::path p;
        // The destructor runs on every way out, including the skip and failed assertions, and
        // before the fixture's folder is destroyed, so that clean-up can delete its content again.
        ~RestoreWritable() { fs::permissions(p, fs::perms(0755)); }
    } restore{dir_.path()};
    if (::access(dir_.path().c_str(), W_OK) == 0) {
        GTEST_SKIP() << "this user writes into read-only folders (root)";
    }
    sec::store_device_certificate("cached before");
    const auto result = sec::rotate_device_cert(dir_.path());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VRKError::InitialisationError);
    EXPECT_EQ(snapshot(dir_.path()), before);
    EXPECT_EQ(sec::get_device_certificate(), "cached before");
}

// ---- concurrency --------------------------------------------------------------

TEST(KeyStoreConcurrency, ThreadsFindingTheStoreMissingCreateItOnce) {
    TempDir dir;
    vrk::test::LogCapture capture("vrk_api=info");
    constexpr int kThreads = 6;
    std::atomic<int> ready{0};
    // Every slot starts as an error, so only a thread that stored a real key passes. Each thread
    // writes its own slot and the main thread reads after the joins, so no lock is needed.
    std::vector<vrk::Result<std::string>> results(kThreads, VRKError::VRKGenericError);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Each thread announces itself and then spins until all six are there. Without this
            // the first could finish creating the store before the last one started, and nothing
            // would compete.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            results[i] = sec::get_device_pub_key(dir.path());
        });
    }
    for (auto& t : threads) t.join();

    const std::string pub = read_text(dir / "device.pub");
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value());
        // All threads must get the key that is on disk at the end; a second creation would have
        // left an earlier caller with a replaced key.
        EXPECT_EQ(*r, pub);
    }
    const std::string log = capture.text();
    const std::string line = "Device key-pair rotated in root folder: " + dir.path().string();
    std::size_t count = 0;
    // Counts occurrences of the line that a rotation logs, moving on one character after each
    // match. Exactly one means that five threads used the store the sixth had made.
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << log;
}

// Readers bracket each observation between two reads of "device.pub". Every
// rotation changes "device.pub", so when both reads agree no rotation
// completed in between, and what was observed in between (the cached key, the
// private key file, the certificate) must belong to that same public key.
// The cached key and the files change in one step that no file reader
// overlaps; a rotation that cached its key before (or after) its files were in
// place would be caught here.
TEST(KeyStoreConcurrency, ReadersNeverSeeAMixOfOldAndNewKeys) {
    TempDir dir;
    // The store exists before the readers start, so none of them finds it missing and creates one
    // itself.
    ASSERT_TRUE(sec::rotate_device_cert(dir.path()).has_value());

    constexpr int kRotations = 6;
    constexpr int kReaders = 3;
    std::atomic<bool> done{false};
    // These counters guard against an empty success: if every pass were skipped, no problem would
    // be recorded and the test would prove nothing.
    std::atomic<int> checked_cache{0};
    std::atomic<int> checked_files{0};
    std::atomic<int> failures{0};
    // One list for each reader, filled only by that thread and read after the joins, so no lock is
    // needed.
    std::vector<std::string> problems[kReaders];

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            auto& mine = problems[r];
            // The body runs at least once even if the rotations are already over. A continue
            // inside it jumps to the loop condition, so skipped passes still notice done.
            do {
                const auto pub1 = sec::get_device_pub_key(dir.path());
                const auto cached = sec::get_device_certificate();
                const auto priv = sec::get_device_priv_key(dir.path());
                const auto cert = sec::get_device_x509_cert(dir.path());
                const auto pub2 = sec::get_device_pub_key(dir.path());
                // With a store in place throughout, every read must succeed, even during a
                // rotation; a failure is counted and not excused as bad timing.
                if (!pub1 || !priv || !cert || !pub2) {
                    ++failures;
                    continue;
                }
                if (*pub1 != *pub2) continue;  // a rotation came between: nothing to compare
                if (cached) {
                    if (vrk::test::public_b64_of(*cached) != *pub1) mine.push_back("cached key of another pair");
                    ++checked_cache;
                }
                if (vrk::test::public_b64_of(*priv) != *pub1) mine.push_back("device.priv of another pair");
                const sec::X509Ptr c = parse_certificate(decode(*cert));
                PKeyPtr pub = parse_public_key(decode(*pub1));
                if (!c || !pub || EVP_PKEY_eq(X509_get0_pubkey(c.get()), pub.get()) != 1)
                    mine.push_back("certificate of another pair");
                // The error queue belongs to the thread, so each reader clears its own.
                ERR_clear_error();
                ++checked_files;
            } while (!done.load());
        });
    }
    for (int i = 0; i < kRotations; ++i) ASSERT_TRUE(sec::rotate_device_cert(dir.path()).has_value());
    // Set only after the last rotation, so the readers keep running against all of them.
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(failures.load(), 0);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    for (const auto& mine : problems) EXPECT_TRUE(mine.empty()) << mine.front() << " (" << mine.size() << ")";
    EXPECT_GT(checked_files.load(), 0);
    EXPECT_GT(checked_cache.load(), 0);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>(kStoreFiles.begin(), kStoreFiles.end()));
}

}  // namespace
