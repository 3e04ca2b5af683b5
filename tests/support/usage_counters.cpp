/*
 * Reads the counters from the JSON file in a user folder, afresh on each call. A missing file is
 * no error for any of the readers, but text that does not parse makes usage_record() and
 * usage_counters() throw, while usage_count() answers 0.
 */
#include "support/usage_counters.hpp"

#include "support/temp_dir.hpp"

namespace vrk::test {

namespace fs = std::filesystem;
using nlohmann::json;

json usage_record(const fs::path& user_folder) {
    const fs::path file = user_folder / "ds-txs.json";
    if (!fs::exists(file)) return json();
    return json::parse(read_text(file));
}

json usage_counters(const fs::path& user_folder) {
    const json record = usage_record(user_folder);
    if (!record.is_object()) return json::array();
    return record.value("transactions", json::array());
}

std::uint64_t usage_count(const fs::path& user_folder, const Usage& usage) {
    const fs::path file = user_folder / "ds-txs.json";
    if (!fs::exists(file)) return 0;
    // With exceptions off, bad text gives a discarded value, which is not an object.
    const json record = json::parse(read_text(file), nullptr, false);
    if (!record.is_object() || !record.contains("transactions")) return 0;
    std::uint64_t count = 0;
    for (const auto& tx : record["transactions"]) {
        // An absent field reads as "", so it does not match the default label or tag. With label
        // std::nullopt, two labels counted 2 and 3 give 5.
        if (tx.value("module", "") == usage.module && tx.value("useCase", "") == usage.use_case &&
            (!usage.label || tx.value("label", "") == *usage.label) && (!usage.tag || tx.value("tag", "") == *usage.tag))
            count += tx["counter"].get<std::uint64_t>();
    }
    return count;
}

}  // namespace vrk::test
