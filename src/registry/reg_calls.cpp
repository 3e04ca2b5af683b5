// g++ 12 reports the coroutine frames of this file as freed by a mismatched
// delete: Asio allocates them with aligned_alloc and frees them with free, a
// pairing the warning does not follow through its inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "registry/reg_calls.hpp"

#include "commons/defaults/defaults.hpp"
#include "core/json_reader.hpp"

namespace vrk::registry {

namespace asio = boost::asio;

InstanceCalls instance_calls(bool https, const std::filesystem::path& user_folder) {
    return InstanceCalls{https, http::PeerTrust{user_folder / "vrk.cer", defaults::operator_dns_name()},
                         kInstanceCallTimeLimit};
}

std::string instance_url(const InstanceCalls& calls, const commons::AgentValue& agent, std::string_view path) {
    return std::string(calls.https ? "https://" : "http://") + agent.api_ip + ":" + agent.api_port + std::string(path);
}

std::string encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        }
    }
    return out;
}

asio::awaitable<Result<http::GetAnswer, std::string>> call_instance(const InstanceCalls& calls,
                                                                   const commons::AgentValue& agent,
                                                                   std::string_view path, bool read_body) {
    http::GetCall call;
    call.url = instance_url(calls, agent, path);
    call.headers.add("X-CSRF-Token", defaults::client_marker());
    call.headers.add("content-type", "application/json");
    call.headers.add("Authorization", "Bearer " + defaults::registry_token());
    call.time_limit = calls.time_limit;
    call.read_body = read_body;
    auto get = http::async_get(std::move(call), calls.trust);
    auto answer = co_await std::move(get);
    co_return answer;
}

asio::awaitable<Result<void>> call_api(commons::AgentValue agent, const InstanceCalls& calls) {
    const std::string path = "/ru/" + encode_path_segment(agent.username);
    auto call = call_instance(calls, agent, path, true);
    const auto answer = co_await std::move(call);
    if (!answer || !answer->body) co_return VRKError::ConsentError;
    const auto read = json::read_record<BoolApiResponse>(*answer->body);
    if (!read || read.value().data != true) co_return VRKError::ConsentError;
    co_return Result<void>{};
}

}  // namespace vrk::registry
