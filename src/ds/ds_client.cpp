/*
 * Carries out the Distribution Service calls (registration, ping, sync, CORS check, log upload,
 * status probes) as coroutines over libcurl. A DsClient operation builds a DsRequest, passes it to
 * the exchange of the transport that resolve_client picked, and reads the JSON of the answer. Both
 * transports end in perform_on_pool, which waits for one of two process-wide slots and runs the
 * blocking perform on a pool thread. They differ in the handle (fresh per call, or kept by the
 * client), in the proxy route, and in the Flavor that sets header spelling and how incomplete
 * answers are treated.
 */
#include "ds/ds_client.hpp"

#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <utility>

#include "commons/agent.hpp"
#include "commons/defaults/defaults.hpp"
#include "commons/utils/cors.hpp"
#include "commons/utils/settings.hpp"
#include "core/base64.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "ds/curl_transfer.hpp"
#include "ds/ds_targets.hpp"
#include "ds/ds_utils.hpp"
#include "ds/sec/ds_sec.hpp"
#include "security/device_keys.hpp"
#include "security/machine_id.hpp"

namespace vrk::ds {

namespace {

using boost::asio::awaitable;
constexpr std::string_view kContentType = "Content-Type: application/json";

// ---- identity of this instance -------------------------------------------------

std::string agent_name() {
    // The machine id ends up in a header line, so get_registration_token and register_device pass
    // this text through is_sendable_header_value before they use it.
    return "vrk-api/" + std::string(kVrkVersion) + " (" + security::get_vrk_machine_id() + ")";
}

// The host name up to its first ".", ASCII letters lower-cased; "localhost"
// when it cannot be read.
std::string netbios_host_name() {
    // The buffer starts zeroed and gethostname is offered one byte less than its size, so the text
    // is terminated even when a long name is cut.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    std::string name(buf);
    // Without a dot, find gives npos and substr keeps the whole name. A name that starts with a
    // dot becomes empty here and falls back to "localhost" below.
    name = name.substr(0, name.find('.'));
    if (name.empty()) return "localhost";
    return unicode::to_valid_utf8(name);
}

// UTC time with nine fraction digits and a closing Z. One clock reading is split in two, so
// seconds and fraction belong to the same instant: 5000000042 ns gives 5 s and a rest of 42, which
// prints as "05.000000042Z". The zero padding matters, since an unpadded 42 would read as 0.42 s.
std::string utc_now_text() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    // gmtime_r fills a local struct, where gmtime would share one static result between threads.
    // tm_year counts from 1900 and tm_mon from 0, hence the additions in the print below.
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(ns % 1000000000));
    return text;
}

// ---- one libcurl transfer --------------------------------------------------------

// At most two DS transfers hold pool threads at once: a slot is taken by
// sending into this two-place channel and given back by receiving from it.
using Slots = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
Slots& transfer_slots() {
    // Made on first use and shared by every client in the process. The channel is the concurrent
    // kind because slots are taken and given back from different threads.
    static Slots slots(core::blocking_pool().get_executor(), 2);
    return slots;
}

// Read position within a request body. It only views the body, so the DsRequest must outlive the
// transfer; perform keeps both in scope until easy_perform has returned.
struct Upload {
    std::string_view body;
    std::size_t sent = 0;
};

// libcurl's read callback: hands out the next piece of the body and moves the position on. A
// 10-byte body read through a 4-byte buffer goes out as 4, 4 and 2 bytes; a further call gives 0,
// which libcurl takes as the end.
std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* upload = static_cast<Upload*>(data);
    const std::size_t n = std::min(size * count, upload->body.size() - upload->sent);
    std::memcpy(buffer, upload->body.data() + upload->sent, n);
    upload->sent += n;
    return n;
}

// libcurl's write callback, called once per piece of the body, so it appends. Returning anything
// but the full byte count would make libcurl abort the transfer with a write error.
std::size_t write_answer(char* chunk, std::size_t size, std::size_t count, void* data) {
    static_cast<std::string*>(data)->append(chunk, size * count);
    return size * count;
}

// Keeps the answer's header lines for the log, "Name: value" each, without
// the status line, the line ends, the empty closing line and any cookie (a
// credential of the peer).
std::size_t write_header(char* chunk, std::size_t size, std::size_t count, void* data) {
    auto* headers = static_cast<std::string*>(data);
    // libcurl passes one header line per call, with its line end and without a terminating NUL, so
    // the length must come from size * count.
    std::string_view line(chunk, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Header names are case-insensitive, so the name is lower-cased before the cookie test:
    // "Set-Cookie: a=b" gives "set-cookie" and is dropped. A line without a colon counts as a name
    // as a whole.
    std::string name(line.substr(0, line.find(':')));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new answer (after a 100 or a proxy's CONNECT answer)
    } else if (!line.empty() && name != "set-cookie") {
        // Joins the kept lines on one log line: "A: 1" followed by "B: 2" becomes "A: 1, B: 2".
        if (!headers->empty()) headers->append(", ");
        headers->append(line);
    }
    // The full count is returned for skipped lines too; a smaller one would end the transfer as
    // failed.
    return size * count;
}

// Error text for a failed transfer: the numeric code, libcurl's general message and, if the error
// buffer was filled, its detail in round brackets. Code 28 with an empty buffer gives "[28] " and
// the general message alone.
std::string curl_error_text(const CurlLibrary& curl, CURLcode code, const char* detail) {
    std::string text = "[" + std::to_string(static_cast<int>(code)) + "] " + curl.easy_strerror(code);
    if (detail != nullptr && *detail != '\0') text += std::string(" (") + detail + ")";
    return text;
}

// The HTTP statuses a transfer got: the answer's and the proxy's to CONNECT
// (0 when there was none).
struct TransferCodes {
    long response = 0;
    long connect = 0;
};

// Sets every option of one request on `handle`, performs it and answers the
// status, the header lines and the body as text (empty when it is not UTF-8).
// With a route, the transfer goes as it says and libcurl reads no proxy
// variable; without one, libcurl's own proxy handling applies. Blocks: runs on
// the pool. `handle` comes from new_curl_handle, so libcurl is open.
DsResult<DsAnswer> perform(CURL* handle, const DsRequest& request, const ProxyRoute* route = nullptr,
                           TransferCodes* codes = nullptr) {
    const CurlLibrary& curl = *curl_library();
    char detail[CURL_ERROR_SIZE] = {};
    DsAnswer answer;
    Upload upload{request.body};
    curl_slist* headers = nullptr;
    // slist_append copies the line and returns the new head, or null when memory runs out. On null
    // the old list is still intact and still owned here, so it is freed before leaving; assigning
    // the result straight to headers would lose it.
    for (const std::string& line : request.header_lines) {
        curl_slist* grown = curl.slist_append(headers, line.c_str());
        if (grown == nullptr) {
            curl.slist_free_all(headers);
            return DsClientError(std::string("cannot build the header list"));
        }
        headers = grown;
    }

    // code holds the first failure of the whole setup. Once it is not CURLE_OK, set does nothing
    // more and easy_perform is skipped, so a request with half its options is never sent, and
    // control still reaches the cleanup below.
    CURLcode code = set_transfer_defaults(curl, handle, detail);
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl.easy_setopt(handle, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    // A null route and a route with an empty proxy are different cases: the first leaves the proxy
    // option alone, the second sets it to the empty string and so forces a direct connection.
    if (route != nullptr) {
        // "" turns every proxy off, the environment's included.
        set(CURLOPT_PROXY, route->proxy.c_str());
        if (route->credentials) {
            set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
            set(CURLOPT_PROXYUSERNAME, route->credentials->username.c_str());
            set(CURLOPT_PROXYPASSWORD, route->credentials->password.c_str());
        }
    }
    // put wins if both flags are set. A handle may be used again with another method, so the POST
    // branch first switches UPLOAD off; this must come before CURLOPT_POST, because libcurl falls
    // back to GET when UPLOAD is cleared. The null POSTFIELDS makes libcurl fetch the body through
    // read_body, and the size is given beforehand in both branches.
    if (request.put) {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_READFUNCTION, &read_body);
        set(CURLOPT_READDATA, &upload);
    } else if (request.post) {
        set(CURLOPT_UPLOAD, 0L);
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_READFUNCTION, &read_body);
        set(CURLOPT_READDATA, &upload);
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_WRITEFUNCTION, &write_answer);
    set(CURLOPT_WRITEDATA, &answer.body);
    set(CURLOPT_HEADERFUNCTION, &write_header);
    set(CURLOPT_HEADERDATA, &answer.headers);
    if (code == CURLE_OK) code = curl.easy_perform(handle);
    // Read before code is checked, so the statuses are filled in for failed transfers as well.
    // validate_client depends on this to see a proxy's 407 when the transfer itself ended in an
    // error.
    curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    if (codes != nullptr) {
        curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &codes->response);
        curl.easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &codes->connect);
    }

    // Nothing of this transfer stays on the handle.
    curl.easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    // The data pointers cleared here and below refer to locals of this call, which are gone once
    // it returns, while CurlDsClient keeps its handle for the next request.
    curl.easy_setopt(handle, CURLOPT_READDATA, static_cast<void*>(nullptr));
    curl.easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
    curl.easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    // The error buffer is the local array detail. libcurl keeps the bare pointer, so a later call
    // on a kept handle could otherwise write into a dead stack frame.
    curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    // libcurl does not copy the header list, so it can be freed only after the transfer has ended
    // and the option has been cleared.
    curl.slist_free_all(headers);

    if (code != CURLE_OK) return DsClientError(curl_error_text(curl, code, detail));
    // Only the body is emptied; status and header lines stay. ds_push_logs, which judges an upload
    // by its status, is therefore not affected by a binary answer.
    if (!unicode::is_valid_utf8(answer.body)) answer.body.clear();
    return answer;
}

// Runs perform on the blocking pool once a transfer slot is free. handle, route and codes are
// borrowed and must stay valid until the coroutine has finished; the request is taken by value and
// lives in the coroutine frame, which is why the job may capture it by reference.
awaitable<DsResult<DsAnswer>> perform_on_pool(CURL* handle, DsRequest request, const ProxyRoute* route = nullptr,
                                              TransferCodes* codes = nullptr) {
    // With both slots taken, a third transfer is suspended here without occupying a pool thread,
    // which leaves the pool free for signing and file work.
    co_await transfer_slots().async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    // Declared only after the send has completed, so a slot is given back only if it was taken.
    // The destructor also runs when the job throws; a slot not returned would lower the limit for
    // the rest of the process.
    struct Release {
        ~Release() { transfer_slots().try_receive([](boost::system::error_code) {}); }
    } release;
    auto job = [handle, &request, route, codes] { return perform(handle, request, route, codes); };
    auto result = co_await core::on_blocking_pool(std::move(job));
    co_return result;
}

// The "JSON: " prefix tells an answer that arrived but could not be read from a transfer that
// failed, whose text starts with the libcurl code in square brackets.
DsClientError json_failure(std::string message) { return DsClientError("JSON: " + std::move(message)); }

// Names neither the header nor its value, because the value may be an API key or a token and error
// texts can reach the log.
const char* const kControlCharacter = "a header value holds a control character; nothing sent";

}  // namespace

// Refuses control characters other than tab. A CR or LF would end the header line and let the rest
// of the value pass as further headers, and a NUL would cut the line short at c_str(). An empty
// value passes. The cast to unsigned char matters: where char is signed, the bytes of a non-ASCII
// UTF-8 character would be negative and fail the test against 0x20.
bool is_sendable_header_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    }
    return true;
}

// Opens libcurl if that has not happened yet and tells whether it is available.
bool init_curl_once() { return curl_library() != nullptr; }

// ---- the operations ------------------------------------------------------------

awaitable<DsResult<std::string>> DsClient::send(DsRequest request) {
    // Only the body goes on from here; status and header lines are dropped, so the operations
    // using send judge an answer by its JSON. ds_push_logs calls exchange itself because it needs
    // the status.
    auto exchanging = exchange(std::move(request));
    auto answer = co_await std::move(exchanging);
    if (!answer) co_return answer.error();
    co_return std::move(answer->body);
}

// Asks the DS for the token that a device registration needs. The API key authenticates the call;
// the result is the data field of the answer.
awaitable<DsResult<std::string>> DsClient::get_registration_token(const commons::DsSettings& settings) {
    log::Span span(flavor_.target, "get_registration_token");
    const std::string user_agent = agent_name();
    if (!is_sendable_header_value(settings.api_key) || !is_sendable_header_value(user_agent))
        co_return DsClientError(std::string(kControlCharacter));
    DsRequest request;
    request.url = settings.api_url + "/tokens/registration";
    // The flavour's line already ends in its separator, so the key is appended directly. An empty
    // key has a line of its own, since libcurl treats a header without a value specially.
    request.header_lines.push_back(settings.api_key.empty() ? std::string(flavor_.empty_apikey_line)
                                                            : std::string(flavor_.apikey_line) + settings.api_key);
    request.header_lines.push_back(std::string(flavor_.user_agent_line) + user_agent);
    if (flavor_.content_type_on_token_get) request.header_lines.emplace_back(kContentType);
    auto body = co_await send(std::move(request));
    if (!body) co_return body.error();
    auto answer = read_ds_text_response(*body);
    if (!answer) co_return json_failure(std::move(answer.error()));
    // The answer was readable but holds no token. Which error this becomes depends on the flavour.
    if (!answer->data) co_return DsClientError(flavor_.token_without_data);
    co_return std::move(*answer->data);
}

// Registers the device with the token from get_registration_token, sent as a bearer credential,
// and the certificate in the JSON body. Only the token and the user agent are checked for control
// characters, as the certificate does not enter a header.
awaitable<DsResult<std::string>> DsClient::register_device(const commons::DsSettings& settings, std::string token,
                                                           std::string certificate) {
    log::Span span(flavor_.target, "register");
    const std::string user_agent = agent_name();
    if (!is_sendable_header_value(token) || !is_sendable_header_value(user_agent))
        co_return DsClientError(std::string(kControlCharacter));
    DsRequest request;
    request.post = true;
    request.url = settings.api_url + "/registration/device";
    request.header_lines.push_back(std::string(flavor_.authorization_line) + "Bearer " + token);
    request.header_lines.push_back(std::string(flavor_.user_agent_line) + user_agent);
    request.header_lines.emplace_back(kContentType);
    request.body = json::to_string(new_registration_request(std::move(certificate)));
    auto body = co_await send(std::move(request));
    if (!body) co_return body.error();
    auto answer = read_ds_text_response(*body);
    if (!answer) co_return json_failure(std::move(answer.error()));
    if (!answer->data) co_return DsClientError(VRKError::DsCommunicationError);
    co_return std::move(*answer->data);
}

// Asks the DS at the given address, not the one from the settings, for its status. An answer
// without data is a communication error even though it could be parsed.
awaitable<DsResult<DsStatus>> DsClient::check_status(std::string address) {
    log::Span span(flavor_.target, "check_status");
    DsRequest request;
    request.url = address + "/system/status";
    auto body = co_await send(std::move(request));
    if (!body) co_return body.error();
    auto answer = read_ds_status_response(*body);
    if (!answer) co_return json_failure(std::move(answer.error()));
    if (!answer->data) co_return DsClientError(VRKError::DsCommunicationError);
    log::event(flavor_.target, log::Level::Debug, "[DS] ==> [DsStatus]: " + describe(*answer->data));
    co_return std::move(*answer->data);
}

// Reports this instance to the DS as a signed token. The agent value is serialised once, and
// exactly that text is signed.
awaitable<DsResult<void>> DsClient::ds_reg_ping(const commons::DsSettings& settings,
                                                std::optional<std::string> consent_token) {
    log::Span span(flavor_.target, "ds_reg_ping");
    const commons::AgentValue value = commons::to_agent_value(commons::utils::get_agent_info(),
                                                              std::move(consent_token), netbios_host_name(),
                                                              utc_now_text());
    const std::string user_agent = agent_name();
    const std::string payload = json::to_string(value);
    const std::filesystem::path folder = settings.user_folder;
    const std::string issuer = security::get_vrk_machine_id();
    // The captures are references to locals in the coroutine frame, which stay alive because the
    // coroutine is suspended until the job is done.
    auto sign = [&] { return create_jws_from_json(issuer, "", payload, folder); };
    auto jws = co_await core::on_blocking_pool(std::move(sign));
    if (!jws) co_return DsClientError(jws.error());
    DsRequest request;
    request.post = true;
    request.url = settings.api_url + "/agents/ping";
    request.header_lines.push_back(std::string(flavor_.user_agent_line) + user_agent);
    request.header_lines.emplace_back(kContentType);
    request.body = json::to_string(DsJwsResponse{std::move(*jws)});
    auto body = co_await send(std::move(request));
    if (!body) co_return body.error();
    auto answer = read_ds_jws_response(*body);
    if (!answer) co_return json_failure(std::move(answer.error()));
    if (answer->jws) {
        // The received token is a credential of the DS: never logged.
        log::event(flavor_.target, log::Level::Debug,
                   flavor_.ping_logs_received_token ? "[DS] ==> [DSCentralRegistryPing] - <hidden>"
                                                    : "[DS] ==> [DSCentralRegistryPing]");
        co_return DsResult<void>{};
    }
    // Whether a missing token is an error or just a warning is the flavour's choice: the HTTP
    // transport fails the ping, the curl transport reports success.
    log::event(flavor_.target, log::Level::Warn, flavor_.ping_without_jws_warning);
    if (flavor_.ping_without_jws_fails) co_return DsClientError(VRKError::DsCommunicationError);
    co_return DsResult<void>{};
}

// Sends the stored sync record, signed, and resets it only after the DS has answered with a token.
// Every failure before that leaves the record alone, so its content can go out with a later sync.
// The failure kind lets the caller tell the cases apart: record_unusable means nothing was sent,
// refused means the DS answered without a token.
awaitable<DsResult<std::string>> DsClient::ds_sync_all(const commons::DsSettings& settings) {
    log::Span span(flavor_.target, "ds_sync_all");
    const std::filesystem::path folder = settings.user_folder;
    const std::string target(flavor_.target);
    // The local steps, before anything goes out: certificate, stored record, signature.
    struct Prepared {
        SyncRequest sent;
        std::string jws;
    };
    auto prepare = [&]() -> DsResult<Prepared> {
        auto certificate = security::get_device_x509_cert(folder);
        if (!certificate) {
            log::event(target, log::Level::Warn, "No X509 Certificates found, can't sync to DS");
            return DsClientError(VRKError::CertificateNotFoundError).with_kind(DsFailureKind::record_unusable);
        }
        auto stored = read_ds_sync_request_to_object(folder);
        if (!stored) return DsClientError(std::move(stored.error())).with_kind(DsFailureKind::record_unusable);
        // The current device certificate replaces whatever the record held. This has to happen
        // before to_json below, or the signed token would carry the old one.
        stored->certificate = std::move(*certificate);
        auto jws = create_jws_from_json(security::get_vrk_machine_id(), "", to_json(*stored), folder);
        if (!jws) return DsClientError(jws.error()).with_kind(DsFailureKind::record_unusable);
        return Prepared{std::move(*stored), std::move(*jws)};
    };
    auto prepared = co_await core::on_blocking_pool(std::move(prepare));
    if (!prepared) co_return prepared.error();

    DsRequest request;
    request.post = true;
    request.url = settings.api_url + "/device/synchronise/all";
    request.header_lines.push_back(std::string(flavor_.user_agent_line) + agent_name());
    request.header_lines.emplace_back(kContentType);
    request.body = json::to_string(DsJwsResponse{prepared->jws});
    auto body = co_await send(std::move(request));
    if (!body) co_return body.error();
    auto answer = read_ds_jws_response(*body);
    if (!answer) co_return json_failure(std::move(answer.error()));
    if (!answer->jws) {
        // A readable answer without a token: the DS does not take this device.
        log::event(flavor_.target, log::Level::Debug, "...could not sync to Distribution Service");
        co_return DsClientError(VRKError::DsCommunicationError).with_kind(DsFailureKind::refused);
    }
    log::event(flavor_.target, log::Level::Debug, "[DS] ==> [Sync]: successful");
    const SyncRequest& sent = prepared->sent;
    // Gets the record as it was sent, not a fresh reading, since the file may have changed while
    // the request was under way.
    auto reset_job = [&] { return reset_ds_sync_request(folder, sent); };
    auto reset = co_await core::on_blocking_pool(std::move(reset_job));
    if (reset) {
        log::event(flavor_.target, log::Level::Debug, "Transactions have been sent and locally updated");
    } else {
        // A failed reset is only logged: the DS has already accepted the data, so the call still
        // returns its token.
        log::event(flavor_.target, log::Level::Error, "Could not reset transactions");
    }
    co_return std::move(*answer->jws);
}

// Sends a signed context check and adds the CORS entries of the answer to the process's set. An
// answer without a token gives a warning and still counts as success, while a token that fails
// verification is an error.
awaitable<DsResult<void>> DsClient::ds_sync_cors(const commons::DsSettings& settings) {
    log::Span span(flavor_.target, "ds_sync_cors");
    const std::filesystem::path folder = settings.user_folder;
    const std::string payload = json::to_string(ContextConfigCheckRequest{"MD5", std::string(kVrkVersion)});
    const std::string issuer = security::get_vrk_machine_id();
    auto sign = [&] { return create_jws_from_json(issuer, "", payload, folder); };
    auto jws = co_await core::on_blocking_pool(std::move(sign));
    if (!jws) co_return DsClientError(jws.error());
    DsRequest request;
    request.post = true;
    request.url = settings.api_url + "/device/context-config/check";
    request.header_lines.push_back(std::string(flavor_.user_agent_line) + agent_name());
    request.header_lines.emplace_back(kContentType);
    request.body = json::to_string(DsJwsResponse{std::move(*jws)});
    auto body = co_await send(std::move(request));
    if (!body) co_return body.error();
    auto answer = read_ds_jws_response(*body);
    if (!answer) co_return json_failure(std::move(answer.error()));
    if (!answer->jws) {
        log::event(flavor_.target, log::Level::Warn, "...could not retrieve CORS from Distribution Service");
        co_return DsResult<void>{};
    }
    const std::string token = std::move(*answer->jws);
    // Nothing from the token is used before this check has succeeded. It runs on the pool, like
    // the signing.
    auto verify = [&] { return validate_and_parse_jws<ContextConfigResponse>(folder, token); };
    auto verified = co_await core::on_blocking_pool(std::move(verify));
    if (!verified) co_return DsClientError(verified.error());
    log::event(flavor_.target, log::Level::Debug, "[DS] ==> [ContextConfigResponse]: " + describe(*verified));
    // A verified answer without a config changes nothing and still succeeds.
    if (verified->config && commons::utils::append_to_cors_set(verified->config->cors))
        log::event(flavor_.target, log::Level::Debug, "CORS verified");
    co_return DsResult<void>{};
}

namespace {

// The log service hangs below the root address rather than the API address: a root R and version
// "v1" give "R/logs/v1".
std::string logs_base(const commons::DsSettings& settings) {
    return settings.root_url + "/logs/" + settings.api_version;
}

// Reads the archive to upload whole. Blocks.
DsResult<std::string> read_archive(const std::filesystem::path& archive) {
    std::ifstream in(archive, std::ios::binary);
    // An archive that cannot be opened is an error, while an empty one reads as an empty string
    // and is uploaded as such.
    if (!in) return DsClientError("cannot open " + archive.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return DsClientError("cannot read " + archive.string());
    return bytes;
}

}  // namespace

awaitable<DsResult<void>> DsClient::ds_push_logs(const commons::DsSettings& settings, std::filesystem::path archive) {
    log::Span span(flavor_.target, "ds_push_logs", log::Level::Info, {{"file", archive.string()}});
    DsRequest request;
    request.put = true;
    request.url = logs_base(settings) + "/devices/" + security::get_vrk_machine_id() + "/upload";
    // The log service may be on another host than the API, so the proxy is looked up for this
    // address. Only HttpDsClient reads the field.
    request.proxy_lookup = request.url;
    if (flavor_.upload_sends_user_agent)
        log::event(flavor_.target, log::Level::Debug, "DS logs will be pushed using URI: " + request.url);

    auto reading = [&archive] { return read_archive(archive); };
    auto bytes = co_await core::on_blocking_pool(std::move(reading));
    if (!bytes) co_return bytes.error();
    // The archive travels as base64 inside a JSON object, so the body is about a third larger than
    // the file (3 bytes become 4 characters) and is held in memory whole.
    request.body = json::to_string(DsLogsUpload{base64::encode(*bytes)});
    bytes->clear();
    if (flavor_.upload_sends_user_agent)
        request.header_lines.push_back(std::string(flavor_.user_agent_line) + agent_name());
    request.header_lines.emplace_back(kContentType);
    // Copied because the request is moved into exchange below, while the log line after the answer
    // still needs the address.
    const std::string url = request.url;

    auto exchanging = exchange(std::move(request));
    auto answer = co_await std::move(exchanging);
    if (!answer) {
        if (flavor_.upload_sends_user_agent)
            log::event(flavor_.target, log::Level::Warn, "REQ::DS Log Service push failed: " + answer.error().text());
        co_return answer.error();
    }
    const std::string shown = flavor_.upload_sends_user_agent
                                  ? "Response { url: \"" + url + "\", status: " + std::to_string(answer->status) +
                                        ", headers: {" + answer->headers + "} }"
                                  : answer->body;
    // Logged before the status is judged, so a rejected upload leaves its answer in the log too.
    log::event(flavor_.target, log::Level::Debug, std::string(flavor_.upload_answer_line) + shown);
    // The upload counts only when the log service took it.
    if (answer->status < 200 || answer->status > 299) co_return DsClientError(VRKError::DsCommunicationError);
    co_return DsResult<void>{};
}

// Probes the log service. A failed transfer or unreadable answer is an error, not false; false is
// possible only with the flavour that wants an uptime, when that field is empty.
awaitable<DsResult<bool>> DsClient::ds_logs_check_alive(const commons::DsSettings& settings) {
    log::Span span(flavor_.target, "ds_logs_check_alive");
    DsRequest request;
    request.url = logs_base(settings) + "/system/status";
    request.proxy_lookup = request.url;
    auto body = co_await send(std::move(request));
    if (!body) co_return body.error();
    auto status = read_ds_logs_status(*body);
    if (!status) co_return json_failure(std::move(status.error()));
    log::event(flavor_.target, log::Level::Info, "ds_logs_check_alive::" + describe(*status));
    co_return flavor_.alive_needs_uptime ? !status->uptime.empty() : true;
}

// ---- the two transports -----------------------------------------------------------

namespace {

// Behaviour of the HttpDsClient transport: strict about a ping without a token, content with any
// readable status from the log service, and logging status and headers of an upload's answer
// instead of its body.
const DsClient::Flavor kHttpFlavor{
    .target = kDsClientHttpTarget,
    .apikey_line = "apikey: ",
    .empty_apikey_line = "apikey;",  // libcurl's form of a header with an empty value
    .user_agent_line = "User-Agent: ",
    .authorization_line = "Authorization: ",
    .content_type_on_token_get = false,
    .token_without_data = VRKError::VRKGenericError,
    .ping_without_jws_fails = true,
    .ping_without_jws_warning = "...could not Ping to Distribution Service Central Registry",
    .ping_logs_received_token = false,
    .upload_sends_user_agent = true,
    .upload_answer_line = "REQ::DS Log Service response :: push logs :: ",
    .alive_needs_uptime = false,
};

// Behaviour of the CurlDsClient transport: a ping without a token only warns, the log service must
// report an uptime to count as alive, and an upload goes out without the agent's User-Agent line.
const DsClient::Flavor kCurlFlavor{
    .target = kDsClientCurlTarget,
    .apikey_line = "apikey: ",
    .empty_apikey_line = "apikey: ",  // a line without content: libcurl leaves it out
    .user_agent_line = "user-agent: ",
    .authorization_line = "authorization: ",
    .content_type_on_token_get = true,
    .token_without_data = VRKError::DsCommunicationError,
    .ping_without_jws_fails = false,
    .ping_without_jws_warning = "...could not check version of Distribution Service",
    .ping_logs_received_token = true,
    .upload_sends_user_agent = false,
    .upload_answer_line = "DS Log Service response :: push logs :: ",
    .alive_needs_uptime = true,
};

}  // namespace

HttpDsClient::HttpDsClient(commons::DsSettings settings) : DsClient(std::move(settings), kHttpFlavor) {}

awaitable<DsResult<DsAnswer>> HttpDsClient::exchange(DsRequest request) {
    // A route and a handle per call.
    std::string lookup = request.proxy_lookup.empty() ? settings_.api_url : request.proxy_lookup;
    // Requests without a lookup address of their own use the API address. A failed lookup ends the
    // call before a handle is made.
    auto route = co_await get_proxy_client(std::move(lookup), settings_);
    if (!route) co_return route.error();
    const CurlHandle handle = new_curl_handle();
    if (!handle) co_return DsClientError(std::string("cannot create a libcurl handle"));
    // handle and route are locals of this coroutine, so the pointers lent out here stay valid
    // until the transfer is over. As each call has its own pair, calls on one client can overlap.
    auto result = co_await perform_on_pool(handle.get(), std::move(request), &*route);
    co_return result;
}

// ---- proxy routes -----------------------------------------------------------------

awaitable<ProxyCheck> validate_client(const ProxyRoute& route, const std::string& api_url) {
    log::Span span(kDsClientTarget, "validate_client");
    const CurlHandle handle = new_curl_handle();
    if (!handle) co_return ProxyCheck::no_answer;
    DsRequest request;
    request.url = api_url + "/system/status";
    TransferCodes codes;
    auto sent = co_await perform_on_pool(handle.get(), std::move(request), &route, &codes);
    if (codes.connect == 407 || codes.response == 407) co_return ProxyCheck::refused;
    if (!sent) co_return ProxyCheck::no_answer;
    co_return ProxyCheck::accepted;
}

CurlDsClient::CurlDsClient(commons::DsSettings settings)
    : DsClient(std::move(settings), kCurlFlavor), handle_(new_curl_handle().release()) {}

CurlDsClient::~CurlDsClient() { CurlHandleRelease()(static_cast<CURL*>(handle_)); }

awaitable<DsResult<DsAnswer>> CurlDsClient::exchange(DsRequest request) {
    if (handle_ == nullptr) co_return DsClientError(std::string("cannot create a libcurl handle"));
    auto result = co_await perform_on_pool(static_cast<CURL*>(handle_), std::move(request));
    co_return result;
}

std::unique_ptr<DsClient> resolve_client(commons::DsSettings settings) {
    log::Span span(kDsClientTarget, "resolve_client");
    init_curl_once();
    if (settings.use_curl) {
        log::event(kDsClientTarget, log::Level::Debug, "DS-Client: --- CURL (dyn mod) Client ---");
        return std::make_unique<CurlDsClient>(std::move(settings));
    }
    log::event(kDsClientTarget, log::Level::Debug, "DS-Client: --- HTTP Client ---");
    return std::make_unique<HttpDsClient>(std::move(settings));
}

}  // namespace vrk::ds
