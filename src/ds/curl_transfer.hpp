// libcurl for the Distribution Service transfers, and the settings every
// transfer shares (set in one place so the API calls and the bundle download
// cannot drift apart).
//
// libcurl is opened at run time, the first time something needs it (start-up
// with the libcurl transport chosen, or the first DS transfer), so a vrk-api
// that never talks to a DS maps none of the libraries libcurl brings along
// (GnuTLS, LDAP, Kerberos, SSH, ...). It is opened by its fixed name
// "libcurl.so.4" only, found where the dynamic loader finds the program's own
// libraries, never from a path a page or a setting gives; it stays loaded for
// the life of the process.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace vrk::ds {

inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// The libcurl calls vrk-api makes, resolved in the opened library.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* handle);
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* line);
    void (*slist_free_all)(curl_slist* list);
    curl_version_info_data* (*version_info)(CURLversion age);
};

// libcurl, opened and initialised for the whole process (all features) by the
// first call, also when two threads call together. Null when the library
// cannot be opened or lacks one of the calls: that is logged once, at ERROR,
// and every transfer then fails as one whose handle cannot be made.
const CurlLibrary* curl_library();

struct CurlHandleRelease {
    void operator()(CURL* handle) const;
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleRelease>;

// A new easy handle with libcurl's defaults; empty when libcurl is not
// available or cannot make one.
CurlHandle new_curl_handle();

// Sets on `handle` (made by `curl`): `error_buffer` (CURL_ERROR_SIZE bytes)
// for libcurl's detail, no signals, https only, no redirects, the peer's
// certificate and host name checked (against the system store, or the files
// that SSL_CERT_FILE and SSL_CERT_DIR name, as OpenSSL would read them), and
// the time limits of VRK_DS_TIMEOUT: connect within it, fail after it with no
// byte moving, the whole transfer at most ten times it. The first option
// libcurl refuses ends the setting and is answered.
CURLcode set_transfer_defaults(const CurlLibrary& curl, CURL* handle, char* error_buffer);

}  // namespace vrk::ds
