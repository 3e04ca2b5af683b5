// The module names that other lists take from the module table (src/api/app.cpp):
// the names /info reports and the module keys of the ATR catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "gen_api/route.hpp"
#include "modules/mod_atr/atr.hpp"

namespace {

using vrk::api::info_module_names;

// The exact list /info has always given (its order included), from the table;
// a module added since follows these twenty, in the table's order.
TEST(InfoModules, FixedListWithOptionalFileExchange) {
    const std::vector<std::string> kTwenty = {
        "airbus",  "camerfirma", "rawprint", "beid",        "emv",         "certigna", "yubikey",
        "jcop3",   "readers",    "pkcs11",   "certinomis",  "chambersign", "dialogs",  "luxid",
        "crelan",  "wacom",      "eherkenning", "remoteloading", "luxtrust", "safenet",
    };
    std::vector<std::string> expected = kTwenty;
    for (const auto* module : vrk::api::api_modules(false))
        if (!module->name.empty() && std::ranges::find(kTwenty, module->name) == kTwenty.end())
            expected.emplace_back(module->name);
    const auto off = info_module_names(false);
    EXPECT_EQ(off, expected);
    ASSERT_GE(off.size(), 20u);
    EXPECT_EQ(off.front(), "airbus");
    EXPECT_EQ(off[12], "dialogs");
    EXPECT_EQ(off[19], "safenet");
    const auto on = info_module_names(true);
    ASSERT_EQ(on.size(), off.size() + 1);
    EXPECT_EQ(on.back(), "fileexchange");
    EXPECT_TRUE(std::equal(off.begin(), off.end(), on.begin()));
}

// Every module of the table with a name is named once, and nothing else but
// file exchange.
TEST(InfoModules, NamesEveryNamedModuleOfTheTableOnce) {
    std::multiset<std::string> table;
    for (const auto* module : vrk::api::api_modules(true))
        if (!module->name.empty()) table.emplace(module->name);
    table.emplace("fileexchange");
    const auto names = info_module_names(true);
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()), table);
}

// The catalogue's module key of a card is the name or the path segment
// ("/modules/<segment>/...") of a module the table mounts, but for the two
// kinds of card no module serves under their key.
TEST(AtrCatalogueKeys, NameAModuleOfTheTable) {
    std::set<std::string> keys{"esteid", "jcob3"};
    for (const auto* module : vrk::api::api_modules(true)) {
        if (!module->name.empty()) keys.emplace(module->name);
        for (const auto& route : module->routes) {
            constexpr std::string_view kModules = "/modules/";
            if (!route.pattern.starts_with(kModules)) continue;
            const auto rest = route.pattern.substr(kModules.size());
            keys.emplace(rest.substr(0, rest.find('/')));
        }
    }
    for (const auto& [atr, entry] : vrk::modules::mod_atr::atr_catalogue())
        EXPECT_TRUE(keys.contains(entry.first)) << atr << " names " << entry.first << ", which no module is";
}

}  // namespace
