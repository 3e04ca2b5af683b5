/*
 * Splits, signs and verifies compact RS256 tokens, loads the RSA keys for that, and reads JSON
 * objects member by member. Verification runs in a fixed order: split_compact decodes the three
 * parts, header_names_rs256 checks the algorithm, verify_rs256 checks the signature over the text
 * as received, and only then does verified_payload hand the payload out. Object members are found
 * in two passes: MembersSax validates the text and collects the keys, then Scanner cuts out the
 * value texts. Failure shows as an empty result, a null key or false, and no state is kept between
 * calls.
 */
#include "security/jws_core.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <climits>
#include <tuple>

#include "core/base64.hpp"
#include "core/json_reader.hpp"

namespace vrk::security::jws {
namespace {

using ossl::BioPtr;
using ossl::ClearErrorsOnExit;
using ossl::DecoderCtxPtr;
using ossl::MdCtxPtr;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Whether `der` is a SEQUENCE whose first two elements are INTEGERs: the shape
// of the PKCS#1 RSAPublicKey and RSAPrivateKey structures, which tells them
// from SubjectPublicKeyInfo and PKCS#8 (OpenSSL's decoders take those too).
bool is_pkcs1_shape(std::string_view der) {
    const unsigned char* p = bytes(der);
    const unsigned char* const end = p + der.size();
    long len = 0;
    int tag = 0;
    int cls = 0;
    // The result must equal the constructed flag exactly: ASN1_get_object also sets 0x80 for a bad
    // header or a length past the end, and 0x01 for an indefinite length, so both are refused.
    if (ASN1_get_object(&p, &len, &tag, &cls, end - p) != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE ||
        cls != V_ASN1_UNIVERSAL) {
        return false;
    }
    // SubjectPublicKeyInfo fails at the first element, which is a SEQUENCE. PKCS#8 passes its
    // INTEGER version and fails at the second, the algorithm SEQUENCE.
    for (int i = 0; i < 2; ++i) {
        if (ASN1_get_object(&p, &len, &tag, &cls, end - p) != 0 || tag != V_ASN1_INTEGER ||
            cls != V_ASN1_UNIVERSAL || len > end - p) {
            return false;
        }
        // ASN1_get_object leaves p at the element's content, so adding len reaches the next
        // header.
        p += len;
    }
    return true;
}

// Decodes one DER RSA key in the given structure; the whole input must be used.
PKeyPtr decode_der(std::string_view der, const char* structure, int selection) {
    if (der.empty()) return nullptr;
    EVP_PKEY* raw = nullptr;
    // The decoder writes the key through &raw only when OSSL_DECODER_from_data runs, so raw must
    // outlive that call.
    DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, "RSA", selection, nullptr, nullptr));
    if (!ctx) return nullptr;
    const unsigned char* data = bytes(der);
    std::size_t left = der.size();
    const int ok = OSSL_DECODER_from_data(ctx.get(), &data, &left);
    // Ownership is taken before the result is judged, so a key that was decoded but is then
    // refused still gets freed.
    PKeyPtr key(raw);
    // The decoder lowers left by what it consumed; a remainder means bytes after the key.
    if (ok != 1 || left != 0 || !key || !EVP_PKEY_is_a(key.get(), "RSA")) return nullptr;
    return key;
}

// ---- JSON object members ----

// Validates a JSON text with nlohmann's strict SAX parser and collects the
// keys of the outermost object, unescaped, in order.
class MembersSax {
public:
    using json = nlohmann::json;

    std::vector<std::string>& keys() { return keys_; }

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
    bool string(json::string_t&) { return scalar(); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return enter(); }
    bool key(json::string_t& k) {
        // Depth 1 is the inside of the outermost object. For {"a":{"b":1}} the key "a" arrives at
        // depth 1 and is kept, "b" arrives at depth 2 and is dropped.
        if (depth_ == 1) keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    // An array at depth 0 would be the whole text, which must be an object, so it stops the
    // parser.
    bool start_array(std::size_t) { return depth_ > 0 && enter(); }
    bool end_array() {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // A scalar may not stand alone as the whole text.
    bool scalar() const { return depth_ > 0; }
    // The level is counted before the test, so exactly kMaxDepth open levels pass and one more
    // ends the parse.
    bool enter() { return ++depth_ <= vrk::json::kMaxDepth; }

    std::size_t depth_ = 0;
    std::vector<std::string> keys_;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks a text that is already known to be valid JSON, to find where values
// begin and end. Every step is bounds-checked all the same.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    std::size_t pos() const { return i_; }
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool eat(char c) {
        if (!at(c)) return false;
        ++i_;
        return true;
    }
    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
    }
    bool skip_string() {
        if (!eat('"')) return false;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '\\') {
                ++i_;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    }
    // Moves past one value, which must begin at the current position without white space before
    // it.
    bool skip_value() {
        if (at('"')) return skip_string();
        if (at('{') || at('[')) {
            std::size_t depth = 0;
            while (i_ < s_.size()) {
                const char c = s_[i_];
                if (c == '"') {
                    // Strings are skipped whole, so brackets and braces inside them do not change
                    // the depth.
                    if (!skip_string()) return false;
                    continue;
                }
                ++i_;
                if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    // Braces and brackets share one counter; that they match in kind was settled
                    // by the parser. In [{"a":1}] the depth goes 1, 2, 1, 0 and the scan stops
                    // behind the last bracket.
                    if (--depth == 0) return true;
                }
            }
            return false;
        }
        // A number, true, false or null runs up to white space or a delimiter; an empty run means
        // there was no value.
        const std::size_t start = i_;
        while (i_ < s_.size() && !is_ws(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') ++i_;
        return i_ > start;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::int64_t unix_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool within_expiry(std::uint64_t exp, std::int64_t now) {
    if (now <= kExpiryLeewaySeconds) return true;  // every exp >= 0 is at or after the bound
    // The leeway is taken from now, not added to exp, because exp + 60 could wrap for a huge exp.
    // With now = 1000 the bound is 940: 940 passes, 939 does not. The early return above keeps the
    // difference positive for the cast.
    return exp >= static_cast<std::uint64_t>(now - kExpiryLeewaySeconds);
}

PKeyPtr load_rsa_public_key_pem(std::string_view pem) {
    ClearErrorsOnExit clear_errors;
    if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // The BIO reads straight from pem without copying it; its length argument is an int, hence the
    // size limit above.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return nullptr;
    const std::string block_name = name != nullptr ? name : "";
    const bool plain = header == nullptr || header[0] == '\0';  // no encryption headers
    // The block is copied out so that the three OpenSSL buffers can be freed at one place, before
    // any of the later returns.
    const std::string der = len > 0 ? std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))
                                    : std::string();
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!plain) return nullptr;

    if (block_name == "PUBLIC KEY") {
        // d2i_PUBKEY reads SubjectPublicKeyInfo only (the decoder framework
        // would also take a bare PKCS#1 key under this label).
        if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
        const unsigned char* p = bytes(der);
        PKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
        // d2i_PUBKEY moves p behind what it parsed, so p short of the end means trailing bytes.
        // Keys of other kinds, such as EC, parse here too and are refused by the type check.
        if (!key || p != bytes(der) + der.size() || !EVP_PKEY_is_a(key.get(), "RSA")) return nullptr;
        return key;
    }
    if (block_name == "RSA PUBLIC KEY" && is_pkcs1_shape(der)) {
        return decode_der(der, "type-specific", EVP_PKEY_PUBLIC_KEY);
    }
    return nullptr;
}

PKeyPtr load_rsa_private_key_pkcs1_der(std::string_view der) {
    ClearErrorsOnExit clear_errors;
    if (!is_pkcs1_shape(der)) return nullptr;
    return decode_der(der, "type-specific", EVP_PKEY_KEYPAIR);
}

std::optional<std::string> sign_rs256(EVP_PKEY& key, std::string_view data) {
    ClearErrorsOnExit clear_errors;
    if (!EVP_PKEY_is_a(&key, "RSA")) return std::nullopt;
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
    if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, &key, nullptr) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
        return std::nullopt;
    }
    std::size_t len = 0;
    // With no output buffer this call only reports the largest signature size; the second call
    // signs and sets len to the bytes written, 256 for a 2048-bit key.
    if (EVP_DigestSign(md.get(), nullptr, &len, bytes(data), data.size()) <= 0 || len == 0) return std::nullopt;
    std::string signature(len, '\0');
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytes(data),
                       data.size()) <= 0) {
        return std::nullopt;
    }
    signature.resize(len);
    return signature;
}

bool verify_rs256(EVP_PKEY& key, std::string_view data, std::string_view signature) {
    ClearErrorsOnExit clear_errors;
    if (!EVP_PKEY_is_a(&key, "RSA") || signature.empty()) return false;
    MdCtxPtr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
    if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, &key, nullptr) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
        return false;
    }
    // Only 1 means a match: a wrong signature gives 0 and other errors may give negative values,
    // so a plain truth test would accept some failures.
    return EVP_DigestVerify(md.get(), bytes(signature), signature.size(), bytes(data), data.size()) == 1;
}

std::optional<std::string> sign_compact(EVP_PKEY& key, std::string_view header_json,
                                        std::string_view claims_json) {
    std::string token = base64::encode_url(header_json);
    token += '.';
    token += base64::encode_url(claims_json);
    // At this point token is "<header>.<claims>", exactly the signed text. The second dot is added
    // afterwards because it is not covered by the signature.
    const std::optional<std::string> signature = sign_rs256(key, token);
    if (!signature) return std::nullopt;
    token += '.';
    token += base64::encode_url(*signature);
    return token;
}

std::optional<CompactParts> split_compact(std::string_view token) {
    const std::size_t first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = token.find('.', first + 1);
    // A third dot is refused as well, so "a.b" and "a.b.c.d" both give nothing.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto header = base64::decode_url(token.substr(0, first));
    auto payload = base64::decode_url(token.substr(first + 1, second - first - 1));
    auto signature = base64::decode_url(token.substr(second + 1));
    if (!header || !payload || !signature) return std::nullopt;
    // For "aa.bb.cc" the dots are at 2 and 5, so the signing input is "aa.bb". It stays a view of
    // the encoded text as received, and the caller must keep the token alive while using it.
    return CompactParts{token.substr(0, second), std::move(*header), std::move(*payload), std::move(*signature)};
}

namespace {

struct AlgHeader {
    std::string alg;
    static constexpr auto fields() { return std::tuple{vrk::record::field("alg", &AlgHeader::alg)}; }
};

}  // namespace

bool header_names_rs256(std::string_view header_json) {
    if (!starts_as_object(header_json)) return false;
    const auto header = vrk::json::read_record<AlgHeader>(header_json);
    // The comparison is exact, so "rs256", "HS256" and "none" all fail. The token can therefore
    // not choose how it is verified.
    return header && header->alg == "RS256";
}

std::optional<std::string> verified_payload(EVP_PKEY& key, std::string_view token) {
    std::optional<CompactParts> parts = split_compact(token);
    if (!parts || !header_names_rs256(parts->header)) return std::nullopt;
    if (!verify_rs256(key, parts->signing_input, parts->signature)) return std::nullopt;
    return std::move(parts->payload);
}

bool starts_as_object(std::string_view json) {
    std::size_t i = 0;
    while (i < json.size() && is_ws(json[i])) ++i;
    return i < json.size() && json[i] == '{';
}

std::optional<std::vector<JsonMember>> read_object_members(std::string_view json) {
    // nlohmann would skip a leading byte-order mark by itself.
    if (json.starts_with("\xEF\xBB\xBF") || !starts_as_object(json)) return std::nullopt;
    MembersSax sax;
    bool ok = false;
    try {
        // The last two arguments demand that the whole text is used up and refuse comments.
        ok = nlohmann::json::sax_parse(json.begin(), json.end(), &sax, nlohmann::json::input_format_t::json, true,
                                       false);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) return std::nullopt;

    // The text is valid: walk it once more for the exact value texts, pairing
    // them in order with the unescaped keys the parser reported.
    std::vector<JsonMember> members;
    members.reserve(sax.keys().size());
    Scanner scan(json);
    scan.skip_ws();
    if (!scan.eat('{')) return std::nullopt;
    scan.skip_ws();
    if (!scan.eat('}')) {
        for (;;) {
            // members.size() is the index of the next key, so this test keeps the lookup below in
            // range. The raw key text is only skipped, because the parser already delivered it
            // unescaped.
            if (members.size() >= sax.keys().size() || !scan.skip_string()) return std::nullopt;
            scan.skip_ws();
            if (!scan.eat(':')) return std::nullopt;
            scan.skip_ws();
            const std::size_t start = scan.pos();
            if (!scan.skip_value()) return std::nullopt;
            // For {"a" : 1, "b":[2]} this stores "a" with "1" and "b" with "[2]". The values are
            // views into json, which must outlive the result.
            members.push_back({std::move(sax.keys()[members.size()]), json.substr(start, scan.pos() - start)});
            scan.skip_ws();
            if (scan.eat(',')) {
                scan.skip_ws();
                continue;
            }
            if (scan.eat('}')) break;
            return std::nullopt;
        }
    }
    if (members.size() != sax.keys().size()) return std::nullopt;
    return members;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view json_number) {
    if (json_number.empty()) return std::nullopt;
    for (const char c : json_number) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // JSON forbids leading zeros: "0" passes, "007" does not.
    if (json_number.size() > 1 && json_number[0] == '0') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(json_number.data(), json_number.data() + json_number.size(), value);
    // from_chars reports overflow through ec: 18446744073709551615 is accepted, one more gives
    // nothing.
    if (ec != std::errc() || end != json_number.data() + json_number.size()) return std::nullopt;
    return value;
}

}  // namespace vrk::security::jws
