// The Distribution Service transports: one interface, `DsClient`, and its two
// implementations on libcurl, `HttpDsClient` (a fresh handle for every call,
// header names in their usual form) and `CurlDsClient` (one handle per object,
// the lower-case header lines "apikey: ", "user-agent: ", "authorization: ").
//
// Protocol: a URL is the DS API base (or, for check_status, the given address;
// for the log service, the DS root + "/logs/" + the API version) followed
// directly by the path. The HTTP status and the answer's "success" are
// never consulted: only the presence of "data" or "jws" decides.
//
// Every transfer runs on the blocking pool (no event loop ever waits on the
// DS) and at most two DS transfers hold pool threads at once, so a hung DS
// cannot starve the card work. Limits, T = VRK_DS_TIMEOUT: connecting takes
// at most T, T seconds without a byte moving fail, a request takes at most
// 10 T. TLS is verified (libcurl takes SSL_CERT_FILE / SSL_CERT_DIR when set),
// only https is spoken and no redirect is followed.
//
// A header value with a byte below 32 other than tab, or 127, fails the
// operation before anything is sent. No token is ever logged.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/ds_settings.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "core/result.hpp"
#include "ds/ds_records.hpp"

namespace vrk::ds {

inline constexpr std::string_view kDsClientHttpTarget = "vrk_api::ds::ds_client_sp_http";
inline constexpr std::string_view kDsClientCurlTarget = "vrk_api::ds::ds_client_sp_curl";

// What a failure says about the device's standing at the DS. Only a refusal,
// or a local record that cannot be used at all, calls for new keys and a new
// registration; a DS that is down, slow or answers nonsense does not.
enum class DsFailureKind {
    unavailable,     // no answer, an unreadable answer, a token that does not verify
    refused,         // a readable answer in which the DS gives this device nothing
    record_unusable  // no device certificate or key, an unreadable "ds-txs.json"
};

// The failure of a DS operation: a VRKError (its text is "VRK Error"), or the
// text of the transport or of the JSON reader.
struct DsClientError {
    std::optional<VRKError> error;
    std::string message;
    DsFailureKind kind = DsFailureKind::unavailable;

    DsClientError() = default;
    DsClientError(VRKError e) : error(e) {}  // NOLINT(google-explicit-constructor)
    explicit DsClientError(std::string text) : message(std::move(text)) {}
    std::string text() const { return error ? std::string(kVRKErrorMessage) : message; }
    DsClientError with_kind(DsFailureKind k) && {
        kind = k;
        return std::move(*this);
    }
};

template <class T>
using DsResult = Result<T, DsClientError>;

// One request as the transports send it.
struct DsRequest {
    bool post = false;
    std::string url;
    std::vector<std::string> header_lines;
    std::string body;
    bool put = false;  // the body is uploaded with PUT
    // The address the HTTP-client transport looks the proxy up for; empty:
    // the DS API base.
    std::string proxy_lookup;
};

// What came back: the status, the header lines and the body (empty when it
// is not UTF-8).
struct DsAnswer {
    long status = 0;
    std::string headers;
    std::string body;
};

// The interface, operations in their fixed order (the log-service operations
// come after these). An object serves one flow at a time.
class DsClient {
public:
    virtual ~DsClient() = default;

    // GET /tokens/registration: the "data" text.
    boost::asio::awaitable<DsResult<std::string>> get_registration_token(const commons::DsSettings& settings);
    // POST /registration/device with the registration of `certificate`: the "data" text.
    boost::asio::awaitable<DsResult<std::string>> register_device(const commons::DsSettings& settings,
                                                                  std::string token, std::string certificate);
    // GET <address>/system/status, with no header of its own.
    boost::asio::awaitable<DsResult<DsStatus>> check_status(std::string address);
    // POST /agents/ping with this instance's signed AgentValue.
    boost::asio::awaitable<DsResult<void>> ds_reg_ping(const commons::DsSettings& settings,
                                                       std::optional<std::string> consent_token);
    // POST /device/synchronise/all with the signed "ds-txs.json" record (the
    // current certificate put in); on an answer with "jws" the sent counters
    // and user agents are taken from the file (before anyone verifies the
    // token: the DS has counted them). Returns the token, unverified.
    boost::asio::awaitable<DsResult<std::string>> ds_sync_all(const commons::DsSettings& settings);
    // POST /device/context-config/check with the signed check ("MD5", the
    // product version). A verified answer with a configuration replaces the
    // allowed origins; an answer without "jws" changes nothing (WARN).
    boost::asio::awaitable<DsResult<void>> ds_sync_cors(const commons::DsSettings& settings);
    // PUT <root>/logs/<version>/devices/<id>/upload with {"bytes": base64 of
    // the archive}. An archive that cannot be read, a transfer that fails and
    // an answer outside 2xx fail (the answer is logged).
    boost::asio::awaitable<DsResult<void>> ds_push_logs(const commons::DsSettings& settings,
                                                        std::filesystem::path archive);
    // GET <root>/logs/<version>/system/status, with no header of its own: the
    // answer body read as DsLogsStatus (any status). Whether the log service
    // is up: the HTTP-client transport takes every readable answer, the
    // libcurl one only an answer with a non-empty "upTime".
    boost::asio::awaitable<DsResult<bool>> ds_logs_check_alive(const commons::DsSettings& settings);

    // What tells the two transports apart.
    struct Flavor {
        std::string_view target;
        std::string_view apikey_line;         // the prefix, "apikey: " or "apikey:"
        std::string_view empty_apikey_line;   // the line without a key
        std::string_view user_agent_line;
        std::string_view authorization_line;
        bool content_type_on_token_get;
        VRKError token_without_data;
        bool ping_without_jws_fails;
        std::string_view ping_without_jws_warning;
        bool ping_logs_received_token;
        bool upload_sends_user_agent;       // and logs the address, the status and the headers
        std::string_view upload_answer_line;
        bool alive_needs_uptime;
    };

protected:
    explicit DsClient(commons::DsSettings settings, const Flavor& flavor)
        : settings_(std::move(settings)), flavor_(flavor) {}

    // Sends the request and answers what came back.
    virtual boost::asio::awaitable<DsResult<DsAnswer>> exchange(DsRequest request) = 0;
    // exchange, for the body text alone.
    boost::asio::awaitable<DsResult<std::string>> send(DsRequest request);

    commons::DsSettings settings_;
    const Flavor& flavor_;
};

// How one transfer of the HTTP-client transport reaches the DS: directly (the
// proxy environment is then not read again by libcurl) or through one proxy
// for every scheme, with Basic credentials when the proxy asked for them.
struct ProxyRoute {
    std::string proxy;                       // empty: direct
    std::optional<DsProxyUser> credentials;  // the clear password, in memory only
};

// What the test request through a route got.
enum class ProxyCheck {
    accepted,   // an answer other than 407
    refused,    // 407 from the proxy, on CONNECT or as the answer
    no_answer   // no answer at all
};

// The test request: GET `api_url` + "/system/status" through `route`, with no
// header of its own; the body is not read. Span "validate_client".
boost::asio::awaitable<ProxyCheck> validate_client(const ProxyRoute& route, const std::string& api_url);

// The route of one DS call for `url` (the DS API base, or the full address
// of a log operation). No proxy for `url`: direct. Else the proxy alone when
// the test request is accepted; on a 407 the credentials stored in the user
// folder's "proxy.json", or, when none are stored, those the user types in
// the two "Proxy" boxes (stored once the proxy accepted them). Fails with
// DsCommunicationError when the test request gets no answer (nobody is asked
// and nothing is stored), when the store cannot be read (WARN "Could not fetch
// credentials"), when both boxes are cancelled, or when the credentials are
// refused (WARN "Could not initialise DS HTTP client"); stored credentials
// refused with a 407 are removed, so the next call asks again. One process
// asks in one place at a time; a call that waited reads the store again first.
// Span "get_proxy_client".
boost::asio::awaitable<DsResult<ProxyRoute>> get_proxy_client(std::string url, const commons::DsSettings& settings);

class HttpDsClient final : public DsClient {
public:
    explicit HttpDsClient(commons::DsSettings settings);

private:
    boost::asio::awaitable<DsResult<DsAnswer>> exchange(DsRequest request) override;
};

class CurlDsClient final : public DsClient {
public:
    explicit CurlDsClient(commons::DsSettings settings);
    ~CurlDsClient() override;

private:
    boost::asio::awaitable<DsResult<DsAnswer>> exchange(DsRequest request) override;
    void* handle_;  // CURL*, owned
};

// The transport the settings ask for: CurlDsClient when `use_curl`, else
// HttpDsClient. Opens and initialises libcurl once per process.
std::unique_ptr<DsClient> resolve_client(commons::DsSettings settings);

// Opens libcurl and initialises it for the whole process (once; later calls
// do nothing). False when it cannot be opened (logged once, at ERROR): every
// DS transfer then fails as one whose libcurl handle cannot be made.
bool init_curl_once();

// Whether a header value may be sent: no byte below 32 but tab, no 127.
bool is_sendable_header_value(std::string_view value);

}  // namespace vrk::ds
