// What the Belgian eID card of generation 1.8 (beidv18.G_BeidV18_Service)
// needs beside the reads and PIN operations both generations share
// (beid_card.hpp, beid_pin_card.hpp): its hash-algorithm names.
#pragma once

#include <string>

namespace vrk::modules::mod_beid::beidv18 {

// The hash-algorithm name the 1.8 card service receives: "sha2_256", "sha2_384",
// "sha2_512", "sha3_256", "sha3_384", "sha3_512" unchanged; "sha256", "sha384",
// "sha512" become their sha3_ names; anything else (exact, case-sensitive
// comparison) becomes "sha3_256".
std::string map_hash_algorithm(std::string name);

}  // namespace vrk::modules::mod_beid::beidv18
