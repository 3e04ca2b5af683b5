// What the bare PKCS#11 benchmark programs share.
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace bare_pkcs11 {

inline int fail(const char* what) {
    std::fprintf(stderr, "%s failed\n", what);
    return 1;
}

// A blank-padded PKCS#11 text without its blanks and tabs at both ends.
inline std::string trimmed(const unsigned char* bytes, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(bytes), size);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    return text.substr(start);
}

// The library at `path` loaded and initialised (the OS locks, as vrk-api
// asks), or null after saying which step failed.
inline CK_FUNCTION_LIST* load_and_initialize(const char* path) {
    void* library = dlopen(path, RTLD_NOW);
    if (!library) return fail("dlopen"), nullptr;
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (!get_list || get_list(&f) != CKR_OK) return fail("C_GetFunctionList"), nullptr;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    if (f->C_Initialize(&args) != CKR_OK) return fail("C_Initialize"), nullptr;
    return f;
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bare_pkcs11
