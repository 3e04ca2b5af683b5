/*
 * Calls registered instances over HTTP: call_instance makes one GET, call_all_within spreads many
 * calls over a few concurrent lanes under one time bound, and call_api asks one instance for a
 * consent. The URL is built from the agent's checked address and port, while the socket addresses
 * to call come from the caller.
 */
#include "registry/reg_calls.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/defaults/defaults.hpp"
#include "core/json_reader.hpp"
#include "registry/reg_address.hpp"

namespace vrk::registry {

namespace asio = boost::asio;

// The certificate file given to PeerTrust is the same vrk.cer that start-up loads for the server
// itself.
InstanceCalls instance_calls(bool https, const std::filesystem::path& user_folder) {
    return InstanceCalls{https, http::PeerTrust{user_folder / "vrk.cer", defaults::operator_dns_name()},
                         kInstanceCallTimeLimit};
}

std::optional<std::string> instance_url(const InstanceCalls& calls, const commons::AgentValue& agent,
                                        std::string_view path) {
    return instance_url(calls.https, agent, path);
}

// Works byte by byte, so a slash cannot open a new path segment: "a/b" becomes "a%2Fb", and the
// two UTF-8 bytes C3 A9 become "%C3%A9".
std::string encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Needed for the table lookup below: a negative char shifted right would index before the
        // start of kHex.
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

// calls and agent are references and path is a view, so what they refer to must outlive the await.
asio::awaitable<Result<http::GetAnswer, std::string>> call_instance(
    const InstanceCalls& calls, const commons::AgentValue& agent, std::vector<sockaddr_storage> addresses,
    std::string_view path, bool read_body, std::chrono::milliseconds time_limit, std::size_t body_limit) {
    auto url = instance_url(calls, agent, path);
    if (!url) co_return std::string("not an address");
    if (addresses.empty()) co_return std::string("no address to call");
    http::GetCall call;
    call.url = std::move(*url);
    call.addresses = std::move(addresses);
    call.headers.add("X-CSRF-Token", defaults::client_marker());
    call.headers.add("content-type", "application/json");
    call.headers.add("Authorization", "Bearer " + defaults::registry_token());
    call.time_limit = time_limit;
    call.read_body = read_body;
    call.body_limit = body_limit;
    auto get = http::async_get(std::move(call), calls.trust);
    auto answer = co_await std::move(get);
    co_return answer;
}

namespace {

// What the lanes of one pass share: the next index to call and which were.
struct Pass {
    std::chrono::steady_clock::time_point deadline;
    PassCall call;
    std::vector<bool> called;
    std::size_t next = 0;
};

// One lane: calls the next index until none is left or the bound has passed.
// The lanes of a pass run on one executor's thread, so `next` needs no lock.
asio::awaitable<void> lane(std::shared_ptr<Pass> pass) {
    while (pass->next < pass->called.size()) {
        // Rounded up, so 0.4 ms left still counts as 1 ms and not as zero. The lane does not cut a
        // running call short; the call itself must keep to the time it is given.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(pass->deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) co_return;
        // The index is taken and marked before the await, so no other lane can pick it while this
        // one is suspended.
        const std::size_t index = pass->next++;
        pass->called[index] = true;
        auto one = pass->call(index, left);
        co_await std::move(one);
    }
}

}  // namespace

asio::awaitable<std::vector<bool>> call_all_within(std::size_t count, std::chrono::milliseconds bound, PassCall call) {
    // One deadline is fixed here for the whole pass, and the lanes share ownership of it.
    auto pass = std::make_shared<Pass>(
        Pass{std::chrono::steady_clock::now() + bound, std::move(call), std::vector<bool>(count, false), 0});
    const auto executor = co_await asio::this_coro::executor;
    using Lane = decltype(asio::co_spawn(executor, lane(pass), asio::deferred));
    std::vector<Lane> lanes;
    for (std::size_t i = 0; i < std::min(count, kMaxConcurrentCalls); ++i)
        lanes.push_back(asio::co_spawn(executor, lane(pass), asio::deferred));
    if (!lanes.empty()) {
        auto group = asio::experimental::make_parallel_group(std::move(lanes));
        // Waits for all lanes even if one throws: that lane stops, the others go on, and the first
        // failure found is rethrown once they have ended.
        auto [order, failures] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (const auto& failure : failures)
            if (failure) std::rethrow_exception(failure);
    }
    // True means that the call was started, not that it succeeded; false marks an index the bound
    // left uncalled.
    co_return std::move(pass->called);
}

asio::awaitable<Result<void>> call_api(commons::AgentValue agent, const InstanceCalls& calls,
                                       std::vector<sockaddr_storage> addresses,
                                       std::optional<std::chrono::milliseconds> time_limit) {
    const std::string path = "/ru/" + encode_path_segment(agent.username);
    auto call = call_instance(calls, agent, std::move(addresses), path, true, time_limit.value_or(calls.time_limit));
    const auto answer = co_await std::move(call);
    if (!answer || !answer->body) co_return VRKError::ConsentError;
    const auto read = json::read_record<BoolApiResponse>(*answer->body);
    // Only a record whose data is true passes; false ends as ConsentError, like a failed call, a
    // missing body or an unreadable record.
    if (!read || read.value().data != true) co_return VRKError::ConsentError;
    co_return Result<void>{};
}

}  // namespace vrk::registry
