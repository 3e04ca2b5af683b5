// The usage counters a vrk-api keeps in its user folder ("ds-txs.json"), as
// tests read them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vrk::test {

// One usage counter of a user folder's "ds-txs.json"; a label or tag given as
// std::nullopt takes the counters of every label or tag together.
struct Usage {
    std::string module;
    std::string use_case;
    std::optional<std::string> label = "unknown_origin";  // requests without Origin
    std::optional<std::string> tag = "_untagged_";
};
// Its value (the sum of the counters it takes); 0 while there is none.
std::uint64_t usage_count(const std::filesystem::path& user_folder, const Usage& usage);

// The user folder's "ds-txs.json" as it stands (counters, agents, ...); null
// while there is none.
nlohmann::json usage_record(const std::filesystem::path& user_folder);
// Its counters ("transactions"); an empty array while there are none.
nlohmann::json usage_counters(const std::filesystem::path& user_folder);

}  // namespace vrk::test
