// The success envelope of every answer that carries data, and its signature:
// RSASSA-PKCS1-v1_5 / SHA-256 with the device key over exactly the compact JSON
// text of the data member.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "commons/exceptions/vrk_error.hpp"
#include "core/json_writer.hpp"
#include "http/message.hpp"

namespace vrk::gen_api {

template <class T>
struct VRKResponse {
    bool success = true;
    std::optional<T> data;
    std::optional<std::string> signature;
};

template <class T>
void write_json(json::Writer& w, const VRKResponse<T>& r) {
    w.object([&] {
        w.member("success", r.success);
        w.member("data", r.data);
        w.member("signature", r.signature);
    });
}

// Signs `json_text` with the key text; EncryptionError when the key text does
// not decode into a private key or signing fails.
Result<std::string> create_response_signature(std::string json_text, std::string_view key_text);

namespace detail {
// The signing steps of the envelope for already rendered data (absent: no
// data): when the response checksum is on, takes the cached device key, or
// reads "device.priv" from the user folder (nullptr: the folder of the
// settings store) and caches it, then signs. Never fails.
std::optional<std::string> envelope_signature(const std::filesystem::path* user_folder,
                                              const std::string* data_json);

// The 200 JSON answer of an envelope with data, its body written around the
// data's JSON text as it was signed.
http::Response envelope_answer(const std::string& data_json, const std::optional<std::string>& signature);
}  // namespace detail

namespace detail {
// The envelope of `data`, signed as `envelope_signature` signs for `user_folder`.
template <class T>
VRKResponse<T> signed_envelope(const std::filesystem::path* user_folder, std::optional<T> data) {
    VRKResponse<T> r;
    if (data) {
        const std::string text = json::to_string(*data);
        r.signature = envelope_signature(user_folder, &text);
    } else {
        r.signature = envelope_signature(user_folder, nullptr);
    }
    r.data = std::move(data);
    return r;
}
}  // namespace detail

// Wraps the data into the envelope and, when the response checksum is on,
// signs it with the device key of `user_folder`. Never fails: any problem
// leaves the signature out.
template <class T>
VRKResponse<T> create_signature_data_response(const std::filesystem::path& user_folder, std::optional<T> data) {
    return detail::signed_envelope(&user_folder, std::move(data));
}

// The same, with the user folder of the settings store.
template <class T>
VRKResponse<T> create_signature_data_response(std::optional<T> data) {
    return detail::signed_envelope<T>(nullptr, std::move(data));
}

// Status 200, content-type "application/json", the compact envelope as body.
template <class T>
http::Response json_response(const VRKResponse<T>& envelope) {
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", "application/json");
    r.body = json::to_string(envelope);
    return r;
}

// The whole answer for a handler's data: the envelope, signed with the device
// key of `user_folder` when the response checksum is on, as a 200 JSON answer.
// The data is rendered once; the signature covers exactly those bytes.
template <class T>
http::Response data_response(const std::filesystem::path& user_folder, T data) {
    const std::string text = json::to_string(data);
    return detail::envelope_answer(text, detail::envelope_signature(&user_folder, &text));
}

}  // namespace vrk::gen_api
