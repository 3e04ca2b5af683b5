// The bare rate of Belgian eID signatures against the card-access simulator:
// the card-access calls one bulk-mode signature through vrk-api makes (the
// reader listing for the lookup, the listing again for the PIN-pad check, the
// sign call with the PIN), each on a new gRPC channel of the product's channel
// code, one signature after the other (signatures share one lock in vrk-api).
// No HTTPS, no decryption, no count, no answer signature.
//
// Usage: bare-beid-sign <ipv4:127.0.0.1:port> <count> <reader id>
// Prints the signatures per second, then its CPU (bare_cpu.hpp); failed calls
// make the exit status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bare_call.hpp"
#include "bare_cpu.hpp"
#include "modules/mod_grpc/grpc_client.hpp"
#include "modules/mod_grpc/methods/beid.hpp"
#include "modules/mod_grpc/methods/reader.hpp"

namespace mod_grpc = vrk::modules::mod_grpc;
using Beid = mod_grpc::methods::beid::G_Beid_Service;
using Reader = mod_grpc::methods::reader::G_Reader_Service;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <ipv4:127.0.0.1:port> <count> <reader id>\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const long count = std::atol(argv[2]);
    ::beid::GSignRequest sign;
    sign.mutable_reader_id()->set_value(argv[3]);
    sign.mutable_pin()->set_value("1234");
    sign.mutable_algorithm()->set_value("sha256");
    sign.mutable_data()->set_value("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    const std::string request = sign.SerializeAsString();
    mod_grpc::prepare_grpc_runtime();

    long failed = 0;
    const BareCpu cpu;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        bool ok = bare_call(target, Reader::getReaders.path, std::string());
        ok = bare_call(target, Reader::getReaders.path, std::string()) && ok;
        ok = bare_call(target, Beid::sign.path, request) && ok;
        if (!ok) ++failed;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", static_cast<double>(count) / elapsed);
    if (failed > 0) std::fprintf(stderr, "failed signatures: %ld\n", failed);
    cpu.print(count);
    return failed > 0 ? 1 : 0;
}
