// The registry information check: GET <scheme>://<local_dns>:<port>/info.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "commons/info.hpp"
#include "core/json_reader.hpp"
#include "core/result.hpp"
#include "diagnostic/cli_params_diagnostics.hpp"

namespace vrk::diagnostic {

// The answer's envelope as the check reads it.
struct InfoAnswer {
    bool success = false;
    std::optional<commons::Info> data;
    std::optional<std::string> signature;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("success", &InfoAnswer::success), field("data", &InfoAnswer::data),
                          field("signature", &InfoAnswer::signature)};
    }
};

// The information record of an answer body, or why it is not one: the body
// must be a readable envelope (unknown keys skipped; duplicate keys, wrong
// types and other enumeration texts refused) that holds data.
Result<commons::Info, std::string> read_info_answer(std::string_view body);

// Sends the request without headers of its own and reads the answer, whatever
// its status: over https the certificate must verify against the system store
// (SSL_CERT_FILE honoured) for `local_dns`; no proxy, no redirect, 10 s for
// the whole call, at most kMaxAnswerBody of body. `port` replaces
// `local_reg_port`. Answers the record, or why there is none.
boost::asio::awaitable<Result<commons::Info, std::string>> get_api_info(const YamlConfig& config,
                                                                        std::optional<std::uint16_t> port);

}  // namespace vrk::diagnostic
