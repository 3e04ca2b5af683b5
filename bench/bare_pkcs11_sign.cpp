// SoftHSM's own signing loop, the bare rate bench/pkcs11-sign.sh compares
// vrk-api with: one library load, one session, one login, then N signatures
// (C_SignInit + C_Sign, CKM_SHA256_RSA_PKCS) with the key whose CKA_ID is 01,
// on one thread.
//
//   vrk-bench-bare-pkcs11-sign <library> describe      prints the description of
//                                                      the initialised token's slot
//   vrk-bench-bare-pkcs11-sign <library> <count>       prints signatures per second,
//                                                      then its CPU (bare_cpu.hpp)
//   vrk-bench-bare-pkcs11-sign <library> store <der>   stores the DER certificate as a
//                                                      token object with CKA_ID 01
//   vrk-bench-bare-pkcs11-sign <library> <count> login the per-signature token work
//                                                      vrk-api keeps: on one open session,
//                                                      C_Login, the key search, C_SignInit,
//                                                      C_Sign, C_Logout for each signature; prints signatures
//                                                      per second and its CPU, and on stderr the mean
//                                                      milliseconds of a slot match
//                                                      (C_GetSlotList, C_GetSlotInfo of each
//                                                      slot), a login, a signature, a logout
#include <dlfcn.h>

#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <string>

#include "bare_cpu.hpp"
#include "bare_pkcs11.hpp"

using bare_pkcs11::fail;
using bare_pkcs11::ms_since;
using bare_pkcs11::trimmed;


int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return fail("usage");
    const bool store = argc == 4 && std::string(argv[2]) == "store";
    const bool login_each = argc == 4 && !store;
    CK_FUNCTION_LIST* f = bare_pkcs11::load_and_initialize(argv[1]);
    if (f == nullptr) return 1;
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return fail("C_GetSlotList");
    CK_SLOT_ID slot = 0;
    bool found = false;
    for (CK_ULONG i = 0; i < count && !found; ++i) {
        CK_TOKEN_INFO token{};
        if (f->C_GetTokenInfo(slots[i], &token) == CKR_OK && (token.flags & CKF_TOKEN_INITIALIZED)) {
            slot = slots[i];
            found = true;
        }
    }
    if (!found) return fail("no initialised token");
    if (std::string(argv[2]) == "describe") {
        CK_SLOT_INFO info{};
        f->C_GetSlotInfo(slot, &info);
        std::printf("%s\n", trimmed(info.slotDescription, sizeof info.slotDescription).c_str());
        return 0;
    }
    const long signatures = std::atol(argv[2]);
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return fail("C_OpenSession");
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    if (f->C_Login(session, CKU_USER, pin, 4) != CKR_OK) return fail("C_Login");
    if (store) {
        std::ifstream file(argv[3], std::ios::binary);
        std::string der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_BYTE cert_id = 1;
        CK_ATTRIBUTE object[] = {{CKA_CLASS, &certificate, sizeof certificate},
                                 {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                                 {CKA_TOKEN, &yes, sizeof yes},
                                 {CKA_ID, &cert_id, 1},
                                 {CKA_VALUE, der.data(), CK_ULONG(der.size())},
                                 {CKA_SUBJECT, nullptr, 0}};
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        X509* x509 = d2i_X509(nullptr, &bytes, long(der.size()));
        if (x509 == nullptr) return fail("d2i_X509");
        unsigned char* subject = nullptr;
        const int subject_len = i2d_X509_NAME(X509_get_subject_name(x509), &subject);
        object[5] = {CKA_SUBJECT, subject, CK_ULONG(subject_len)};
        CK_OBJECT_HANDLE handle = 0;
        const CK_RV rv = f->C_CreateObject(session, object, 6, &handle);
        OPENSSL_free(subject);
        X509_free(x509);
        if (rv != CKR_OK) return fail("C_CreateObject");
        return 0;
    }
    CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
    CK_BYTE id = 1;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_ID, &id, 1}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG keys = 0;
    f->C_FindObjectsInit(session, templ, 2);
    f->C_FindObjects(session, &key, 1, &keys);
    f->C_FindObjectsFinal(session);
    if (keys != 1) return fail("key search");
    CK_BYTE hash[32] = {0xE3, 0xB0, 0xC4, 0x42};
    CK_BYTE signature[1024];
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    if (login_each) f->C_Logout(session);

    double login_ms = 0, sign_ms = 0, logout_ms = 0;
    const BareCpu cpu;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < signatures; ++i) {
        auto step = std::chrono::steady_clock::now();
        if (login_each) {
            if (f->C_Login(session, CKU_USER, pin, 4) != CKR_OK) return fail("C_Login");
            login_ms += ms_since(step);
            step = std::chrono::steady_clock::now();
            // A private key's handle lasts one login: found again each time.
            f->C_FindObjectsInit(session, templ, 2);
            f->C_FindObjects(session, &key, 1, &keys);
            f->C_FindObjectsFinal(session);
            if (keys != 1) return fail("key search");
        }
        CK_ULONG length = sizeof signature;
        if (f->C_SignInit(session, &mechanism, key) != CKR_OK) return fail("C_SignInit");
        if (f->C_Sign(session, hash, sizeof hash, signature, &length) != CKR_OK) return fail("C_Sign");
        sign_ms += ms_since(step);
        if (login_each) {
            step = std::chrono::steady_clock::now();
            f->C_Logout(session);
            logout_ms += ms_since(step);
        }
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", signatures / spent.count());
    cpu.print(signatures);
    if (login_each) {
        const auto match_start = std::chrono::steady_clock::now();
        for (long i = 0; i < signatures; ++i) {
            CK_ULONG listed = 16;
            f->C_GetSlotList(CK_FALSE, slots, &listed);
            for (CK_ULONG j = 0; j < listed; ++j) {
                CK_SLOT_INFO info{};
                f->C_GetSlotInfo(slots[j], &info);
            }
        }
        std::fprintf(stderr, "slot match %.3f ms, login %.3f ms, key search and sign %.3f ms, logout %.3f ms\n",
                     ms_since(match_start) / signatures, login_ms / signatures, sign_ms / signatures,
                     logout_ms / signatures);
    } else {
        f->C_Logout(session);
    }
    f->C_CloseSession(session);
    f->C_Finalize(nullptr);
    return 0;
}
