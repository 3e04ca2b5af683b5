// The load of the bare programs whose figure is a rate under concurrency: the
// product's own card-access path (raw_card_call, what card_call makes each
// operation with: a new connection, one call, the connection dropped; no
// decoding) on as many event loops as vrk-api has workers, each an
// io_context of one thread as vrk-api's are, with
// `concurrency` operations in flight at once spread over the loops. What
// vrk-api adds (HTTPS, JSON, decoding, the answer's signature) is left out,
// and nothing else differs, so the rate is the ceiling of the route it is
// printed beside.
//
//     const bare::Load load = bare::run_on_loops(loops, concurrency, seconds, [&](long) {
//         return bare::card_calls(address, {{path, bytes}});
//     });
//
// An operation answers true when it succeeded; failed ones are counted apart.
// Its argument is a turn number (the worker's index plus the operations it
// has made), for loads that alternate between two sequences.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bare_cpu.hpp"
#include "modules/mod_grpc/card_call.hpp"

namespace bare {

namespace asio = boost::asio;

struct Call {
    std::string_view method;
    std::string bytes;  // the request message, encoded
};

// Card operations one after the other, each as vrk-api makes one: a new
// connection to `address` ("http://127.0.0.1:port"), the call, the connection
// dropped. True when every connection and call succeeded.
inline asio::awaitable<bool> card_calls(const std::string& address, const std::vector<Call>& calls) {
    bool ok = true;
    for (const Call& call : calls) {
        const auto outcome = co_await vrk::modules::mod_grpc::raw_card_call(address, call.method, call.bytes);
        ok = outcome.connected && outcome.call.has_value() && ok;
    }
    co_return ok;
}

struct Load {
    long ok = 0;
    long failed = 0;
    double seconds = 0;  // from the first operation to the end of the last one
};

inline Load run_on_loops(int loops, int concurrency, std::chrono::seconds duration,
                         std::function<asio::awaitable<bool>(long turn)> operation) {
    struct Loop {
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread;
    };
    loops = std::max(loops, 1);
    std::vector<std::unique_ptr<Loop>> running;
    for (int i = 0; i < loops; ++i) running.push_back(std::make_unique<Loop>());

    std::atomic<bool> stop{false};
    std::atomic<long> ok{0}, failed{0};
    std::atomic<int> in_flight{concurrency};
    auto worker = [&](long index) -> asio::awaitable<void> {
        for (long turn = index; !stop.load(std::memory_order_relaxed); ++turn)
            (co_await operation(turn) ? ok : failed)++;
        in_flight--;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(running[i % loops]->context, worker(i), asio::detached);
    for (auto& loop : running) loop->thread = std::thread([&context = loop->context] { context.run(); });
    std::this_thread::sleep_for(duration);
    stop = true;
    while (in_flight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& loop : running) {
        loop->work.reset();
        loop->thread.join();
    }
    return {ok.load(), failed.load(), seconds};
}

// The program's figures: the operations per second, the failed ones (standard
// error) and its CPU (bare_cpu.hpp) as the last line.
inline int print_load(const Load& load, const BareCpu& cpu, const char* what) {
    std::printf("%.1f\n", load.seconds > 0 ? static_cast<double>(load.ok) / load.seconds : 0.0);
    if (load.failed > 0) std::fprintf(stderr, "failed %s: %ld\n", what, load.failed);
    cpu.print(load.ok);
    return 0;
}

}  // namespace bare
