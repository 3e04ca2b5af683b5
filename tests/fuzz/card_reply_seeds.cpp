// Writes the seed corpus of the card_reply target: for every reply type (its
// index as the first byte) an empty reply and one with every field set.
//   fuzz_card_reply_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "card_reply_types.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir(argv[1]);
    std::filesystem::create_directories(dir);
    const auto& types = vrk::fuzz::reply_types();
    for (std::size_t i = 0; i < types.size(); ++i) {
        std::unique_ptr<google::protobuf::Message> m(vrk::fuzz::new_message(types[i]));
        const std::string index(1, static_cast<char>(i));
        const std::string name = types[i]->full_name();
        std::ofstream(dir / (name + ".empty"), std::ios::binary) << index;
        vrk::fuzz::populate(*m);
        std::ofstream(dir / (name + ".full"), std::ios::binary) << index << vrk::fuzz::serialize(*m);
    }
    std::printf("%zu reply types\n", types.size());
    return 0;
}
