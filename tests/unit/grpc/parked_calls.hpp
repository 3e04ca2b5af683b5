// Many calls held by a GrpcTestServer at once, from two worker threads each
// running its own event loop: with two threads, all calls parked together
// prove that no call blocks its worker.
//
//     GrpcTestServer server([](const std::string&, const std::string&) { return reply_bytes(""); });
//     ParkedCalls parked(server);
//     std::atomic<int> finished{0}, wrong_thread{0};
//     auto one_call = [&](int worker) -> asio::awaitable<void> {
//         co_await ...;  // the call under test
//         if (std::this_thread::get_id() != parked.worker_id(worker)) ++wrong_thread;
//         ++finished;
//     };
//     parked.run(20, one_call, finished);
//     parked.expect_own_connections(20, "each call opened its own connection");
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "grpc/grpc_test_server.hpp"

namespace vrk::modules::mod_grpc::testing {

class ParkedCalls {
public:
    explicit ParkedCalls(GrpcTestServer& server) : server_(server) {
        for (int i = 0; i < 2; ++i) {
            guards_[i].emplace(workers_[i].get_executor());
            threads_[i] = std::thread([this, i] { workers_[i].run(); });
        }
    }
    ~ParkedCalls() { end(false); }
    ParkedCalls(const ParkedCalls&) = delete;
    ParkedCalls& operator=(const ParkedCalls&) = delete;

    // The thread of worker 0 or 1.
    std::thread::id worker_id(int worker) const { return threads_[worker].get_id(); }

    // Has the server hold calls, starts `calls` calls `one_call(worker)`
    // alternately on the two workers, expects them all parked at once with
    // none finished, releases them and waits up to 30 s for `finished` to
    // reach `calls`; then ends both workers.
    template <class OneCall>
    void run(int calls, const OneCall& one_call, const std::atomic<int>& finished) {
        server_.hold();
        for (int i = 0; i < calls; ++i) {
            boost::asio::co_spawn(workers_[i % 2], one_call(i % 2), boost::asio::detached);
        }
        const bool all_parked = server_.wait_parked(static_cast<std::size_t>(calls), std::chrono::seconds(30));
        EXPECT_TRUE(all_parked) << server_.calls() << " calls arrived";
        EXPECT_EQ(finished.load(), 0);
        server_.release();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (finished.load() < calls && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        end(finished.load() < calls);
    }

    // Expects `calls` calls to have come, each over a connection of its own.
    void expect_own_connections(std::size_t calls, const char* what) const {
        const std::vector<std::string> peers = server_.peers();
        EXPECT_EQ(peers.size(), calls);
        EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()).size(), calls) << what;
    }

private:
    // Lets the event loops run out, or stops them (calls left unfinished), and joins the threads.
    void end(bool stop) {
        for (int i = 0; i < 2; ++i) {
            guards_[i].reset();
            if (stop) workers_[i].stop();
        }
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    GrpcTestServer& server_;
    boost::asio::io_context workers_[2];
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_[2];
    std::thread threads_[2];
};

}  // namespace vrk::modules::mod_grpc::testing
