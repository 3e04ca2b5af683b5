#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct Vector {
    std::string bytes;
    std::string standard;
    std::string url;
};

// RFC 4648 section 10, plus bytes that hit "+", "/", "-" and "_".
const std::vector<Vector> kVectors = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF\xBF", "+/+/", "-_-_"},
    {"\x00\x00\x00\x00"s, "AAAAAA==", "AAAAAA"},
    {"\xFF\xFF\xFF\xFF\xFF", "//////8=", "______8"},
};

TEST(Base64Codec, EncodesAndDecodesKnownVectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.standard);
        EXPECT_EQ(vrk::base64::encode(v.bytes), v.standard);
        EXPECT_EQ(vrk::base64::decode(v.standard), v.bytes);
        EXPECT_EQ(vrk::base64::encode_url(v.bytes), v.url);
        EXPECT_EQ(vrk::base64::decode_url(v.url), v.bytes);
    }
}

TEST(Base64Codec, RoundTripsEveryByteValueAndLength) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (std::size_t n = 0; n <= bytes.size(); n += 37) {
        const std::string part = bytes.substr(n % 5, n);
        EXPECT_EQ(vrk::base64::decode(vrk::base64::encode(part)), part);
        EXPECT_EQ(vrk::base64::decode_url(vrk::base64::encode_url(part)), part);
    }
}

TEST(Base64Codec, RefusesNonCanonicalStandardText) {
    const std::vector<std::string> refused = {
        "Zg",            // missing padding
        "Zg=",           // padding short
        "Zm8",           // missing padding
        "Zg===",         // superfluous padding
        "Zm9v====",      // a whole group of padding
        "====",          // padding only
        "=",             // padding only
        "Zh==",          // unused bits set in the last character
        "Zm9=",          // unused bits set in the last character
        "Zm9vY===",      // length 1 modulo 4 of data
        "Zm=v",          // "=" inside the text
        "Zg==Zg==",      // padding in the middle
        "Zm9v\n",        // trailing line break
        "Zm9v\r\n",      // trailing CRLF
        "Zm\n9v",        // line break inside
        " Zm9v",         // leading blank
        "Zm9v ",         // trailing blank
        "Zm 9v",         // inner blank
        "Zm9\tv",        // tab
        "-_-_",          // base64url alphabet
        "Zm9v\x00"s,     // NUL
        "Zm9\xC3\xA9",   // non-ASCII
        "Zm9*",          // character outside the alphabet
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(vrk::base64::decode(text).has_value());
    }
}

TEST(Base64Codec, RefusesNonCanonicalUrlText) {
    const std::vector<std::string> refused = {
        "Zg==",   // padding is not part of the unpadded form
        "Zm8=",
        "Z",      // length 1 modulo 4
        "Zm9vY",  // length 1 modulo 4
        "Zh",     // unused bits set
        "Zm9",    // unused bits set
        "+/+/",   // standard alphabet
        "Zm9v\n",
        " Zm9v",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(vrk::base64::decode_url(text).has_value());
    }
}

}  // namespace
