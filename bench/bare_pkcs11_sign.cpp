// SoftHSM's own signing loop, the bare rate bench/pkcs11-sign.sh compares
// vrk-api with: one library load, one session, one login, then N signatures
// (C_SignInit + C_Sign, CKM_SHA256_RSA_PKCS) with the key whose CKA_ID is 01,
// on one thread.
//
//   vrk-bench-bare-pkcs11-sign <library> describe      prints the description of
//                                                      the initialised token's slot
//   vrk-bench-bare-pkcs11-sign <library> <count>       prints signatures per second
//   vrk-bench-bare-pkcs11-sign <library> <count> each  the same, but every signature
//                                                      initialises the library, opens a
//                                                      session and logs in afresh (what
//                                                      one request does), then finalises
#include <dlfcn.h>

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    return 1;
}

std::string trimmed(const unsigned char* bytes, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(bytes), size);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return fail("usage");
    const bool each = argc == 4;
    const long repeat = each ? std::atol(argv[2]) : 1;
    const auto each_start = std::chrono::steady_clock::now();
    for (long round = 0; round < repeat; ++round) {
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library) return fail("dlopen");
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (!get_list || get_list(&f) != CKR_OK) return fail("C_GetFunctionList");
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (f->C_Initialize(&args) != CKR_OK) return fail("C_Initialize");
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
    const long signatures = each ? 1 : std::atol(argv[2]);
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return fail("C_OpenSession");
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    if (f->C_Login(session, CKU_USER, pin, 4) != CKR_OK) return fail("C_Login");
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
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < signatures; ++i) {
        CK_ULONG length = sizeof signature;
        if (f->C_SignInit(session, &mechanism, key) != CKR_OK) return fail("C_SignInit");
        if (f->C_Sign(session, hash, sizeof hash, signature, &length) != CKR_OK) return fail("C_Sign");
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (!each) std::printf("%.1f\n", signatures / spent.count());
    f->C_Logout(session);
    f->C_CloseSession(session);
    f->C_Finalize(nullptr);
    dlclose(library);
    }
    if (each) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - each_start;
        std::printf("%.1f\n", repeat / spent.count());
    }
    return 0;
}
