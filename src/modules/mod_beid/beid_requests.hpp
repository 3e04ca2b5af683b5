// The sign and authenticate request records the Belgian eID card services
// receive, built from a request whose PIN and algorithm the card operation has
// already set (the chosen PIN, or none for a PIN pad; the generation's
// algorithm name). Texts go over exactly as they are: nothing is checked,
// trimmed or re-encoded. `id`, `osDialog` and `timeout` are never sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "gen_api/requests.hpp"

namespace vrk::modules::mod_beid {

// Fields 1 reader id, 2 pin, 3 algorithm, 4 data, 5 txId, 6 language (each
// absent when the request has none). `Message` is the service's GSignRequest.
template <class Message>
Message build_sign_request(std::string_view reader_id, gen_api::SignRequest request) {
    Message out;
    out.mutable_reader_id()->set_value(std::string(reader_id));
    if (request.pin) out.mutable_pin()->set_value(std::move(*request.pin));
    out.mutable_algorithm()->set_value(std::move(request.algorithm));
    out.mutable_data()->set_value(std::move(request.data));
    if (request.tx_id) out.mutable_tx_id()->set_value(std::move(*request.tx_id));
    if (request.language) out.mutable_language()->set_value(std::move(*request.language));
    return out;
}

// Fields 1 reader id, 2 pin (absent when none), 3 algorithm, 4 data.
// `Message` is the service's GAuthenticateRequest.
template <class Message>
Message build_authenticate_request(std::string_view reader_id, gen_api::AuthenticationRequest request) {
    Message out;
    out.mutable_reader_id()->set_value(std::string(reader_id));
    if (request.pin) out.mutable_pin()->set_value(std::move(*request.pin));
    out.mutable_algorithm()->set_value(std::move(request.algorithm));
    out.mutable_data()->set_value(std::move(request.data));
    return out;
}

}  // namespace vrk::modules::mod_beid
