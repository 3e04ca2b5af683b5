// What the end-to-end tests of the gRPC token modules (LuxTrust, JCOP) share:
// a suite base over PinRoutesTest (support/pin_dialog.hpp: every test starts
// with an empty bulk-PIN cache), their scenario and a count of log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/pin_dialog.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace vrk::test::tokens {

inline const std::string kGetReaders = "/reader.G_Reader_Service/getReaders";

// A scenario with the readers T1 (card `atr`), PAD (PIN pad, card `atr`),
// NOATR (card without ATR) and EMPTY (no card), answering `methods` with
// `overrides` put over them.
inline nlohmann::json scenario_of(const std::string& atr, nlohmann::json methods, const nlohmann::json& overrides) {
    for (const auto& [path, answer] : overrides.items()) methods[path] = answer;
    const nlohmann::json readers = nlohmann::json::array({
        {{"id", "T1"}, {"name", "Token reader"}, {"pinpad", false}, {"card", {{"atr", atr}}}},
        {{"id", "PAD"}, {"name", "PIN pad"}, {"pinpad", true}, {"card", {{"atr", atr}}}},
        {{"id", "NOATR"}, {"name", "Card without ATR"}, {"card", nlohmann::json::object()}},
        {{"id", "EMPTY"}, {"name", "No card"}},
    });
    return {{"readers", readers}, {"methods", methods}};
}

// How often `text` stands in `log`.
inline std::size_t occurrences(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

// A suite of one token module, one vrk-api for all its tests. `Module` says:
//     static constexpr const char* kName;         // "luxtrust": its counters
//     static constexpr const char* kReset;        // its reset-bulk-pin path
//     static constexpr const char* kLog;          // the log filter
//     static nlohmann::json scenario(const nlohmann::json& overrides);
template <class Module>
class TokenRoutes : public PinRoutesTest {
protected:
    static void SetUpTestSuite() {
        start({.scenario = Module::scenario(nlohmann::json::object()), .args = {"--workers", "2"}, .log = Module::kLog});
    }
    std::string reset_bulk_pin_path() const override { return Module::kReset; }

    // The module's counter of `use_case` (requests without Origin or tag).
    static std::uint64_t counted(const std::string& use_case) { return count(Module::kName, use_case); }
};

}  // namespace vrk::test::tokens
