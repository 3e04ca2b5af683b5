/*
 * Converts bytes to base64 text and back, in a padded standard form and an unpadded URL form. Both
 * encoders run encode_with, which is told the alphabet and whether to pad; both decoders run
 * decode_data, which is told the reverse table to look characters up in. The padded decoder first
 * checks the length and cuts off the padding, so decode_data sees data characters alone. An
 * accepted text is exactly what the matching encoder would produce for the result.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace vrk::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Alphabet positions run from 0 to 63, so this value cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

using Table = std::array<std::uint8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
    Table table{};
    for (auto& v : table) v = kInvalid;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlTable = make_table(kUrl);

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of three bytes: 4 bytes reserve 8 characters. Unpadded output may
    // use fewer.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(n >> 18) & 0x3F];
        out += alphabet[(n >> 12) & 0x3F];
        out += alphabet[(n >> 6) & 0x3F];
        out += alphabet[n & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The 8 bits fill one character and the top of a second, whose low four bits stay zero:
        // "M" (0x4D) gives 19 and 16, "TQ".
        const std::uint32_t n = byte(i) << 16;
        out += alphabet[(n >> 18) & 0x3F];
        out += alphabet[(n >> 12) & 0x3F];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(n >> 18) & 0x3F];
        out += alphabet[(n >> 12) & 0x3F];
        out += alphabet[(n >> 6) & 0x3F];
        if (pad) out += '=';
    }
    return out;
}

// Decodes `text`, which holds only data characters (no padding). A length of
// 1 modulo 4 cannot come from any byte string; the bits of the last character
// that carry no data must be zero.
std::optional<std::string> decode_data(std::string_view text, const Table& table) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const std::uint8_t v = table[static_cast<unsigned char>(c)];
        if (v == kInvalid) return std::nullopt;
        // Old bits may shift out at the top of the unsigned value; at most 12 low bits are still
        // needed here.
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Left-over bits (2 or 4) belong to no byte and must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard, true); }

std::optional<std::string> decode(std::string_view text) {
    // Refuses a missing "=" ("TQ=") as well as an extra one ("TWFu="), since both break the
    // multiple of four.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = 1;
        if (text.size() >= 2 && text[text.size() - 2] == '=') padding = 2;
    }
    // Three "=" (or a data character after "=") leave an "=" among the data,
    // which the table refuses.
    return decode_data(text.substr(0, text.size() - padding), kStandardTable);
}

std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrl, false); }

std::optional<std::string> decode_url(std::string_view text) {
    return decode_data(text, kUrlTable);
}

}  // namespace vrk::base64
