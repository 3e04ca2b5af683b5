/*
 * Identifies a card from its ATR text, using one fixed list of entries. The list feeds two
 * separate tables, each built on first use and then kept: the catalogue, which resolve_modules
 * searches for a module key and description, and a small table inside card_generation holding just
 * the rows with a nonzero generation. Both let the last entry of a repeated ATR win, so they agree
 * on which row counts. Neither table changes after it is built, so lookups need no lock.
 */
#include "modules/mod_atr/atr.hpp"

#include <array>
#include <cstddef>

#include "commons/module_names.hpp"
#include "core/log.hpp"

namespace vrk::modules::mod_atr {

namespace {

namespace names = commons::module_names;

// One row of the fixed list. The text members are views, so a row owns nothing and the whole list
// can be a compile-time constant; prep_atr_map makes the owning copies. The generation stays here
// and is not carried into AtrEntry, which is why card_generation goes back to these rows.
struct RawEntry {
    // Written in upper-case hex without separators. Since lookups compare exact bytes, the same
    // ATR in lower case or with spaces is not found.
    std::string_view atr;
    std::string_view module;
    std::string_view description;
    // The card's generation, as its module numbers them; 0: the first.
    std::size_t generation = 0;
};

// The descriptions several cards share.
constexpr std::string_view kBeidCard = "Belgium Electronic ID card (eID)";
constexpr std::string_view kLuxeidCard = "Luxembourg Government ID card";
constexpr std::string_view kLuxtrustCard = "Luxtrust Token (IAS-MultiApp v2)";
// Shared by every kEmv row, so the description does not tell these cards apart.
constexpr std::string_view kEmvCard = "Eurocard, Mastercard, Visa";

// The keys of the two kinds of card no module serves under their key.
constexpr std::string_view kEsteid = "esteid";
// resolve_modules still returns this key and its description for a matching card, so a caller can
// get a key that has no module behind it.
constexpr std::string_view kJcob3 = "jcob3";

// The fixed list, in insertion order. Some ATRs appear twice with the same
// pair; one entry has an odd number of digits and is kept as it is. The module
// keys are the names (or path names) of the modules that serve the cards, from
// the one definition of each (commons/module_names.hpp), kEsteid and kJcob3
// apart.
constexpr std::array<RawEntry, 103> kEntries{{
    {"3B989540FFD000480101AD1321", names::kBeid, kBeidCard},
    {"3B9894400AA503010101AD1310", names::kBeid, kBeidCard},
    {"3B9830400AA503010101AD1311", names::kBeid, kBeidCard},
    {"3B9813400AA503010101AD1311", names::kBeid, kBeidCard},
    {"3B7F96000080318065B085040120120FFF829000", names::kBeid, kBeidCard, 1},  // 1.8
    {"3B8480010000900095", names::kLuxeid, kLuxeidCard},
    {"3B8B800100640411010131800090005A", names::kLuxeid, kLuxeidCard},
    {"3B8F800180318065B0850300EF120FFF82900073", names::kLuxeid, kLuxeidCard},
    {"3B7D94000080318065B0831100C883009000", names::kLuxtrust, kLuxtrustCard},
    {"3B7D96000080318065B0830201F383009000", names::kLuxtrust, kLuxtrustCard},
    {"3BF81800FF8131FE454A434F507632343143", names::kEherkenning, "eHerkenning PKCS11 card"},
    {"3B67000085203630789000", names::kEmv, kEmvCard},
    {"3B67000085203630789000", names::kEmv, kEmvCard},
    {"3B67000086602222278001", names::kEmv, kEmvCard},
    {"3B67000085221631789F00", names::kEmv, kEmvCard},
    {"3B67000080622113829000", names::kEmv, kEmvCard},
    {"3B67000080203A30789000", names::kEmv, kEmvCard},
    {"3B6700007D2040343B9000", names::kEmv, kEmvCard},
    {"3B6700007C2040342B9000", names::kEmv, kEmvCard},
    {"3B6700004404010000FF07", names::kEmv, kEmvCard},
    {"3B6700002D203600789000", names::kEmv, kEmvCard},
    {"3B6700002A200041789000", names::kEmv, kEmvCard},
    {"3B6700002920006F789F00", names::kEmv, kEmvCard},
    {"3B6700002920006F789A00", names::kEmv, kEmvCard},
    {"3B6700002920006F789000", names::kEmv, kEmvCard},
    {"3B67000004134601600111", names::kEmv, kEmvCard},
    {"3B67000004124501600111", names::kEmv, kEmvCard},
    {"3B67000000318071869000", names::kEmv, kEmvCard},
    {"3B67000000002000009000", names::kEmv, kEmvCard},
    {"3B67000000000000418684", names::kEmv, kEmvCard},
    {"3B67000000000000009000", names::kEmv, kEmvCard},
    {"3B6600FF4A434F503330", names::kEmv, kEmvCard},
    {"3B6600FF4A434F503230", names::kEmv, kEmvCard},
    {"3B6600FF4A434F503130", names::kEmv, kEmvCard},
    {"3B660000D00047440080", names::kEmv, kEmvCard},
    {"3B660000314B01010080", names::kEmv, kEmvCard},
    {"3B650000D000370080", names::kEmv, kEmvCard},
    {"3B6500008073C60100", names::kEmv, kEmvCard},
    {"3B6500005801010080", names::kEmv, kEmvCard},
    {"3B65000043046C9000", names::kEmv, kEmvCard},
    {"3B6500004156494F4E", names::kEmv, kEmvCard},
    {"3B6500002063CBC100", names::kEmv, kEmvCard},
    {"3B6500002063CBC080", names::kEmv, kEmvCard},
    {"3B6500002063CBBC80", names::kEmv, kEmvCard},
    {"3B6500002063CBBC00", names::kEmv, kEmvCard},
    {"3B6500002063CBB900", names::kEmv, kEmvCard},
    {"3B6500002063CBB780", names::kEmv, kEmvCard},
    {"3B6500002063CBB720", names::kEmv, kEmvCard},
    {"3B6500002063CBB700", names::kEmv, kEmvCard},
    {"3B6500002063CBB680", names::kEmv, kEmvCard},
    {"3B6500002063CBB620", names::kEmv, kEmvCard},
    {"3B6500002063CBB280", names::kEmv, kEmvCard},
    {"3B6500002063CBB120", names::kEmv, kEmvCard},
    {"3B8580012063CBAD2001", names::kEmv, kEmvCard},
    {"3B8880010000000000817700FF", names::kEmv, kEmvCard},
    {"3B6500002063CBAD20", names::kEmv, kEmvCard},
    {"3B67000000000000009000", names::kEmv, kEmvCard},
    {"3B6E00000031C07186650202040441839000", names::kEmv, kEmvCard},
    {"3B6E00000031C071C66501B0010337839000", names::kEmv, kEmvCard},
    {"3B6E00000031C071C665710C043536839000", names::kEmv, kEmvCard},
    {"3B6E00000031C071D665120D018100839000", names::kEmv, kEmvCard},
    {"3B6E000080318066B08412016E0183009000", names::kEmv, kEmvCard},
    {"3B7D96000080318065B0831140C883009000", names::kEmv, kEmvCard},
    {"3B7F1300008031C0523C896402000B7083839000", names::kEmv, kEmvCard},
    {"3B88800100000000008187000F", names::kEmv, kEmvCard},
    {"3B8C80015019E3BB3D00000000008177D7", names::kEmv, kEmvCard},
    {"3B8C800150E2F8282E0000000000818747", names::kEmv, kEmvCard},
    {"3B8C800150F2AD19D7000000000081773A", names::kEmv, kEmvCard},
    {"3B8C800150F6D9142C00000000008177BC", names::kEmv, kEmvCard},
    {"3B6E000080318066B08412016E0183009000", names::kEmv, kEmvCard},
    {"3B7D96000080318065B0831140C883009000", names::kEmv, kEmvCard},
    {"3B7F1300008031C0523C896402000B7083839000", names::kEmv, kEmvCard},
    {"3B88800100000000008187000F", names::kEmv, kEmvCard},
    {"3B6500002063CB6A00", names::kEmv, kEmvCard},
    {"3B6500002063CBA300", names::kEmv, kEmvCard},
    {"3B6500002063CBA5A0", names::kEmv, kEmvCard},
    {"3B8580012063CBA3A08F", names::kEmv, kEmvCard},
    {"3B8580012063CBAD80A1", names::kEmv, kEmvCard},
    {"3B8980018057454D5650524F438F", names::kEmv, kEmvCard},
    {"3B6D00000031C071D66419160100849000", names::kEmv, kEmvCard},
    {"3B6E000080318066B0840C016E0183009000", names::kEmv, kEmvCard},
    {"3B7F1300008031C052077D640566993683839000", names::kEmv, kEmvCard},
    {"33B8680014B4F4E4112203E", names::kEmv, kEmvCard},
    {"3BF718000081718042000063840C019000A7", names::kEmv, kEmvCard},
    {"3B8C80015005A966960000000080817171", names::kEmv, kEmvCard},
    {"3B8C80015006DCA8590000000080817106", names::kEmv, kEmvCard},
    {"3B6500002063CBAE80", names::kEmv, kEmvCard},
    {"3B6E00000031C071866502020404418390F0", names::kEmv, kEmvCard},
    {"3B680000990200D103042201", names::kEmv, kEmvCard},
    {"3B6B00000031C064084403760F9000", names::kEmv, kEmvCard},
    {"3B6E000080318066B1A30101210A83009000", names::kEmv, kEmvCard},
    {"3B7F96000080318065B0855956FB120FFE829000", names::kCertinomis, "Certinomis Token"},
    {"3BDB960080B1FE451F830031C164084022300F90000A", names::kCertigna, "Certigna Token"},
    {"3BFF1800008131FE45006B11050700012101434E531031804A", names::kCertinomis, "Certinomis Token"},
    {"3BDB960080B1FE451F830031C0641A71010007900033", names::kChambersign, "Chambersign Token"},
    {"3BDD18008131FE4580F9A000000077010800079000FE", names::kAirbus, "Airbus Token"},
    {"3BD518008131FE7D8073C82110F4", names::kSafenet, "Safenet Token"},
    {"3BFF9600008131804380318065B0850300EF120FFE82900066", names::kSafenet, "Safenet Token"},
    {"3BFF9600008131FE4380318065B0855956FB120FFE82900000", names::kSafenet, "Safenet Token"},
    {"3BFA1800008031FE45FE654944202F20504B4903", kEsteid, "Estonian eID (v3.5)"},
    {"3BDB960080B1FE451F830012233F536549440F9000F1", kEsteid, "Estonian eID (Idemia Card) e-Residency"},
    {"3BDF18FF8091FE1FC3003138644790ECC273140150829000BB", kJcob3, "Java Card Object 3 (JCOP3)"},
    {"3BFD1300008131FE158073C021C057597562694B657940", names::kYubikey, "Yubikey (Yubico) OTP+FIDO+CCID"},
}};

}  // namespace

// Makes a fresh map with its own strings on each call; ordinary lookups go through atr_catalogue,
// which calls this once.
AtrMap prep_atr_map() {
    log::Span span(kAtrLogTarget, "prep_atr_map");
    AtrMap map;
    // The list size is an upper bound, since repeated ATRs collapse into one key. Reserving it
    // avoids rehashing while the map fills.
    map.reserve(kEntries.size());
    for (const auto& e : kEntries) {
        // Assigning rather than inserting makes the later row win. For example,
        // 3B67000000000000009000 is listed twice: the second pass overwrites the pair with an
        // equal one, and the map keeps a single entry.
        map.insert_or_assign(std::string(e.atr), AtrEntry{std::string(e.module), std::string(e.description)});
    }
    return map;
}

// The reference stays valid until the process's static objects are destroyed, so callers may hold
// it without copying the map.
const AtrMap& atr_catalogue() {
    // A static local is initialised once even when several threads arrive together; the others
    // wait for the finished map. The building span is therefore logged on the first use only.
    static const AtrMap catalogue = prep_atr_map();
    return catalogue;
}

// Answers 0 both for a known first-generation card and for an unknown ATR, so the result cannot be
// used to test whether a card is in the catalogue. For 3B7F96000080318065B085040120120FFF829000 it
// gives 1 with the kBeid key and 0 with any other module.
std::size_t card_generation(std::string_view module, std::string_view atr) {
    // The cards of a later generation, by ATR (a later entry replaces an earlier one).
    static const auto later = [] {
        // The keys and pointers refer into kEntries, which has static storage, so they remain
        // valid for as long as this table is used.
        std::unordered_map<std::string_view, const RawEntry*> rows;
        for (const auto& e : kEntries) rows.insert_or_assign(e.atr, &e);
        // Filtering comes after all rows are in. If generation 0 rows were skipped during the
        // loop, an earlier row with a higher generation would survive a later generation 0 row for
        // the same ATR, and this table would disagree with the catalogue.
        std::erase_if(rows, [](const auto& row) { return row.second->generation == 0; });
        return rows;
    }();
    const auto found = later.find(atr);
    // The module must match as well, because generation numbers have meaning only within one
    // module.
    if (found == later.end() || found->second->module != module) return 0;
    return found->second->generation;
}

// A miss is an ordinary outcome, reported as an empty optional and not as an error. An empty ATR
// takes the same path, since no row has an empty key.
std::optional<AtrEntry> resolve_modules(std::string atr) {
    log::Span span(kAtrLogTarget, "resolve_modules");
    const auto& catalogue = atr_catalogue();
    const auto found = catalogue.find(atr);
    if (found == catalogue.end()) return std::nullopt;
    // Copies the pair out of the shared catalogue, so the caller may change or move its strings
    // freely.
    return found->second;
}

}  // namespace vrk::modules::mod_atr
