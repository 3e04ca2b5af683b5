// The bare rate of whole-card reads against the card-access simulator: the
// same card-access calls an all-data and a cert-list answer make (the reader
// listing, then address, picture, identity data; or the listing, then the five
// certificates), each call on a new connection made as vrk-api makes it
// (bare_loops.hpp: the product's channel and call code on as many event loops
// as vrk-api's workers). Half the workers begin with each answer and then
// alternate. No HTTPS, no decoding, no count, no signature: the ceiling the
// two routes are measured against.
//
// Usage: bare-beid-read <http://127.0.0.1:port> <seconds> <concurrency> <loops> <reader id>
// Prints the answers (call sequences) per second, then its CPU (bare_cpu.hpp);
// failed sequences are counted apart.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bare_cpu.hpp"
#include "bare_loops.hpp"
#include "modules/mod_grpc/grpc_client.hpp"
#include "modules/mod_grpc/methods/beid.hpp"
#include "modules/mod_grpc/methods/reader.hpp"

namespace mod_grpc = vrk::modules::mod_grpc;
using Beid = mod_grpc::methods::beid::G_Beid_Service;
using Reader = mod_grpc::methods::reader::G_Reader_Service;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <http://127.0.0.1:port> <seconds> <concurrency> <loops> <reader id>\n",
                     argv[0]);
        return 2;
    }
    const std::string address = argv[1];
    const auto seconds = std::chrono::seconds(std::atoi(argv[2]));
    const int concurrency = std::atoi(argv[3]);
    const int loops = std::atoi(argv[4]);
    ::beid::GReaderRequest reader;
    reader.mutable_reader_id()->set_value(argv[5]);
    const std::string card = reader.SerializeAsString();
    mod_grpc::prepare_grpc_runtime();

    const std::vector<bare::Call> all_data = {{Reader::getReaders.path, std::string()},
                                              {Beid::readAddress.path, card},
                                              {Beid::readPicture.path, card},
                                              {Beid::readRnData.path, card}};
    const std::vector<bare::Call> cert_list = {{Reader::getReaders.path, std::string()},
                                               {Beid::readRootCertificate.path, card},
                                               {Beid::readAuthenticationCertificate.path, card},
                                               {Beid::readCitizenCertificate.path, card},
                                               {Beid::readRrnCertificate.path, card},
                                               {Beid::readNonRepudiationCertificate.path, card}};
    const BareCpu cpu;
    const bare::Load load = bare::run_on_loops(loops, concurrency, seconds, [&](long turn) {
        return bare::card_calls(address, turn % 2 == 1 ? cert_list : all_data);
    });
    return bare::print_load(load, cpu, "sequences");
}
