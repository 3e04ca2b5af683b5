/*
 * Fetches the information record of the configured registry: the URL is built from the
 * configuration, one GET is awaited, and its body goes to the envelope reader. The failures it
 * detects come back as a text in the result.
 */
#include "diagnostic/api.hpp"

#include <chrono>

#include <fmt/format.h>

#include "http/client.hpp"

namespace vrk::diagnostic {

Result<commons::Info, std::string> read_info_answer(std::string_view body) {
    auto answer = json::read_record<InfoAnswer>(body);
    if (!answer) return std::move(answer).error();
    // A well-formed envelope may still lack the record, because the field is optional.
    if (!answer->data) return std::string("the answer holds no data");
    return std::move(*answer->data);
}

boost::asio::awaitable<Result<commons::Info, std::string>> get_api_info(const YamlConfig& config,
                                                                        std::optional<std::uint16_t> port) {
    // Both members are optional in the configuration and are dereferenced below, so neither may be
    // absent past this point.
    if (!config.local_uri_protocol || !config.local_dns) co_return std::string("no scheme or host configured");
    http::GetCall call;
    call.url = fmt::format("{}://{}:{}/info", *config.local_uri_protocol, *config.local_dns,
                           port.value_or(config.local_reg_port));
    call.time_limit = std::chrono::seconds(10);
    auto request = http::async_get(std::move(call), http::PeerTrust{{}, *config.local_dns});
    auto answer = co_await std::move(request);
    if (!answer) co_return std::move(answer).error();
    if (!answer->body) co_return std::string("no whole answer body");
    co_return read_info_answer(*answer->body);
}

}  // namespace vrk::diagnostic
