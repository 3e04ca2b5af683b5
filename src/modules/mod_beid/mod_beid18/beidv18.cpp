/*
 * Translates a requested hash name through a fixed table, with a default for names not listed.
 */
#include "modules/mod_beid/mod_beid18/beidv18.hpp"

#include <string_view>
#include <utility>

namespace vrk::modules::mod_beid::beidv18 {

std::string map_hash_algorithm(std::string name) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"sha2_256", "sha2_256"}, {"sha2_384", "sha2_384"}, {"sha2_512", "sha2_512"},
        {"sha3_256", "sha3_256"}, {"sha3_384", "sha3_384"}, {"sha3_512", "sha3_512"},
        {"sha256", "sha3_256"},   {"sha384", "sha3_384"},   {"sha512", "sha3_512"},
    };
    // For example, "sha256" passes six rows and matches the seventh, giving "sha3_256".
    for (const auto& [from, to] : kNames)
        if (name == from) return std::string(to);
    // An empty or unknown name, "SHA256" included, ends here without an error.
    return "sha3_256";
}

}  // namespace vrk::modules::mod_beid::beidv18
