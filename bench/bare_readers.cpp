// The bare rate of reader listings against the card-access simulator: each
// operation is one getReaders call on a new connection, made as vrk-api makes
// it (bare_loops.hpp: the product's channel and call code on as many event
// loops as vrk-api's workers). No HTTPS, no decoding, no signature: the
// ceiling GET /v3/readers is measured against.
//
// Usage: bare-readers <http://127.0.0.1:port> <seconds> <concurrency> <loops>
// Prints the calls per second, then its CPU (bare_cpu.hpp); calls that failed
// are counted apart.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bare_cpu.hpp"
#include "bare_loops.hpp"
#include "modules/mod_grpc/grpc_client.hpp"
#include "modules/mod_grpc/methods/reader.hpp"

namespace mod_grpc = vrk::modules::mod_grpc;
using Reader = mod_grpc::methods::reader::G_Reader_Service;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <http://127.0.0.1:port> <seconds> <concurrency> <loops>\n", argv[0]);
        return 2;
    }
    const std::string address = argv[1];
    const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
    const int concurrency = std::atoi(argv[3]);
    const int loops = std::atoi(argv[4]);
    mod_grpc::prepare_grpc_runtime();

    // google.protobuf.Empty: zero bytes
    const std::vector<bare::Call> listing = {{Reader::getReaders.path, std::string()}};
    const BareCpu cpu;
    const bare::Load load = bare::run_on_loops(loops, concurrency, seconds,
                                               [&](long) { return bare::card_calls(address, listing); });
    return bare::print_load(load, cpu, "calls");
}
