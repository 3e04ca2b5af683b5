// What the bare PKCS#11 benchmark programs share.
#pragma once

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

inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bare_pkcs11
