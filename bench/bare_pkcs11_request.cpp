// The bare per-request work of a PKCS#11 signature without "id" as vrk-api
// keeps it (library initialised once, kept between requests), one request
// after the other on one thread: for each request
//   1. the reader listing: a new gRPC channel of the product's channel code,
//      one getReaders call to the card-access simulator, the channel dropped;
//   2. the slot match: C_GetSlotList (tokens present) and C_GetSlotInfo of
//      each slot, the trimmed description compared with the reader's name;
//   3. the certificate read: on a session of its own, every certificate
//      object's CKA_ID and CKA_VALUE, each value parsed (d2i_X509) and its key
//      usage checked for nonRepudiation; the last such certificate's id kept;
//   4. on the open session: C_Login, the private-key search by that id,
//      C_SignInit + C_Sign (CKM_SHA256_RSA_PKCS), C_Logout.
// No HTTPS, no JSON, no coroutines, no envelope signature, no usage counter.
// Given vrk-api's device key ("device.priv": base64 of the DER private key),
// each request also makes
//   5. the answer's envelope signature: RSA (PKCS#1 v1.5, SHA-256) with that
//      key over {"data":"<signature in base64>"};
// and given a store file besides, the other thing every signed answer of
// vrk-api keeps:
//   6. the usage count's durable write: the store's bytes written to a new
//      file in its folder, flushed (fsync), and renamed over the store.
//
// Usage: vrk-bench-bare-pkcs11-request <library> <ipv4:127.0.0.1:port> <reader name> <requests>
//            [<device key file> [<store file>]]
// Prints the requests per second, then its CPU (bare_cpu.hpp); on stderr the
// mean milliseconds of each step.
#include <dlfcn.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bare_call.hpp"
#include "bare_cpu.hpp"
#include "bare_pkcs11.hpp"
#include "modules/mod_grpc/grpc_client.hpp"
#include "modules/mod_grpc/methods/reader.hpp"

namespace mod_grpc = vrk::modules::mod_grpc;
constexpr std::string_view kGetReaders = mod_grpc::methods::reader::G_Reader_Service::getReaders.path;

using bare_pkcs11::fail;
using bare_pkcs11::ms_since;
using bare_pkcs11::trimmed;

namespace {

// One attribute's bytes (asked for its length first, like the product).
std::string attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE templ{type, nullptr, 0};
    if (f->C_GetAttributeValue(session, object, &templ, 1) != CKR_OK || templ.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {};
    std::string value(templ.ulValueLen, '\0');
    templ.pValue = value.data();
    if (f->C_GetAttributeValue(session, object, &templ, 1) != CKR_OK) return {};
    value.resize(templ.ulValueLen);
    return value;
}

bool non_repudiation(const std::string& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* x509 = d2i_X509(nullptr, &bytes, long(der.size()));
    if (x509 == nullptr) return false;
    const bool yes = (X509_get_key_usage(x509) & KU_NON_REPUDIATION) != 0;
    X509_free(x509);
    return yes;
}

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    return bytes;
}

// The answer's envelope signature, as vrk-api's device-key signer makes it:
// a signing context set up once, then one digest and one signing call.
class Envelope {
public:
    // `text`: base64 of the DER private key (PKCS#1 or PKCS#8).
    bool start(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::vector<unsigned char> der(text.size() / 4 * 3 + 3);
        const int length = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                           static_cast<int>(text.size()));
        if (length <= 0) return false;
        const unsigned char* bytes = der.data();
        key_ = d2i_AutoPrivateKey(nullptr, &bytes, length);
        if (key_ == nullptr) return false;
        ctx_ = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
        return ctx_ != nullptr && EVP_PKEY_sign_init(ctx_) > 0 &&
               EVP_PKEY_CTX_set_rsa_padding(ctx_, RSA_PKCS1_PADDING) > 0 &&
               EVP_PKEY_CTX_set_signature_md(ctx_, EVP_sha256()) > 0;
    }
    bool sign(const std::string& message) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_len = 0;
        unsigned char signature[512];
        std::size_t length = sizeof signature;
        return EVP_Digest(message.data(), message.size(), digest, &digest_len, EVP_sha256(), nullptr) > 0 &&
               EVP_PKEY_sign(ctx_, signature, &length, digest, digest_len) > 0;
    }
    ~Envelope() {
        EVP_PKEY_CTX_free(ctx_);
        EVP_PKEY_free(key_);
    }

private:
    EVP_PKEY* key_ = nullptr;
    EVP_PKEY_CTX* ctx_ = nullptr;
};

// The store's bytes written whole under a new name, flushed, and renamed over it.
bool rewrite(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                         ::fsync(fd) == 0;
    ::close(fd);
    return written && ::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr,
                     "usage: %s <library> <ipv4:127.0.0.1:port> <reader name> <requests>"
                     " [<device key file> [<store file>]]\n",
                     argv[0]);
        return 2;
    }
    const std::string target = argv[2];
    const std::string reader = argv[3];
    const long requests = std::atol(argv[4]);
    mod_grpc::prepare_grpc_runtime();
    const bool enveloped = argc >= 6;
    const bool counted = argc == 7;
    const std::string store = counted ? argv[6] : "";
    std::string store_bytes;
    Envelope envelope;
    if (enveloped) {
        const std::optional<std::string> key = file_bytes(argv[5]);
        if (!key || !envelope.start(*key)) return fail("device key");
    }
    if (counted) {
        const std::optional<std::string> bytes = file_bytes(store);
        if (!bytes) return fail("store read");
        store_bytes = *bytes;
    }

    CK_FUNCTION_LIST* f = bare_pkcs11::load_and_initialize(argv[1]);
    if (f == nullptr) return 1;

    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    CK_BYTE hash[32] = {0xE3, 0xB0, 0xC4, 0x42};
    CK_BYTE signature[1024];
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    double listing_ms = 0, match_ms = 0, certificate_ms = 0, login_ms = 0, sign_ms = 0, logout_ms = 0;
    double envelope_ms = 0, count_ms = 0;
    CK_SESSION_HANDLE session = 0;
    CK_SLOT_ID open_on = 0;
    bool open = false;

    const BareCpu cpu;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < requests; ++i) {
        auto step = std::chrono::steady_clock::now();
        if (!bare_call(target, kGetReaders, std::string())) return fail("getReaders");
        listing_ms += ms_since(step);

        step = std::chrono::steady_clock::now();
        CK_ULONG count = 0;
        if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return fail("C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return fail("C_GetSlotList");
        slots.resize(count);
        CK_SLOT_ID slot = 0;
        bool matched = false;
        for (CK_SLOT_ID s : slots) {
            CK_SLOT_INFO info{};
            if (f->C_GetSlotInfo(s, &info) != CKR_OK) return fail("C_GetSlotInfo");
            if (trimmed(info.slotDescription, sizeof info.slotDescription) == reader) {
                slot = s;
                matched = true;
            }
        }
        if (!matched) return fail("slot match");
        match_ms += ms_since(step);

        step = std::chrono::steady_clock::now();
        CK_SESSION_HANDLE reading = 0;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &reading) != CKR_OK)
            return fail("C_OpenSession");
        CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
        CK_ATTRIBUTE certificates[] = {{CKA_CLASS, &certificate, sizeof certificate}};
        f->C_FindObjectsInit(reading, certificates, 1);
        std::vector<CK_OBJECT_HANDLE> found;
        for (;;) {
            CK_OBJECT_HANDLE batch[16];
            CK_ULONG n = 0;
            if (f->C_FindObjects(reading, batch, 16, &n) != CKR_OK || n == 0) break;
            found.insert(found.end(), batch, batch + n);
        }
        f->C_FindObjectsFinal(reading);
        std::string id;
        for (CK_OBJECT_HANDLE object : found) {
            std::string object_id = attribute(f, reading, object, CKA_ID);
            if (non_repudiation(attribute(f, reading, object, CKA_VALUE))) id = object_id;
        }
        f->C_CloseSession(reading);
        if (id.empty()) return fail("certificate read");
        certificate_ms += ms_since(step);

        // The session stays open between requests, as on the kept library.
        if (!open || open_on != slot) {
            if (open) f->C_CloseSession(session);
            if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
                return fail("C_OpenSession");
            open = true;
            open_on = slot;
        }
        step = std::chrono::steady_clock::now();
        if (f->C_Login(session, CKU_USER, pin, 4) != CKR_OK) return fail("C_Login");
        login_ms += ms_since(step);

        step = std::chrono::steady_clock::now();
        CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE keys[] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_ID, id.data(), CK_ULONG(id.size())}};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG n = 0;
        f->C_FindObjectsInit(session, keys, 2);
        f->C_FindObjects(session, &key, 1, &n);
        f->C_FindObjectsFinal(session);
        if (n != 1) return fail("key search");
        CK_ULONG length = sizeof signature;
        if (f->C_SignInit(session, &mechanism, key) != CKR_OK) return fail("C_SignInit");
        if (f->C_Sign(session, hash, sizeof hash, signature, &length) != CKR_OK) return fail("C_Sign");
        sign_ms += ms_since(step);

        step = std::chrono::steady_clock::now();
        f->C_Logout(session);
        logout_ms += ms_since(step);

        if (!enveloped) continue;
        step = std::chrono::steady_clock::now();
        unsigned char encoded[4 * sizeof signature / 3 + 4];
        const int encoded_length = EVP_EncodeBlock(encoded, signature, static_cast<int>(length));
        std::string data = "{\"data\":\"";
        data.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_length));
        data += "\"}";
        if (!envelope.sign(data)) return fail("envelope signature");
        envelope_ms += ms_since(step);

        if (!counted) continue;
        step = std::chrono::steady_clock::now();
        if (!rewrite(store, store_bytes)) return fail("count write");
        count_ms += ms_since(step);
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    std::printf("%.1f\n", requests / spent.count());
    cpu.print(requests);
    std::fprintf(stderr,
                 "reader listing %.3f ms (new channel), slot match %.3f ms, certificate read %.3f ms, "
                 "login %.3f ms, key search and sign %.3f ms, logout %.3f ms\n",
                 listing_ms / requests, match_ms / requests, certificate_ms / requests, login_ms / requests,
                 sign_ms / requests, logout_ms / requests);
    if (counted)
        std::fprintf(stderr, "envelope signature %.3f ms, count write %.3f ms\n", envelope_ms / requests,
                     count_ms / requests);
    else if (enveloped)
        std::fprintf(stderr, "envelope signature %.3f ms\n", envelope_ms / requests);
    if (open) f->C_CloseSession(session);
    f->C_Finalize(nullptr);
    return 0;
}
