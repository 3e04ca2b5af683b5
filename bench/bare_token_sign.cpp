// The bare rate of one token module's signatures against the card-access
// simulator: the card-access calls one bulk-mode signature through vrk-api
// makes (the reader listing for the lookup, the listing again for the PIN-pad
// check, the module's sign call), each on a new gRPC channel of the product's
// channel code, one signature after the other (signatures share one lock in
// vrk-api). No HTTPS, no decryption, no count, no answer signature.
//
// Usage: bare-token-sign <module> <ipv4:127.0.0.1:port> <count> <reader id>
//   module: crelan, airbus (with the PIN "1234"), luxid (with a CAN "123456" and
//   the PIN "1234"), luxtrust or jcop3 (with the PIN "1234")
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
#include "modules/mod_grpc/methods/airbus.hpp"
#include "modules/mod_grpc/methods/crelan.hpp"
#include "modules/mod_grpc/methods/jcop.hpp"
#include "modules/mod_grpc/methods/luxeid.hpp"
#include "modules/mod_grpc/methods/luxtrust.hpp"
#include "modules/mod_grpc/methods/reader.hpp"

namespace mod_grpc = vrk::modules::mod_grpc;
using Airbus = mod_grpc::methods::airbus::G_Airbus_Service;
using Crelan = mod_grpc::methods::crelan::G_Crelan_Service;
using Jcop = mod_grpc::methods::jcop::G_Jcop_Service;
using Luxeid = mod_grpc::methods::luxeid::G_Luxeid_Service;
using LuxTrust = mod_grpc::methods::luxtrust::G_LuxTrust_Service;
using Reader = mod_grpc::methods::reader::G_Reader_Service;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <module> <ipv4:127.0.0.1:port> <count> <reader id>\n", argv[0]);
        return 2;
    }
    const std::string_view module = argv[1];
    const std::string target = argv[2];
    const long count = std::atol(argv[3]);
    std::string path;
    std::string request;
    if (module == "crelan") {
        ::crelan::GSignRequest sign;
        sign.mutable_reader_id()->set_value(argv[4]);
        sign.mutable_tx_id()->set_value("tx");
        sign.mutable_language()->set_value("fr");
        sign.mutable_data()->set_value("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
        request = sign.SerializeAsString();
        path = std::string(Crelan::sign.path);
    } else if (module == "luxid") {
        ::luxeid::GSignRequest sign;
        sign.mutable_reader_id()->set_value(argv[4]);
        sign.mutable_pace_secret()->set_value("123456");
        sign.set_pace_type(1);
        sign.mutable_pin()->set_value("1234");
        sign.mutable_algorithm()->set_value("sha256");
        sign.mutable_data()->set_value("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
        request = sign.SerializeAsString();
        path = std::string(Luxeid::sign.path);
    } else if (module == "luxtrust" || module == "jcop3" || module == "airbus") {
        // The same four fields in the three packages (field 5 stays absent).
        auto fill = [&](auto& sign) {
            sign.mutable_reader_id()->set_value(argv[4]);
            sign.mutable_pin()->set_value("1234");
            sign.mutable_algorithm()->set_value("sha256");
            sign.mutable_data()->set_value("47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
            request = sign.SerializeAsString();
        };
        if (module == "luxtrust") {
            ::luxtrust::GSignRequest sign;
            fill(sign);
            path = std::string(LuxTrust::sign.path);
        } else if (module == "jcop3") {
            ::jcop::GSignRequest sign;
            fill(sign);
            path = std::string(Jcop::sign.path);
        } else {
            ::airbus::GSignRequest sign;
            fill(sign);
            path = std::string(Airbus::sign.path);
        }
    } else {
        std::fprintf(stderr, "unknown module: %s\n", argv[1]);
        return 2;
    }
    mod_grpc::prepare_grpc_runtime();

    long failed = 0;
    const BareCpu cpu;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        bool ok = bare_call(target, Reader::getReaders.path, std::string());
        ok = bare_call(target, Reader::getReaders.path, std::string()) && ok;
        ok = bare_call(target, path, request) && ok;
        if (!ok) ++failed;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", static_cast<double>(count) / elapsed);
    if (failed > 0) std::fprintf(stderr, "failed signatures: %ld\n", failed);
    cpu.print(count);
    return failed > 0 ? 1 : 0;
}
