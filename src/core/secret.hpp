// A holder for secret text (PINs and the like).
//
// The buffer is wiped when the holder is destroyed or assigned over. The
// holder is move-only: every copy of a secret is one more buffer to wipe and
// one more place it can leak from, so a copy has to be made on purpose (from
// view()), never by accident. It has no stream or format support, so it cannot
// end up in a log line or an error text by mistake.
//
// Users link OpenSSL's libcrypto (for OPENSSL_cleanse, which the compiler
// cannot optimise away).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

namespace vrk::core {

class SecretString {
public:
    SecretString() noexcept = default;

    // Copies the text.
    explicit SecretString(std::string_view text) : size_(text.size()) {
        if (size_ != 0) {
            data_ = std::make_unique<char[]>(size_);
            std::char_traits<char>::copy(data_.get(), text.data(), size_);
        }
    }

    explicit SecretString(const char* text) : SecretString(std::string_view(text)) {}

    // Takes the text over and wipes the source string's buffer.
    explicit SecretString(std::string&& text) : SecretString(std::string_view(text)) {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
        text.clear();
    }

    SecretString(SecretString&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::move(other.data_);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    ~SecretString() { wipe(); }

    std::string_view view() const noexcept { return {data_.get(), size_}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // Wipes and empties.
    void clear() noexcept {
        wipe();
        data_.reset();
        size_ = 0;
    }

    friend std::ostream& operator<<(std::ostream&, const SecretString&) = delete;

private:
    void wipe() noexcept {
        if (data_ && size_ != 0) OPENSSL_cleanse(data_.get(), size_);
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

}  // namespace vrk::core
