// The libcurl settings every Distribution Service transfer shares, set in one
// place so the API calls and the bundle download cannot drift apart.
#pragma once

#include <curl/curl.h>

namespace vrk::ds {

// Sets on `handle`: `error_buffer` (CURL_ERROR_SIZE bytes) for libcurl's
// detail, no signals, https only, no redirects, the peer's certificate and host
// name checked (against the system store, or the files that SSL_CERT_FILE and
// SSL_CERT_DIR name, as OpenSSL would read them), and the time limits of
// VRK_DS_TIMEOUT: connect within it, fail after it with no byte moving, the
// whole transfer at most ten times it. The first option libcurl refuses ends
// the setting and is answered.
CURLcode set_transfer_defaults(CURL* handle, char* error_buffer);

}  // namespace vrk::ds
