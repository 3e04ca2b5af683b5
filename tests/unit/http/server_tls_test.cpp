// The HTTP server's TLS: its context and profile, and bodies whose TLS
// records are cut and split in every way.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server_client.hpp"

namespace vrk::http {
namespace {

using namespace server_test;

TEST(HttpServerTlsContext, KeyAndCertificateFailSeparately) {
    const auto& c = certificates();
    const auto missing = c.dir / "missing.pem";
    struct Case {
        const char* name;
        std::filesystem::path key, cert;
        bool key_ok, cert_ok;
    };
    const Case cases[] = {
        {"rsa pair", c.rsa_key, c.rsa_cert, true, true},
        {"ec pair", c.ec_key, c.ec_cert, true, true},
        {"key missing", missing, c.rsa_cert, false, true},
        {"certificate given as key", c.rsa_cert, c.rsa_cert, false, true},
        {"encrypted key (no passphrase is asked)", c.encrypted_key, c.rsa_cert, false, true},
        {"certificate missing", c.rsa_key, missing, true, false},
        {"key given as certificate", c.rsa_key, c.rsa_key, true, false},
        {"certificate of another key", c.rsa_key, c.ec_cert, true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TlsContext tls;
        const auto key = tls.load_private_key(k.key);
        EXPECT_EQ(!key.has_value(), k.key_ok) << key.value_or("");
        const auto cert = tls.load_certificate_chain(k.cert);
        EXPECT_EQ(!cert.has_value(), k.cert_ok) << cert.value_or("");
        EXPECT_EQ(tls.ready(), k.key_ok && k.cert_ok);
    }
}

// One client of the profile table: the protocol version it offers and, up to
// TLS 1.2, its cipher string (none: the library's default), and what the
// server must answer.
struct Offer {
    const char* name;
    int version;
    const char* ciphers;
    bool accepted;
    const char* expect;  // in the output
};

std::string version_text(int version) {
    switch (version) {
        case TLS1_VERSION: return "TLS 1.0";
        case TLS1_1_VERSION: return "TLS 1.1";
        case TLS1_2_VERSION: return "TLS 1.2";
        default: return "TLS 1.3";
    }
}

// The suites a client context of `version` offers with `ciphers` (the
// library's default when null), by name: empty when the string matches none;
// an error text when the library makes no such client.
struct ClientOffer {
    std::optional<std::string> error;
    std::set<std::string> suites;
    bool matched = true;  // the cipher string matched some suite
};

ClientOffer client_offer(int version, const char* ciphers) {
    ClientOffer offer;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) {
        offer.error = "this machine's OpenSSL makes no TLS client";
        return offer;
    }
    if (SSL_CTX_set_min_proto_version(ctx.get(), version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), version) != 1) {
        offer.error = "this machine's OpenSSL does not offer " + version_text(version);
        return offer;
    }
    if (ciphers != nullptr && SSL_CTX_set_cipher_list(ctx.get(), ciphers) != 1) {
        ERR_clear_error();
        offer.matched = false;
        return offer;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    STACK_OF(SSL_CIPHER)* offered = ssl ? SSL_get1_supported_ciphers(ssl.get()) : nullptr;
    for (int i = 0; offered != nullptr && i < sk_SSL_CIPHER_num(offered); ++i)
        offer.suites.insert(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(offered, i)));
    sk_SSL_CIPHER_free(offered);
    ERR_clear_error();
    return offer;
}

// The entries of a cipher string that name suites ("A:B,C D"); the
// modifiers ("!x", "-x", "+x", "@STRENGTH", "@SECLEVEL=n") name none.
std::vector<std::string> named_entries(const std::string& ciphers) {
    std::vector<std::string> entries;
    std::size_t at = 0;
    while (at < ciphers.size()) {
        const auto end = std::min(ciphers.find_first_of(":, ", at), ciphers.size());
        const std::string entry = ciphers.substr(at, end - at);
        if (!entry.empty() && std::string_view("!-+@").find(entry.front()) == std::string_view::npos)
            entries.push_back(entry);
        at = end + 1;
    }
    return entries;
}

// Why this machine's OpenSSL cannot be the client of `version` and
// `ciphers`, or nothing when it can. Machines differ in what their libssl
// offers (a build without finite-field DHE or ChaCha20-Poly1305, a FIPS
// provider, old versions left out), so the library itself is asked: a client
// context set as the openssl tool will set it, and the suites it would then
// offer. A row names the suites it needs: each entry of its string must
// still offer one, or the row's expected suite may be the one left out.
// `library` stands for what the library has, when given (the suites by name).
std::optional<std::string> missing_from_library(int version, const char* ciphers,
                                                const std::optional<std::set<std::string>>& library = std::nullopt) {
    const auto has_one = [&](const ClientOffer& offer) {
        for (const auto& suite : offer.suites)
            if (!library || library->contains(suite)) return true;
        return false;
    };
    const std::string with = ciphers != nullptr ? std::string(" matching \"") + ciphers + "\"" : "";
    const ClientOffer whole = client_offer(version, ciphers);
    if (whole.error) return whole.error;
    if (!whole.matched) return "this machine's OpenSSL offers no cipher suite" + with;
    if (!has_one(whole)) return "this machine's OpenSSL offers no cipher suite for " + version_text(version) + with;
    if (ciphers == nullptr) return std::nullopt;
    for (const auto& entry : named_entries(ciphers)) {
        const ClientOffer part = client_offer(version, entry.c_str());
        if (!part.matched || !has_one(part))
            return "this machine's OpenSSL offers no cipher suite for " + version_text(version) + " matching \"" +
                   entry + "\", which \"" + ciphers + "\" names";
    }
    return std::nullopt;
}

// The openssl tool reads a configuration of the test's own, so the machine's
// policy (its cipher string, security level, group order) does not decide
// what the client offers.
const std::filesystem::path& own_openssl_conf() {
    static const auto path = [] {
        const auto file = certificates().dir / "openssl.cnf";
        std::ofstream(file) << "# The library's own defaults: no system policy.\n";
        return file;
    }();
    return path;
}

const Offer kOffers[] = {
    {"Tls12Default", TLS1_2_VERSION, nullptr, true, "New, TLSv1.2, Cipher is ECDHE-RSA-"},
    {"Tls13Default", TLS1_3_VERSION, nullptr, true, "New, TLSv1.3, Cipher is TLS_"},
    // The client offers these old versions (its own floor lowered); the server refuses them.
    {"Tls11Refused", TLS1_1_VERSION, "DEFAULT@SECLEVEL=0", false, "alert protocol version"},
    {"Tls10Refused", TLS1_VERSION, "DEFAULT@SECLEVEL=0", false, "alert protocol version"},
    {"Tls12DheAesGcm", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", true, "Server Temp Key: DH, 2048 bits"},
    {"Tls12DheChacha", TLS1_2_VERSION, "DHE-RSA-CHACHA20-POLY1305", true, "Cipher is DHE-RSA-CHACHA20-POLY1305"},
    // The client's preference decides among the allowed suites.
    {"Tls12ClientPreferenceDecides", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256", true,
     "Cipher is ECDHE-RSA-CHACHA20-POLY1305"},
    {"Tls12CbcRefused", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", false, "alert handshake failure"},
    {"Tls12RsaKeyExchangeRefused", TLS1_2_VERSION, "AES128-GCM-SHA256", false, "alert handshake failure"},
    {"Tls12Sha1Refused", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA", false, "alert handshake failure"},
};

class HttpServerTlsProfile : public testing::TestWithParam<Offer> {};

TEST_P(HttpServerTlsProfile, OnlyModernProtocolsAndSuitesAreAccepted) {
    const Offer& offer = GetParam();
    if (const auto missing = missing_from_library(offer.version, offer.ciphers)) GTEST_SKIP() << *missing;
    static const std::map<int, std::string> flags = {
        {TLS1_VERSION, "-tls1"}, {TLS1_1_VERSION, "-tls1_1"}, {TLS1_2_VERSION, "-tls1_2"}, {TLS1_3_VERSION, "-tls1_3"}};
    std::string options = flags.at(offer.version);
    if (offer.ciphers != nullptr) options += std::string(" -cipher '") + offer.ciphers + "'";
    RunningServer server({.tls = rsa_tls()});
    const auto r = shell("OPENSSL_CONF='" + own_openssl_conf().string() +
                         "' timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " " +
                         options + " </dev/null");
    EXPECT_EQ(r.status, offer.accepted ? 0 : 1) << r.output;  // 124 would be a hang
    EXPECT_NE(r.output.find(offer.expect), std::string::npos) << r.output;
    if (!offer.accepted) {
        EXPECT_NE(r.output.find("Cipher is (NONE)"), std::string::npos) << r.output;
        // The server still serves after the refusal.
        Client client(server.port(), true);
        EXPECT_EQ(client.request(get("/echo")).status, 200u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpServerTlsProfile, testing::ValuesIn(kOffers),
                         [](const testing::TestParamInfo<Offer>& info) { return std::string(info.param.name); });

// The skip decision names what the library lacks, and lets through what it has.
TEST(HttpServerTlsProfileSkip, NamesWhatTheLibraryLacks) {
    const auto unknown = missing_from_library(TLS1_2_VERSION, "NO-SUCH-SUITE");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(*unknown, "this machine's OpenSSL offers no cipher suite matching \"NO-SUCH-SUITE\"");
    // A TLS 1.3 name is no TLS 1.2 cipher string.
    EXPECT_TRUE(missing_from_library(TLS1_2_VERSION, "TLS_AES_128_GCM_SHA256").has_value());
    EXPECT_EQ(missing_from_library(TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"), std::nullopt);
    EXPECT_EQ(missing_from_library(TLS1_3_VERSION, nullptr), std::nullopt);
}

// A row that names several suites is skipped when the library lacks any one
// of them, not only when it lacks them all: a library without ChaCha20-Poly1305
// (a FIPS provider) would offer the second suite of the preference row and
// the server would rightly pick it.
TEST(HttpServerTlsProfileSkip, ARowIsSkippedWhenTheLibraryLacksAnySuiteItNames) {
    const Offer* row = nullptr;
    for (const auto& offer : kOffers)
        if (std::string_view(offer.name) == "Tls12ClientPreferenceDecides") row = &offer;
    ASSERT_NE(row, nullptr);
    const ClientOffer everything = client_offer(TLS1_2_VERSION, "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
    ASSERT_FALSE(everything.error.has_value()) << *everything.error;
    std::set<std::string> without_chacha;
    for (const auto& suite : everything.suites)
        if (suite.find("CHACHA20") == std::string::npos) without_chacha.insert(suite);
    ASSERT_TRUE(without_chacha.contains("ECDHE-RSA-AES128-GCM-SHA256"));

    EXPECT_EQ(missing_from_library(row->version, row->ciphers, without_chacha),
              "this machine's OpenSSL offers no cipher suite for TLS 1.2 matching \"ECDHE-RSA-CHACHA20-POLY1305\", "
              "which \"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256\" names");
    // The same library runs the rows whose suites it has.
    EXPECT_EQ(missing_from_library(TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", without_chacha), std::nullopt);
    EXPECT_EQ(missing_from_library(TLS1_2_VERSION, "DEFAULT@SECLEVEL=0", without_chacha), std::nullopt);
    // Modifiers name no suite of their own.
    EXPECT_EQ(missing_from_library(TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256:!CHACHA20:@STRENGTH", without_chacha),
              std::nullopt);
    // Every suite the row names, in a library that has them all, runs it.
    if (everything.suites.contains("ECDHE-RSA-CHACHA20-POLY1305")) {
        EXPECT_EQ(missing_from_library(row->version, row->ciphers, everything.suites), std::nullopt);
    }
}

// A TLS client that cuts its records into TCP writes as the test says: what
// it sends is sealed in memory first, so the server sees records split across
// its reads, a next request in the body's last record, or a connection that
// ends inside a record. Every wait gives up after the hang guard.
class RecordClient {
public:
    RecordClient(unsigned short port, int version) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval guard{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        ctx_ = ::SSL_CTX_new(::TLS_client_method());
        ::SSL_CTX_set_min_proto_version(ctx_, version);
        ::SSL_CTX_set_max_proto_version(ctx_, version);
        ssl_ = ::SSL_new(ctx_);
        in_ = ::BIO_new(::BIO_s_mem());
        out_ = ::BIO_new(::BIO_s_mem());
        ::SSL_set_bio(ssl_, in_, out_);
        ::SSL_set_connect_state(ssl_);
        for (;;) {
            const int done = ::SSL_do_handshake(ssl_);
            send(take_sealed());
            if (done == 1) break;
            if (::SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || !receive_some())
                throw std::runtime_error("handshake failed");
        }
    }
    ~RecordClient() {
        ::SSL_free(ssl_);
        ::SSL_CTX_free(ctx_);
        ::close(fd_);
    }

    // `plain` as records of at most `record` bytes.
    std::string seal(std::string_view plain, std::size_t record) {
        while (!plain.empty()) {
            const std::size_t n = std::min(record, plain.size());
            if (::SSL_write(ssl_, plain.data(), static_cast<int>(n)) != static_cast<int>(n))
                throw std::runtime_error("sealing failed");
            plain.remove_prefix(n);
        }
        return take_sealed();
    }
    // A close_notify.
    std::string seal_close() {
        ::SSL_shutdown(ssl_);
        return take_sealed();
    }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // `bytes` in writes of `piece` bytes, pausing between them.
    void send_in_pieces(std::string_view bytes, std::size_t piece) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(piece, bytes.size());
            send(bytes.substr(0, n));
            bytes.remove_prefix(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void close_writing() { ::shutdown(fd_, SHUT_WR); }

    // The next `count` answers.
    std::vector<Reply> read(std::size_t count) {
        std::vector<Reply> replies;
        while (replies.size() < count) {
            ReplyParser parser;
            parser.body_limit(boost::none);
            for (;;) {
                if (!plain_.empty()) {
                    boost::system::error_code ec;
                    const std::size_t used = parser.put(asio::buffer(plain_), ec);
                    plain_.erase(0, used);
                    if (parser.is_done()) break;
                    if (ec && ec != bhttp::error::need_more) throw std::runtime_error("a bad answer");
                    if (used > 0 && !ec) continue;
                }
                if (!receive_plain()) throw std::runtime_error("the connection ended before the answer");
            }
            replies.push_back(std::move(parser.reply));
        }
        return replies;
    }

private:
    std::string take_sealed() {
        std::string bytes(static_cast<std::size_t>(::BIO_ctrl_pending(out_)), '\0');
        if (!bytes.empty()) ::BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    bool receive_some() {
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        ::BIO_write(in_, buf, static_cast<int>(n));
        return true;
    }
    bool receive_plain() {
        char buf[16384];
        for (;;) {
            const int n = ::SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                plain_.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            if (::SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !receive_some()) return false;
        }
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    std::string plain_;
};

// Where the records of a body cut between TLS and HTTP: a large body of known
// length comes whole and exact however its records are sized and split
// across reads, whatever the handler's block, with a next request in its last
// record (pipelined) served after it; on TLS 1.2 and 1.3.
TEST(HttpServerTlsBody, ComesExactlyHoweverItsRecordsAreCutAndTheNextRequestFollows) {
    RunningServer server({.tls = rsa_tls()});
    struct Case {
        const char* name;
        std::size_t body;
        std::size_t record;  // the client's largest record
        std::size_t piece;   // its TCP writes (0: all at once)
        std::size_t block;   // the handler's
        bool next_apart;     // the next request in records of its own, else in the body's last one
    };
    const Case cases[] = {
        {"full records at once, large blocks", 2 * 1024 * 1024 + 17, 16384, 0, 256 * 1024, false},
        {"full records at once, the next request apart", 1024 * 1024 + 9, 16384, 0, 256 * 1024, true},
        {"full records at once, blocks smaller than a record", 300 * 1024 + 3, 16384, 0, 1000, false},
        {"small records split across reads", 200 * 1024 + 5, 1000, 7001, 64 * 1024, false},
        {"small records split across reads, the next request apart", 200 * 1024 + 5, 1000, 7001, 64 * 1024, true},
        {"records split across reads, just above the block path", 64 * 1024 + 1, 16384, 3001, 256 * 1024, false},
        {"just below the block path", 64 * 1024 - 1, 16384, 0, 256 * 1024, true},
    };
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
            RecordClient client(server.port(), version);
            const std::string body = answer_bytes(c.body);
            const std::string block = std::to_string(c.block);
            const std::string head = post_head("/stream/blocks?block=" + block, length_header(body.size()));
            const std::string next = get("/echo?after");
            // Sealed in order: each record's sequence number is the next one.
            std::string sealed = client.seal(c.next_apart ? head + body : head + body + next, c.record);
            if (c.next_apart) sealed += client.seal(next, c.record);
            // The last 100 bytes come later: the end of the body, and the next request.
            if (c.piece == 0) {
                client.send(sealed);
            } else {
                client.send_in_pieces(sealed.substr(0, sealed.size() - 100), c.piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                client.send(sealed.substr(sealed.size() - 100));
            }
            const auto replies = client.read(2);
            EXPECT_EQ(replies[0].status, 200u);
            EXPECT_TRUE(replies[0].body == "outcome=end\nbody=" + body) << replies[0].body.substr(0, 100);
            EXPECT_EQ(replies[0].header("Connection"), std::nullopt);
            EXPECT_EQ(replies[1].status, 200u);
            EXPECT_TRUE(replies[1].body.starts_with("GET\n/echo?after\n")) << replies[1].body;
        }
    }
}

// A client that ends its connection inside the body (inside a record, at a
// record's end, or with a close_notify) ends the reads as gone.
TEST(HttpServerTlsBody, AConnectionEndingInsideTheBodyEndsTheReadsAsGone) {
    RunningServer server({.tls = rsa_tls()});
    TestState& state = server.state();
    enum class End { inside_a_record, after_a_record, close_notify };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"inside a record", End::inside_a_record},
        {"after a record", End::after_a_record},
        {"with a close_notify", End::close_notify},
    };
    std::size_t ended = 0;
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? ", TLS 1.2" : ", TLS 1.3"));
            RecordClient client(server.port(), version);
            const std::string part = answer_bytes(400 * 1024);
            std::string sealed =
                client.seal(post_head("/stream/blocks?block=262144", length_header(1024 * 1024)) + part, 16384);
            if (c.end == End::inside_a_record) sealed.resize(sealed.size() - 5000);
            if (c.end == End::close_notify) sealed += client.seal_close();
            client.send(sealed);
            client.close_writing();
            ASSERT_TRUE(state.wait_outcomes(++ended));
            std::lock_guard lock(state.mutex);
            EXPECT_EQ(state.body_outcomes.back(), "gone");
        }
    }
}

// A large TLS body that comes fast, then trickles (a byte now and then, each
// well within the read time-out), falls below the least rate once the window
// has passed, like any body: its reads end in a time-out and the connection closes.
TEST(HttpServerTlsBody, ALargeBodyThatTricklesAfterAFastStartEndsInATimeOut) {
    RunningServer server({.tls = rsa_tls(), .stream_rate_window = std::chrono::seconds(1)});
    TestState& state = server.state();
    Client client(server.port(), true);
    client.send(post_head("/stream/blocks?block=262144", length_header(64 * 1024 * 1024)) +
                answer_bytes(256 * 1024));
    ASSERT_TRUE(state.wait_streams(1));
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    const auto ended = [&] {
        std::lock_guard lock(state.mutex);
        return !state.body_outcomes.empty();
    };
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        try {
            client.send("x");
        } catch (const std::exception&) {
            // closed by the server
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        std::lock_guard lock(state.mutex);
        EXPECT_EQ(state.body_outcomes, std::vector<std::string>{"timeout"});
    }
    EXPECT_TRUE(client.closed());
}

}  // namespace
}  // namespace vrk::http
