#include "ds/curl_transfer.hpp"

#include <cstdlib>

#include "commons/defaults/defaults.hpp"

namespace vrk::ds {

CURLcode set_transfer_defaults(CURL* handle, char* error_buffer) {
    const long limit = static_cast<long>(defaults::ds_timeout_seconds());
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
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
