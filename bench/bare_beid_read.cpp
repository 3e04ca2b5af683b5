// The bare rate of whole-card reads against the card-access simulator: the
// same card-access calls an all-data and a cert-list answer make (the reader
// listing, then address, picture, identity data; or the listing, then the five
// certificates), each call on a new gRPC channel of the product's channel code
// (same settings, literal address, same runtime preparation), blocking for the
// reply and dropping the channel. No HTTPS, no decoding, no count, no
// signature: the ceiling the two routes are measured against.
//
// Usage: bare-beid-read <ipv4:127.0.0.1:port> <seconds> <concurrency> <reader id>
// Prints the answers (call sequences) per second, then its CPU (bare_cpu.hpp);
// failed calls are counted apart.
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
#include "modules/mod_grpc/methods/beid.hpp"
#include "modules/mod_grpc/methods/reader.hpp"

namespace mod_grpc = vrk::modules::mod_grpc;
using Beid = mod_grpc::methods::beid::G_Beid_Service;
using Reader = mod_grpc::methods::reader::G_Reader_Service;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <ipv4:127.0.0.1:port> <seconds> <concurrency> <reader id>\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
    const int concurrency = std::atoi(argv[3]);
    ::beid::GReaderRequest reader;
    reader.mutable_reader_id()->set_value(argv[4]);
    const std::string request = reader.SerializeAsString();
    mod_grpc::prepare_grpc_runtime();

    const std::vector<std::string_view> all_data = {Reader::getReaders.path, Beid::readAddress.path,
                                                    Beid::readPicture.path, Beid::readRnData.path};
    const std::vector<std::string_view> cert_list = {
        Reader::getReaders.path, Beid::readRootCertificate.path,
        Beid::readAuthenticationCertificate.path, Beid::readCitizenCertificate.path,
        Beid::readRrnCertificate.path, Beid::readNonRepudiationCertificate.path};

    std::atomic<bool> stop{false};
    std::atomic<long> answers{0}, failed{0};
    std::vector<std::thread> threads;
    const BareCpu cpu;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < concurrency; ++i) {
        threads.emplace_back([&, i] {
            bool certs = i % 2 == 1;
            while (!stop.load(std::memory_order_relaxed)) {
                bool ok = true;
                for (std::string_view path : certs ? cert_list : all_data) {
                    const std::string& bytes = path == Reader::getReaders.path ? std::string() : request;
                    ok = bare_call(target, path, bytes) && ok;
                }
                (ok ? answers : failed)++;
                certs = !certs;
            }
        });
    }
    std::this_thread::sleep_for(seconds);
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", static_cast<double>(answers.load()) / elapsed);
    if (failed.load() > 0) std::fprintf(stderr, "failed sequences: %ld\n", failed.load());
    cpu.print(answers.load());
    return 0;
}
