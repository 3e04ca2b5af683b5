// The sign and authenticate requests of the gRPC token services (LuxTrust,
// JCOP, Airbus) share one wire layout, a message type per package:
//
//   1 reader_id   the path's reader
//   2 pin         the chosen PIN; absent for a PIN pad or when none was given
//   3 algorithm   as the page sent it
//   4 data        as the page sent it (or the digest a raw-data row computed)
//   5 id          the key id, only when the page gave one (LuxTrust's
//                 messages have no field 5: it is never sent there)
//
// Texts go over exactly as they are: nothing is checked, trimmed or
// re-encoded; `osDialog` and `timeout` are never sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

#include "gen_api/requests.hpp"

namespace vrk::modules::frames {

namespace detail {

template <class Message, class Request>
Message build_token_request(std::string_view reader_id, Request request) {
    Message out;
    out.mutable_reader_id()->set_value(std::string(reader_id));
    if (request.pin) out.mutable_pin()->set_value(std::move(*request.pin));
    out.mutable_algorithm()->set_value(std::move(request.algorithm));
    out.mutable_data()->set_value(std::move(request.data));
    if constexpr (requires { out.mutable_id(); }) {
        if (request.id) out.mutable_id()->set_value(std::move(*request.id));
    }
    return out;
}

}  // namespace detail

// `Message` is the service's GSignRequest.
template <class Message>
Message build_token_sign_request(std::string_view reader_id, gen_api::SignRequest request) {
    return detail::build_token_request<Message>(reader_id, std::move(request));
}

// `Message` is the service's GAuthenticateRequest.
template <class Message>
Message build_token_authenticate_request(std::string_view reader_id, gen_api::AuthenticationRequest request) {
    return detail::build_token_request<Message>(reader_id, std::move(request));
}

// Overwrites the PIN a request message carries once the call is over
// (protobuf frees its strings without wiping them).
template <class Message>
void wipe_pin(Message& message) {
    if (!message.has_pin()) return;
    std::string& text = *message.mutable_pin()->mutable_value();
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace vrk::modules::frames
