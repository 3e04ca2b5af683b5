// A SoftHSM2 token for the tests: a private SOFTHSM2_CONF and token folder
// under the test's temporary folder, one initialised token "Test Token"
// (user PIN "1234") holding an RSA key pair with CKA_ID 01 and its
// certificate (created with C_CreateObject), made once per test program.
// Tests may add CA certificates and a second signer (below).
#pragma once

#include <p11-kit/pkcs11.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "reader/pkcs11/pkcs11_impl.hpp"
#include "reader/utils.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

inline constexpr const char* kSoftHsmLibrary = "/usr/lib/softhsm/libsofthsm2.so";

class SoftHsm {
public:
    // The token of this test program (made at first use).
    static SoftHsm& instance() {
        static SoftHsm token;
        return token;
    }

    const std::filesystem::path& folder() const { return dir_.path(); }
    std::filesystem::path conf() const { return dir_ / "softhsm2.conf"; }
    // The PEM certificate and public key of the token's key pair.
    std::filesystem::path certificate_pem() const { return dir_ / "cert.pem"; }
    std::filesystem::path public_key_pem() const { return dir_ / "pub.pem"; }
    // The description of the slot that holds "Test Token", and of the free
    // (uninitialised) slot SoftHSM always offers.
    const std::string& slot_description() const { return slot_description_; }
    const std::string& free_slot_description() const { return free_slot_description_; }
    static std::string key_id() { return "AQ=="; }  // base64 of 01
    static std::string pin() { return "1234"; }

private:
    SoftHsm() {
        write_text(conf(), "directories.tokendir = " + (dir_ / "tokens").string() +
                               "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
        std::filesystem::create_directories(dir_ / "tokens");
        ::setenv("SOFTHSM2_CONF", conf().c_str(), 1);
        const std::string d = dir_.path().string();
        run("softhsm2-util --init-token --free --label 'Test Token' --pin 1234 --so-pin 5678 >/dev/null");
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
            "/cert.pem -subj /CN=Test\\ Signer -days 2 -addext keyUsage=digitalSignature,nonRepudiation 2>/dev/null");
        run("openssl pkcs8 -topk8 -nocrypt -in " + d + "/key.pem -out " + d + "/key.p8");
        run("openssl x509 -in " + d + "/cert.pem -pubkey -noout > " + d + "/pub.pem");
        run("softhsm2-util --import " + d + "/key.p8 --token 'Test Token' --label key --id 01 --pin 1234 >/dev/null");
        add_certificate_and_find_slots();
    }

    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }

    static std::unique_ptr<X509, void (*)(X509*)> read_certificate(const std::filesystem::path& pem) {
        std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "r"), &std::fclose);
        if (!file) throw std::runtime_error("no certificate");
        return {PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free};
    }

    // DER bytes of an OpenSSL object (i2d_X509_NAME, i2d_ASN1_INTEGER, ...).
    template <class T>
    static std::string der_of(const T* value, int (*encode)(const T*, unsigned char**)) {
        unsigned char* der = nullptr;
        const int length = encode(value, &der);
        if (length <= 0) throw std::runtime_error("no DER");
        std::string bytes(reinterpret_cast<const char*>(der), std::size_t(length));
        OPENSSL_free(der);
        return bytes;
    }

    // Loads a PEM certificate as a token object with CKA_ID `id`; with
    // `described`, also its issuer, serial number, CKA_URL `url` and the SHA-1
    // of its public key as both public-key hashes (it is self-signed).
    static void create_certificate_object(const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session,
                                          const std::filesystem::path& pem, CK_BYTE id, bool described = false) {
        const auto cert = read_certificate(pem);
        std::string der = der_of<X509>(cert.get(), &i2d_X509);
        std::string subject = der_of<X509_NAME>(X509_get_subject_name(cert.get()), &i2d_X509_NAME);
        std::string issuer = der_of<X509_NAME>(X509_get_issuer_name(cert.get()), &i2d_X509_NAME);
        std::string serial = der_of<ASN1_INTEGER>(X509_get0_serialNumber(cert.get()), &i2d_ASN1_INTEGER);
        std::string url(kSignerUrl);
        std::string key_hash = described ? public_key_hash(pem) : std::string();
        CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        char label[] = "cert";
        std::vector<CK_ATTRIBUTE> templ = {
            {CKA_CLASS, &klass, sizeof klass},
            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_ID, &id, 1},
            {CKA_LABEL, label, 4},
            {CKA_SUBJECT, subject.data(), CK_ULONG(subject.size())},
            {CKA_VALUE, der.data(), CK_ULONG(der.size())}};
        if (described) {
            templ.push_back({CKA_ISSUER, issuer.data(), CK_ULONG(issuer.size())});
            templ.push_back({CKA_SERIAL_NUMBER, serial.data(), CK_ULONG(serial.size())});
            templ.push_back({CKA_URL, url.data(), CK_ULONG(url.size())});
            templ.push_back({CKA_HASH_OF_SUBJECT_PUBLIC_KEY, key_hash.data(), CK_ULONG(key_hash.size())});
            templ.push_back({CKA_HASH_OF_ISSUER_PUBLIC_KEY, key_hash.data(), CK_ULONG(key_hash.size())});
        }
        CK_OBJECT_HANDLE object = 0;
        if (f->C_CreateObject(session, templ.data(), CK_ULONG(templ.size()), &object) != CKR_OK)
            throw std::runtime_error("C_CreateObject failed");
    }

    // Removes the certificate object with CKA_ID `id`.
    static void destroy_certificate_object(const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_BYTE id) {
        CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_ID, &id, 1}};
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG found = 0;
        f->C_FindObjectsInit(session, templ, 2);
        f->C_FindObjects(session, &object, 1, &found);
        f->C_FindObjectsFinal(session);
        if (found != 1 || f->C_DestroyObject(session, object) != CKR_OK)
            throw std::runtime_error("no certificate object to remove");
    }

    // Runs `work` in a logged-in read-write session on the token's slot.
    template <class Work>
    void with_session(Work&& work) {
        auto context = reader_lib::initialize(kSoftHsmLibrary);
        if (!context) throw std::runtime_error("SoftHSM does not load");
        auto* f = static_cast<const CK_FUNCTION_LIST*>((*context)->functions());
        CK_SESSION_HANDLE session = 0;
        f->C_OpenSession(token_slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
        f->C_Login(session, CKU_USER, pin, 4);
        work(f, session);
        f->C_Logout(session);
        f->C_CloseSession(session);
    }

    void add_certificate_and_find_slots() {
        auto context = reader_lib::initialize(kSoftHsmLibrary);
        if (!context) throw std::runtime_error("SoftHSM does not load");
        auto* f = static_cast<const CK_FUNCTION_LIST*>((*context)->functions());
        CK_ULONG count = 16;
        CK_SLOT_ID slots[16];
        if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) throw std::runtime_error("no slots");
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO token{};
            CK_SLOT_INFO slot{};
            f->C_GetTokenInfo(slots[i], &token);
            f->C_GetSlotInfo(slots[i], &slot);
            std::string description = reader_lib::blank_padded_text(
                std::string_view(reinterpret_cast<char*>(slot.slotDescription), sizeof slot.slotDescription));
            if (token.flags & CKF_TOKEN_INITIALIZED) {
                token_slot_ = slots[i];
                slot_description_ = description;
            } else {
                free_slot_description_ = description;
            }
        }
        with_session([this](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
            create_certificate_object(f, session, certificate_pem(), 1);
        });
    }

public:
    // Adds a root CA certificate (CKA_ID 10, keyCertSign and cRLSign,
    // self-signed) and an intermediate one it issued (CKA_ID 11), without keys.
    // Once per program, before the first use of the token by another process.
    void add_ca_certificates() {
        if (ca_added_) return;
        ca_added_ = true;
        const std::string d = dir_.path().string();
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/root-key.pem -out " + d +
            "/root.pem -subj /CN=Test\\ Root -days 2 -addext basicConstraints=critical,CA:true"
            " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null");
        run("openssl req -new -newkey rsa:2048 -nodes -keyout " + d + "/inter-key.pem -out " + d +
            "/inter.csr -subj /CN=Test\\ Intermediate 2>/dev/null");
        write_text(dir_ / "inter.ext", "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n");
        run("openssl x509 -req -in " + d + "/inter.csr -CA " + d + "/root.pem -CAkey " + d + "/root-key.pem -CAcreateserial"
            " -out " + d + "/inter.pem -days 2 -extfile " + d + "/inter.ext 2>/dev/null");
        with_session([this](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
            create_certificate_object(f, session, dir_ / "root.pem", 0x10);
            create_certificate_object(f, session, dir_ / "inter.pem", 0x11);
        });
    }

    // The URL the non-repudiation signer's certificate carries.
    static constexpr std::string_view kSignerUrl = "https://ca.example/signer";

    // The SHA-1 of the public key of a PEM certificate (the bytes both
    // public-key hashes of the non-repudiation signer hold).
    static std::string public_key_hash(const std::filesystem::path& pem) {
        const auto cert = read_certificate(pem);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_pubkey_digest(cert.get(), EVP_sha1(), digest, &length) != 1) throw std::runtime_error("no digest");
        return std::string(reinterpret_cast<const char*>(digest), length);
    }

    // Gives the token two signers a test can tell apart: key 01's certificate
    // is replaced by one with digitalSignature alone, and a second key pair
    // (CKA_ID 02, "key2.pem", certificate "cert2.pem") gets a nonRepudiation
    // certificate described in full (see create_certificate_object). Once per
    // program, before the first use of the token by another process; later
    // calls do nothing.
    void split_signers() {
        if (signers_split_) return;
        signers_split_ = true;
        const std::string d = dir_.path().string();
        run("openssl req -x509 -new -key " + d + "/key.pem -out " + d + "/cert1.pem -subj /CN=Test\\ Signer"
            " -days 2 -addext keyUsage=digitalSignature 2>/dev/null");
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key2.pem -out " + d +
            "/cert2.pem -subj /CN=Test\\ Non-Repudiation -days 2 -addext keyUsage=nonRepudiation 2>/dev/null");
        run("openssl pkcs8 -topk8 -nocrypt -in " + d + "/key2.pem -out " + d + "/key2.p8");
        run("softhsm2-util --import " + d + "/key2.p8 --token 'Test Token' --label key2 --id 02 --pin 1234 >/dev/null");
        with_session([this](const CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
            destroy_certificate_object(f, session, 1);
            create_certificate_object(f, session, dir_ / "cert1.pem", 1);
            create_certificate_object(f, session, dir_ / "cert2.pem", 2, true);
        });
    }

private:
    bool signers_split_ = false;
    bool ca_added_ = false;
    TempDir dir_;
    std::string slot_description_;
    std::string free_slot_description_;
    CK_SLOT_ID token_slot_ = 0;
};

}  // namespace vrk::test
