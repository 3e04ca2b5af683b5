// The bare rate of single APDU exchanges against the card-access simulator:
// "apdu" makes only the remote-loading apdu call, "pair" the reader listing
// then the apdu call (what one POST .../apdu costs vrk-api in card-access
// calls). Each call on a new connection, made as vrk-api makes it
// (bare_loops.hpp: the product's channel and call code on as many event loops
// as vrk-api's workers); no HTTPS, no decoding, no signature.
//
// Usage: bare-relo-apdu <http://127.0.0.1:port> <seconds> <concurrency> <loops> <reader id> <apdu|pair>
// Prints the exchanges per second, then its CPU (bare_cpu.hpp); failed ones
// are counted apart.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bare_cpu.hpp"
#include "bare_loops.hpp"
#include "modules/mod_grpc/grpc_client.hpp"
#include "modules/mod_grpc/methods/reader.hpp"
#include "modules/mod_grpc/methods/remoteloading.hpp"

namespace mod_grpc = vrk::modules::mod_grpc;
using Reader = mod_grpc::methods::reader::G_Reader_Service;
using RemoteLoading = mod_grpc::methods::remoteloading::G_RemoteLoading_Service;

int main(int argc, char** argv) {
    const std::string_view mode = argc == 7 ? argv[6] : "";
    if (mode != "apdu" && mode != "pair") {
        std::fprintf(stderr,
                     "usage: %s <http://127.0.0.1:port> <seconds> <concurrency> <loops> <reader id> <apdu|pair>\n",
                     argv[0]);
        return 2;
    }
    const std::string address = argv[1];
    const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
    const int concurrency = std::atoi(argv[3]);
    const int loops = std::atoi(argv[4]);
    ::remoteloading::GApduRequest apdu;
    apdu.mutable_reader_id()->set_value(argv[5]);
    apdu.mutable_session_id()->set_value("bench");
    apdu.mutable_apdu()->mutable_cla()->set_value("00");
    apdu.mutable_apdu()->mutable_ins()->set_value("A4");
    apdu.mutable_apdu()->mutable_p1()->set_value("04");
    apdu.mutable_apdu()->mutable_p2()->set_value("00");
    apdu.mutable_apdu()->mutable_data()->set_value("A000000063");
    apdu.mutable_apdu()->mutable_le()->set_value("00");
    std::vector<bare::Call> exchange;
    if (mode == "pair") exchange.push_back({Reader::getReaders.path, std::string()});
    exchange.push_back({RemoteLoading::apdu.path, apdu.SerializeAsString()});
    mod_grpc::prepare_grpc_runtime();

    const BareCpu cpu;
    const bare::Load load = bare::run_on_loops(loops, concurrency, seconds,
                                               [&](long) { return bare::card_calls(address, exchange); });
    return bare::print_load(load, cpu, "exchanges");
}
