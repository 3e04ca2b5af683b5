/*
 * Loads libcurl at run time and hands out easy handles that share one set of options. The first
 * call to curl_library() runs the load through a function-local static in opened_curl(), and later
 * calls reuse that outcome, success or failure. new_curl_handle() and CurlHandleRelease both go
 * through the resulting function table. A caller makes a handle, applies set_transfer_defaults(),
 * then adds its own options and performs.
 */
#include "ds/curl_transfer.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "commons/defaults/defaults.hpp"
#include "core/log.hpp"
#include "ds/ds_targets.hpp"

namespace vrk::ds {

namespace {

// F is deduced from the slot, so the cast takes the function type declared in CurlLibrary; nothing
// checks it against the real symbol, and a wrong signature would show only at the call. `missing`
// keeps the first absent name, so later misses do not overwrite the one reported.
template <class F>
bool resolve(void* library, const char* name, F& slot, std::string& missing) {
    slot = reinterpret_cast<F>(::dlsym(library, name));
    if (slot == nullptr && missing.empty()) missing = name;
    return slot != nullptr;
}

// Opens libcurl and resolves its calls; the reason when it cannot.
std::optional<CurlLibrary> open_curl(std::string& reason) {
    // The bare name: searched like the program's own libraries, never a path.
    void* library = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror() may answer null, which must not reach a std::string, hence the fallback text.
        const char* error = ::dlerror();
        reason = error != nullptr ? error : "cannot be opened";
        return std::nullopt;
    }
    CurlLibrary curl{};
    std::string missing;
    resolve(library, "curl_global_init", curl.global_init, missing);
    resolve(library, "curl_easy_init", curl.easy_init, missing);
    resolve(library, "curl_easy_cleanup", curl.easy_cleanup, missing);
    resolve(library, "curl_easy_setopt", curl.easy_setopt, missing);
    resolve(library, "curl_easy_perform", curl.easy_perform, missing);
    resolve(library, "curl_easy_getinfo", curl.easy_getinfo, missing);
    resolve(library, "curl_easy_strerror", curl.easy_strerror, missing);
    resolve(library, "curl_slist_append", curl.slist_append, missing);
    resolve(library, "curl_slist_free_all", curl.slist_free_all, missing);
    resolve(library, "curl_version_info", curl.version_info, missing);
    if (!missing.empty()) {
        // Not closed: a library's constructors may have run; it stays, unused.
        reason = "it has no " + missing;
        return std::nullopt;
    }
    curl.global_init(CURL_GLOBAL_ALL);
    return curl;
}

const std::optional<CurlLibrary>& opened_curl() {
    // A failed load is kept as well: no later call tries again, so a libcurl installed afterwards
    // is seen only after a restart.
    static const std::optional<CurlLibrary> opened = [] {
        std::string reason;
        auto curl = open_curl(reason);
        if (!curl) {
            std::string message = "Could not load ";
            message.append(kCurlLibraryName).append(": ").append(reason);
            log::event(kDsClientTarget, log::Level::Error, message);
        }
        return curl;
    }();
    return opened;
}

}  // namespace

const CurlLibrary* curl_library() {
    const auto& opened = opened_curl();
    return opened ? &*opened : nullptr;
}

void CurlHandleRelease::operator()(CURL* handle) const {
    // A handle exists only when the library was opened.
    if (handle != nullptr) curl_library()->easy_cleanup(handle);
}

CurlHandle new_curl_handle() {
    const CurlLibrary* curl = curl_library();
    if (curl == nullptr) return CurlHandle();
    return CurlHandle(curl->easy_init());
}

CURLcode set_transfer_defaults(const CurlLibrary& curl, CURL* handle, char* error_buffer) {
    // In seconds. With 30, connecting may take 30 s, a stall 30 s and the whole transfer 300 s.
    const long limit = static_cast<long>(defaults::ds_timeout_seconds());
    CURLcode code = CURLE_OK;
    // `value` goes through a variadic call, so its type must be exactly what the option reads:
    // numbers are written 1L, not 1, since libcurl fetches a long. Once an option is refused,
    // `code` stays set and the later ones are skipped.
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl.easy_setopt(handle, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl reads its own CA settings, not OpenSSL's variables.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') set(CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') set(CURLOPT_CAPATH, dir);
    set(CURLOPT_CONNECTTIMEOUT, limit);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, limit);
    set(CURLOPT_TIMEOUT, limit * 10);
    return code;
}

}  // namespace vrk::ds
