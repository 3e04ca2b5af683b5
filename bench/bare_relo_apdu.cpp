// The bare rate of single APDU exchanges against the card-access simulator:
// "apdu" makes only the remote-loading apdu call, "pair" the reader listing
// then the apdu call (what one POST .../apdu costs vrk-api in card-access
// calls). Each call on a new gRPC channel of the product's channel code,
// blocking for the reply and dropping the channel; no HTTPS, no decoding, no
// signature.
//
// Usage: bare-relo-apdu <ipv4:127.0.0.1:port> <seconds> <concurrency> <reader id> <apdu|pair>
// Prints the exchanges per second, then its CPU (bare_cpu.hpp); failed ones
// are counted apart.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bare_call.hpp"
#include "bare_cpu.hpp"
#include "modules/mod_grpc/grpc_client.hpp"
#include "modules/mod_grpc/methods/reader.hpp"
#include "modules/mod_grpc/methods/remoteloading.hpp"

namespace mod_grpc = vrk::modules::mod_grpc;
using Reader = mod_grpc::methods::reader::G_Reader_Service;
using RemoteLoading = mod_grpc::methods::remoteloading::G_RemoteLoading_Service;

int main(int argc, char** argv) {
    const std::string_view mode = argc == 6 ? argv[5] : "";
    if (mode != "apdu" && mode != "pair") {
        std::fprintf(stderr, "usage: %s <ipv4:127.0.0.1:port> <seconds> <concurrency> <reader id> <apdu|pair>\n",
                     argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
    const int concurrency = std::atoi(argv[3]);
    ::remoteloading::GApduRequest apdu;
    apdu.mutable_reader_id()->set_value(argv[4]);
    apdu.mutable_session_id()->set_value("bench");
    apdu.mutable_apdu()->mutable_cla()->set_value("00");
    apdu.mutable_apdu()->mutable_ins()->set_value("A4");
    apdu.mutable_apdu()->mutable_p1()->set_value("04");
    apdu.mutable_apdu()->mutable_p2()->set_value("00");
    apdu.mutable_apdu()->mutable_data()->set_value("A000000063");
    apdu.mutable_apdu()->mutable_le()->set_value("00");
    const std::string request = apdu.SerializeAsString();
    const bool pair = mode == "pair";
    mod_grpc::prepare_grpc_runtime();

    std::atomic<bool> stop{false};
    std::atomic<long> answers{0}, failed{0};
    std::vector<std::thread> threads;
    const BareCpu cpu;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < concurrency; ++i) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                bool ok = !pair || bare_call(target, Reader::getReaders.path, std::string());
                ok = bare_call(target, RemoteLoading::apdu.path, request) && ok;
                (ok ? answers : failed)++;
            }
        });
    }
    std::this_thread::sleep_for(seconds);
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", static_cast<double>(answers.load()) / elapsed);
    if (failed.load() > 0) std::fprintf(stderr, "failed exchanges: %ld\n", failed.load());
    cpu.print(answers.load());
    return 0;
}
