// The bare latency of a Luxembourg eID all-data read against the card-access
// simulator: the three card-access calls the answer makes (the reader listing,
// the picture, the identity data, the last two with the reader id and a CAN),
// one after the other, each on a new gRPC channel of the product's channel code
// (same settings, literal address), blocking for the reply and dropping the
// channel. No HTTPS, no PACE header, no decoding, no count, no signature.
//
// Usage: bare-luxid-read <ipv4:127.0.0.1:port> <sequences> <reader id> <CAN>
// Prints the median and the mean time of one sequence, in microseconds, then
// its CPU (bare_cpu.hpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "bare_call.hpp"
#include "bare_cpu.hpp"
#include "modules/mod_grpc/grpc_client.hpp"
#include "modules/mod_grpc/methods/luxeid.hpp"
#include "modules/mod_grpc/methods/reader.hpp"

namespace mod_grpc = vrk::modules::mod_grpc;
using Luxeid = mod_grpc::methods::luxeid::G_Luxeid_Service;
using Reader = mod_grpc::methods::reader::G_Reader_Service;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <ipv4:127.0.0.1:port> <sequences> <reader id> <CAN>\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const int sequences = std::max(1, std::atoi(argv[2]));
    ::luxeid::GPaceReaderRequest read;
    read.mutable_reader_id()->set_value(argv[3]);
    read.mutable_pace_secret()->set_value(argv[4]);
    read.set_pace_type(1);
    const std::string request = read.SerializeAsString();
    mod_grpc::prepare_grpc_runtime();

    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(sequences));
    long failed = 0;
    const BareCpu cpu;
    for (int i = 0; i < sequences; ++i) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = bare_call(target, Reader::getReaders.path, std::string());
        ok = bare_call(target, Luxeid::readPicture.path, request) && ok;
        ok = bare_call(target, Luxeid::readBiometric.path, request) && ok;
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!ok) ++failed;
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
    std::printf("%.0f %.0f\n", median, mean);
    if (failed > 0) std::fprintf(stderr, "failed sequences: %ld\n", failed);
    cpu.print(sequences);
    return failed > 0 ? 1 : 0;
}
