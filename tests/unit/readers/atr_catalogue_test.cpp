/*
 * Pins the contents and lookup rules of the ATR catalogue, a map from ATR text to a pair of module
 * key and description. The first test fixes totals over the whole map, the second sends sample
 * texts through resolve_modules, and the third asks card_generation for a card's place within its
 * module. The tests share no changing state and can run in any order. Adding or dropping a
 * catalogue entry means changing the totals here as well.
 */
#include <gtest/gtest.h>

#include <set>

#include "modules/mod_atr/atr.hpp"

namespace {

using vrk::modules::mod_atr::atr_catalogue;
using vrk::modules::mod_atr::card_generation;
using vrk::modules::mod_atr::prep_atr_map;
using vrk::modules::mod_atr::resolve_modules;

TEST(AtrCatalogue, HoldsTheDistinctAtrsOfTheListWithTheirKeys) {
    const auto& catalogue = atr_catalogue();
    // The map is keyed by ATR, so one listed twice counts once: 97 is the number of distinct keys,
    // not of listed rows.
    EXPECT_EQ(catalogue.size(), 97u);
    std::set<std::string> modules;
    for (const auto& [atr, entry] : catalogue) modules.insert(entry.first);
    // Both sides are sets, so the order of these names is irrelevant, but a module key added to or
    // lost from the catalogue fails the comparison.
    EXPECT_EQ(modules, (std::set<std::string>{"beid", "luxeid", "luxtrust", "eherkenning", "emv", "certinomis",
                                              "certigna", "chambersign", "airbus", "safenet", "esteid", "jcob3",
                                              "yubikey"}));
    // With 74 of the 97 entries under emv, the other twelve module keys share 23.
    std::size_t emv = 0;
    for (const auto& [atr, entry] : catalogue) emv += entry.first == "emv" ? 1 : 0;
    EXPECT_EQ(emv, 74u);  // 80 listed, 6 of them twice
    EXPECT_EQ(prep_atr_map(), catalogue);
}

TEST(AtrCatalogue, LooksUpByExactText) {
    // Lookup works on the text, not on decoded bytes: 33B8680014B4F4E4112203E has 23 digits, an
    // odd number, and is found as it stands, while the same text with a 0 added is absent.
    const struct {
        const char* atr;
        const char* module;  // nullptr: absent
        const char* description;
    } cases[] = {
        {"3B989540FFD000480101AD1321", "beid", "Belgium Electronic ID card (eID)"},
        {"3B7F96000080318065B085040120120FFF829000", "beid", "Belgium Electronic ID card (eID)"},
        {"3B8480010000900095", "luxeid", "Luxembourg Government ID card"},
        {"3B7D96000080318065B0830201F383009000", "luxtrust", "Luxtrust Token (IAS-MultiApp v2)"},
        {"3B7D96000080318065B0831140C883009000", "emv", "Eurocard, Mastercard, Visa"},
        {"3BF81800FF8131FE454A434F507632343143", "eherkenning", "eHerkenning PKCS11 card"},
        {"3B67000085203630789000", "emv", "Eurocard, Mastercard, Visa"},
        {"3B6E000080318066B1A30101210A83009000", "emv", "Eurocard, Mastercard, Visa"},
        {"33B8680014B4F4E4112203E", "emv", "Eurocard, Mastercard, Visa"},
        {"3B7F96000080318065B0855956FB120FFE829000", "certinomis", "Certinomis Token"},
        {"3BDB960080B1FE451F830031C164084022300F90000A", "certigna", "Certigna Token"},
        {"3BDB960080B1FE451F830031C0641A71010007900033", "chambersign", "Chambersign Token"},
        {"3BDD18008131FE4580F9A000000077010800079000FE", "airbus", "Airbus Token"},
        {"3BFF9600008131FE4380318065B0855956FB120FFE82900000", "safenet", "Safenet Token"},
        {"3BDB960080B1FE451F830012233F536549440F9000F1", "esteid", "Estonian eID (Idemia Card) e-Residency"},
        {"3BDF18FF8091FE1FC3003138644790ECC273140150829000BB", "jcob3", "Java Card Object 3 (JCOP3)"},
        {"3BFD1300008131FE158073C021C057597562694B657940", "yubikey", "Yubikey (Yubico) OTP+FIDO+CCID"},
        // Exact comparison only.
        {"", nullptr, nullptr},
        {"3B9894400AA503010101AD131", nullptr, nullptr},
        {"3B9894400AA503010101AD13100", nullptr, nullptr},
        {"3b9894400aa503010101ad1310", nullptr, nullptr},
        {"3B 98 94 40 0A A5 03 01 01 01 AD 13 10", nullptr, nullptr},
        {" 3B9894400AA503010101AD1310", nullptr, nullptr},
        {"33B8680014B4F4E4112203E0", nullptr, nullptr},
        {"3B6700008520363078900", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atr);
        const auto found = resolve_modules(c.atr);
        // The null check comes first because a std::string must not be compared with a null const
        // char*.
        if (c.module == nullptr) {
            EXPECT_FALSE(found.has_value());
        } else {
            // ASSERT leaves the test here, so an empty optional is not dereferenced below.
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->first, c.module);
            EXPECT_EQ(found->second, c.description);
        }
    }
}

// The generation column: the Belgian eID's 1.8 card is its module's second
// generation; every other card, another module's key or an ATR not quite the
// catalogue's is the first.
TEST(AtrCatalogue, GivesTheGenerationWithinTheModule) {
    // 0 is both the first generation and the answer when nothing matches, as the empty ATR shows,
    // so the result alone does not tell the two apart.
    const struct {
        const char* module;
        const char* atr;
        std::size_t generation;
    } cases[] = {
        {"beid", "3B7F96000080318065B085040120120FFF829000", 1},
        {"beid", "3B989540FFD000480101AD1321", 0},
        {"emv", "3B7F96000080318065B085040120120FFF829000", 0},
        {"beid", "3b7f96000080318065b085040120120fff829000", 0},
        {"beid", "3B7F96000080318065B085040120120FFF82900", 0},
        {"beid", "", 0},
        {"emv", "3B67000085203630789000", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.atr);
        EXPECT_EQ(card_generation(c.module, c.atr), c.generation);
    }
}

}  // namespace
