// The bare rate of reader listings against the card-access simulator: each
// call opens a new gRPC channel of the product's channel code (same channel
// settings, literal address, same runtime preparation), makes one getReaders
// call, blocks for the reply and drops the channel. No HTTPS, no coroutines,
// no signature: the ceiling GET /v3/readers is measured against.
//
// Usage: bare-readers <ipv4:127.0.0.1:port> <seconds> <concurrency>
// Prints the calls per second, then its CPU (bare_cpu.hpp); calls that failed
// are counted apart.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bare_call.hpp"
#include "bare_cpu.hpp"
#include "modules/mod_grpc/grpc_client.hpp"
#include "modules/mod_grpc/methods/reader.hpp"

namespace mod_grpc = vrk::modules::mod_grpc;
constexpr std::string_view kGetReaders = mod_grpc::methods::reader::G_Reader_Service::getReaders.path;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <ipv4:127.0.0.1:port> <seconds> <concurrency>\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
    const int concurrency = std::atoi(argv[3]);
    mod_grpc::prepare_grpc_runtime();

    std::atomic<bool> stop{false};
    std::atomic<long> ok{0}, failed{0};
    std::vector<std::thread> threads;
    const BareCpu cpu;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < concurrency; ++i) {
        threads.emplace_back([&] {
            // google.protobuf.Empty: zero bytes
            while (!stop.load(std::memory_order_relaxed))
                (bare_call(target, kGetReaders, std::string()) ? ok : failed)++;
        });
    }
    std::this_thread::sleep_for(seconds);
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", static_cast<double>(ok.load()) / elapsed);
    if (failed.load() > 0) std::fprintf(stderr, "failed calls: %ld\n", failed.load());
    cpu.print(ok.load());
    return 0;
}
