/*
 * Turns a host and port into socket addresses ready to connect to. A literal address is converted
 * on the spot, while a name goes to the system resolver, raced against a timer when there is a
 * deadline. Both ways end in the same generic storage form, with the port already inside each
 * address.
 */
#include "http/call_addresses.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vrk::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so each await below yields
// a value to inspect.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

sockaddr_storage storage_of(const tcp::endpoint& endpoint) {
    sockaddr_storage out{};
    std::memcpy(&out, endpoint.data(), std::min<std::size_t>(endpoint.size(), sizeof out));
    return out;
}

}  // namespace

asio::awaitable<Result<std::vector<sockaddr_storage>, std::string>> call_addresses(
    std::string host, std::uint16_t port, std::optional<std::chrono::steady_clock::time_point> deadline) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<sockaddr_storage>{storage_of(tcp::endpoint(address, port))};

    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    const std::string service = std::to_string(port);
    std::tuple<boost::system::error_code, tcp::resolver::results_type> answer;
    if (deadline) {
        asio::steady_timer timer(executor, *deadline);
        using namespace asio::experimental::awaitable_operators;
        // The first operation to finish wins, even with an error, because neither throws: a failed
        // lookup is reported as such instead of leaving the timer to decide. Index 1 is the timer.
        auto race = resolver.async_resolve(host, service, kTuple) || timer.async_wait(kTuple);
        auto first = co_await std::move(race);
        if (first.index() == 1) co_return std::string("cannot resolve: time limit reached");
        answer = std::get<0>(std::move(first));
    } else {
        answer = co_await resolver.async_resolve(host, service, kTuple);
    }
    const auto& [error, endpoints] = answer;
    if (error) co_return "cannot resolve: " + error.message();
    std::vector<sockaddr_storage> out;
    for (const auto& entry : endpoints) out.push_back(storage_of(entry.endpoint()));
    co_return out;
}

}  // namespace vrk::http
