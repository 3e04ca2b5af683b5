/*
 * Sends one HTTP request with libcurl and returns its status, headers and body, if wanted from a
 * given source address or device, or as another user. The work is done in http_request_from, which
 * the other functions reach directly or through a child process. To act as another user,
 * http_request_as_from forks, drops to that user in the child and sends the answer back through a
 * pipe as length-prefixed fields, which the parent must take in the order they were put. Failures
 * reach the caller as std::runtime_error on both ways.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

namespace vrk::test {

HttpAnswer http_request_from(const std::string& source, const std::string& method, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body, bool with_body) {
    // The static runs libcurl's global set-up once per process, before the first handle is made.
    static const bool initialised = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)initialised;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    HttpAnswer answer;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    // Without these, libcurl adds headers of its own to POST requests.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);

    // The plus sign makes the lambda a plain function pointer, which the variadic curl_easy_setopt
    // needs. Returning fewer bytes than were given would make libcurl abort the transfer.
    auto on_body = +[](char* data, size_t size, size_t count, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    };
    // libcurl hands over one whole line at a time, the status line and the closing blank line
    // included; these two are left out. "Content-Type: text/plain" is split at its first colon, so
    // a value may hold colons.
    auto on_header = +[](char* data, size_t size, size_t count, void* out) -> size_t {
        std::string line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const auto colon = line.find(':');
        if (colon != std::string::npos && line.rfind("HTTP/", 0) != 0) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            static_cast<http::Headers*>(out)->add(line.substr(0, colon), value);
        }
        return size * count;
    };

    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    // `with_body` sends an empty body as a body of length 0 rather than none. libcurl does not
    // copy the bytes, so `body` must live until the transfer ends; the explicit size lets it hold
    // zero bytes.
    if (with_body || !body.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
    // A device ("if!eth0") goes to libcurl as it stands; the port callback
    // below would keep libcurl from binding it.
    const bool device = source.rfind("if!", 0) == 0;
    const std::string interface = device ? source : "host!" + source;
    if (device) curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, interface.c_str());
    if (!source.empty() && !device) {
        curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, interface.c_str());
        // The port is chosen when connecting, by the whole four-tuple, not
        // when the source address is bound: a bound port must be free at
        // every address, and a busy machine's connections in TIME_WAIT can
        // leave none.
        auto port_at_connect = +[](void*, curl_socket_t fd, curlsocktype) -> int {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
            return CURL_SOCKOPT_OK;
        };
        curl_easy_setopt(curl.get(), CURLOPT_SOCKOPTFUNCTION, port_at_connect);
    }
    // An HTTP error status such as 404 is an answer and does not throw; a failed connection or the
    // 60-second limit does.
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

HttpAnswer http_request(const std::string& method, const std::string& url,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                        bool with_body) {
    return http_request_from({}, method, url, headers, body, with_body);
}

namespace {

// The answer through a pipe: status, then each header and the body as a length and its bytes.
void put(std::string& out, const std::string& text) {
    // "200" becomes "3:200" and an empty text "0:". As the length comes first, the text may hold
    // any byte, colons included.
    out += std::to_string(text.size()) + ":" + text;
}
// Reads the field at `at` and moves `at` past it: for "3:200" from 0 it returns "200" and leaves
// 5.
std::string take(const std::string& in, std::size_t& at) {
    const auto colon = in.find(':', at);
    if (colon == std::string::npos) throw std::runtime_error("truncated answer from the child");
    const auto size = std::stoul(in.substr(at, colon - at));
    if (colon + 1 + size > in.size()) throw std::runtime_error("truncated answer from the child");
    at = colon + 1 + size;
    return in.substr(colon + 1, size);
}

}  // namespace

HttpAnswer http_request_as(uid_t uid, const std::string& method, const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& body, bool with_body) {
    return http_request_as_from(uid, {}, method, url, headers, body, with_body);
}

HttpAnswer http_request_as_from(uid_t uid, const std::string& source, const std::string& method,
                                const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body, bool with_body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        ::close(fds[0]);
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // The uid serves as the group id as well, and a caller without the right to switch ends
        // with exit code 3.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        std::string out;
        try {
            const HttpAnswer answer = http_request_from(source, method, url, headers, body, with_body);
            put(out, std::to_string(answer.status));
            put(out, std::to_string(answer.headers.items.size()));
            for (const auto& header : answer.headers.items) {
                put(out, header.name);
                put(out, header.value);
            }
            put(out, answer.body);
        } catch (const std::exception& e) {
            // "error" stands where the status would, and a status is all digits, so the parent can
            // tell the two apart.
            put(out, "error");
            put(out, e.what());
        }
        for (std::size_t at = 0; at < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) ::_exit(4);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The pipe is read to its end before waitpid: a child with an answer larger than the pipe's
    // buffer blocks in write until it is read, and waiting first would hang both.
    std::string in;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) in.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Covers a child ended by a signal as well as exit codes 3 and 4; a request that failed in
    // libcurl exits with 0 and is thrown below.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the request as uid " + std::to_string(uid) + " failed to run");
    std::size_t at = 0;
    const std::string first = take(in, at);
    if (first == "error") throw std::runtime_error(take(in, at));
    HttpAnswer answer;
    answer.status = std::stol(first);
    const auto count = std::stoul(take(in, at));
    for (std::size_t i = 0; i < count; ++i) {
        // The name is taken in a statement of its own because the order in which arguments are
        // evaluated is not fixed, and name and value could change places.
        auto name = take(in, at);
        answer.headers.add(std::move(name), take(in, at));
    }
    answer.body = take(in, at);
    return answer;
}

}  // namespace vrk::test
