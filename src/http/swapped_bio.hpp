// Inside the HTTP server only: a connection's TLS state reading or writing
// through a BIO of ours for a while. A file answer is sealed into one buffer
// so (file_answer.cpp), and a large body's records are opened from raw
// blocks so (tls_body.cpp).
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vrk::http::detail {

// For a while, one side of a connection's TLS state (what it reads or what
// it writes) goes through a BIO of ours (`method`, with `data`) instead of the
// stream's own, which it gets back unchanged when this ends; the record
// buffers are kept across the records meanwhile. The stream must have no
// operation running.
class SwappedBio {
public:
    enum class Side { input, output };

    SwappedBio(SSL* ssl, Side side, BIO_METHOD* method, void* data) : ssl_(ssl), side_(side) {
        BIO* ours = method != nullptr ? ::BIO_new(method) : nullptr;
        if (ours == nullptr) return;
        ::BIO_set_data(ours, data);
        own_ = side == Side::input ? ::SSL_get_rbio(ssl) : ::SSL_get_wbio(ssl);
        ::BIO_up_ref(own_);  // setting ours drops the SSL's reference
        set(ours);
        releasing_ = (::SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0;
        ::SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        ::ERR_clear_error();
    }
    ~SwappedBio() {
        if (own_ == nullptr) return;
        ::ERR_clear_error();
        if (releasing_) ::SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
        set(own_);  // frees ours, takes our reference
    }
    SwappedBio(const SwappedBio&) = delete;
    SwappedBio& operator=(const SwappedBio&) = delete;

    bool ok() const { return own_ != nullptr; }

private:
    void set(BIO* bio) {
        if (side_ == Side::input) {
            ::SSL_set0_rbio(ssl_, bio);
        } else {
            ::SSL_set0_wbio(ssl_, bio);
        }
    }

    SSL* ssl_;
    Side side_;
    BIO* own_ = nullptr;
    bool releasing_ = false;
};

}  // namespace vrk::http::detail
