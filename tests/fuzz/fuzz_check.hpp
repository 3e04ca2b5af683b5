// Shared by the fuzz targets: a property check that stops the run with a
// message (libFuzzer and the replay runner both report the abort as a finding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define VRK_FUZZ_CHECK(cond)                                                                  \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

namespace vrk::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Every byte as "%XX": the most literal form a decoder must read back.
inline std::string percent_encode_all(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Offsets (ascending) to cut `bytes` at, from a generator seeded by the
// bytes themselves, so that a finding replays.
inline std::vector<std::size_t> pseudo_random_cuts(std::string_view bytes) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ bytes.size();
    for (const char c : bytes) state = (state ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; bytes.size() > 1 && at < bytes.size();) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        at += 1 + (state >> 33) % (bytes.size() / 4 + 1);
        if (at < bytes.size()) cuts.push_back(at);
    }
    return cuts;
}

}  // namespace vrk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
