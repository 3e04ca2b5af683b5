/*
 * Checks the steps between the service's reader records and the API's answer, without a running
 * service. go_reader builds the incoming records; they are converted to Reader and Card with or
 * without catalogue data, then written as JSON or as diagnostic text. The query tests cover the
 * other input: read_query turns the query string into a ReadersQuery, which filter_readers applies
 * to unconverted records. Throughout, an absent field and an empty one are different cases and
 * often give different results.
 */
#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "modules/mod_readers/readers.hpp"
#include "modules/mod_readers/readers_routes.hpp"

namespace {

using namespace vrk::modules::mod_readers;
using vrk::json::to_string;

// Builds a record in which just the given fields are present. Calling a mutable_ accessor is
// enough to mark a message field as set, so nothing may be touched for an absent argument.
reader::GoReader go_reader(std::optional<std::string> id, std::optional<std::string> name,
                           std::optional<bool> pinpad = std::nullopt, std::optional<std::string> atr = std::nullopt,
                           bool card = false) {
    reader::GoReader r;
    if (id) r.mutable_id()->set_value(*id);
    if (name) r.mutable_name()->set_value(*name);
    if (pinpad) r.mutable_pinpad()->set_value(*pinpad);
    // An ATR implies a card, even when it is the empty string, while card alone gives a card whose
    // ATR is absent.
    if (card || atr) {
        auto* c = r.mutable_card();
        if (atr) c->mutable_atr()->set_value(*atr);
    }
    return r;
}

// An absent card or modules list drops its key from the JSON, whereas an empty description is
// still written as [].
TEST(ReadersRecords, JsonOfReadersAndCards) {
    EXPECT_EQ(to_string(Reader{"r1", "Reader One", false, std::nullopt}),
              R"({"id":"r1","name":"Reader One","pinpad":false})");
    EXPECT_EQ(to_string(Reader{"r1", "R", true, Card{"3B00", {}, std::nullopt}}),
              R"({"id":"r1","name":"R","pinpad":true,"card":{"atr":"3B00","description":[]}})");
    EXPECT_EQ(to_string(Card{"3B00", {"D \"x\""}, std::vector<std::string>{"beid"}}),
              R"({"atr":"3B00","description":["D \"x\""],"modules":["beid"]})");
}

TEST(ReadersRecords, ConversionDefaultsAndCatalogue) {
    const std::string beid = "3B9894400AA503010101AD1310";
    // Absent fields.
    EXPECT_EQ(to_reader(go_reader(std::nullopt, std::nullopt)), (Reader{"none", "none", false, std::nullopt}));
    // A card without an ATR is still a card, with an empty ATR.
    EXPECT_EQ(to_reader(go_reader("a", "A", true, std::nullopt, true)), (Reader{"a", "A", true, Card{}}));
    // A missing ATR becomes an empty string, which the catalogue does not hold, so the annotating
    // conversion adds nothing and both conversions agree.
    EXPECT_EQ(to_reader_with_modules(go_reader("a", "A", true, std::nullopt, true)), (Reader{"a", "A", true, Card{}}));
    // Plain conversion never annotates.
    EXPECT_EQ(to_reader(go_reader("a", "A", false, beid)), (Reader{"a", "A", false, Card{beid, {}, std::nullopt}}));
    // A catalogue hit fills both fields from one entry: its text becomes the single description
    // and its key the single module.
    EXPECT_EQ(to_reader_with_modules(go_reader("a", "A", false, beid)),
              (Reader{"a", "A", false,
                      Card{beid, {"Belgium Electronic ID card (eID)"}, std::vector<std::string>{"beid"}}}));
    // Unknown and lower-case ATRs are not annotated.
    for (const std::string atr : {"3B00", "3b9894400aa503010101ad1310", ""}) {
        SCOPED_TRACE(atr);
        EXPECT_EQ(to_reader_with_modules(go_reader("a", "A", false, atr)),
                  (Reader{"a", "A", false, Card{atr, {}, std::nullopt}}));
    }
    // Without a card there is nothing to annotate, and no empty card may appear.
    EXPECT_EQ(to_reader_with_modules(go_reader("b", "B", true)), (Reader{"b", "B", true, std::nullopt}));
}

TEST(ReadersRecords, DiagnosticForms) {
    EXPECT_EQ(debug_string(Reader{"r1", "R", false, Card{"3B", {"d"}, std::vector<std::string>{"beid"}}}),
              R"(Reader { id: "r1", name: "R", pinpad: false, card: Some(Card { atr: "3B", description: ["d"], modules: Some(["beid"]) }) })");
    // The raw record shows what was sent, so absent fields print as None and present ones as Some,
    // while the converted form above prints id, name and pinpad bare because defaults have filled
    // them.
    EXPECT_EQ(debug_string(go_reader("r1", std::nullopt, true, "3B")),
              R"(GoReader { id: Some("r1"), name: None, pinpad: Some(true), card: Some(GoCard { atr: Some("3B") }) })");
}

// Names and values are case-sensitive, so CardInserted is just an unknown name and is ignored,
// while the value True is refused. A known name may occur once, even if the repeat has the same
// value; unknown names may repeat. "excluded=" gives a present, empty string, unlike a missing
// parameter.
TEST(ReadersQueryReading, ValuesAndRefusals) {
    const struct {
        const char* query;
        bool ok;
        std::optional<std::string> excluded;
        std::optional<bool> card_inserted;
    } cases[] = {
        {"", true, std::nullopt, std::nullopt},
        {"cardInserted=true", true, std::nullopt, true},
        {"cardInserted=false&other=1&other=2", true, std::nullopt, false},
        {"excluded=a,+b", true, "a, b", std::nullopt},
        {"excluded=%20pad&cardInserted=true", true, " pad", true},
        {"excluded=", true, "", std::nullopt},
        {"cardInserted=yes", false, std::nullopt, std::nullopt},
        {"cardInserted=True", false, std::nullopt, std::nullopt},
        {"cardInserted=1", false, std::nullopt, std::nullopt},
        {"cardInserted=true&cardInserted=true", false, std::nullopt, std::nullopt},
        {"excluded=a&excluded=b", false, std::nullopt, std::nullopt},
        {"CardInserted=yes", true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto read = vrk::gen_api::read_query<ReadersQuery>(c.query);
        // The error is read just when there is one, since a query that was wrongly accepted also
        // fails this check and holds no error.
        ASSERT_EQ(static_cast<bool>(read), c.ok) << (read ? "" : read.error());
        // A refused query has no value, so the field checks below must be skipped.
        if (!c.ok) continue;
        EXPECT_EQ(read->excluded, c.excluded);
        EXPECT_EQ(read->card_inserted, c.card_inserted);
    }
}

std::vector<std::string> names(const std::vector<reader::GoReader>& readers) {
    std::vector<std::string> out;
    for (const auto& r : readers) out.push_back(r.has_name() ? r.name().value() : "<none>");
    return out;
}

TEST(ReadersFilter, CardAndExclusionFiltersKeepOrder) {
    // Reader 3 has a card without an ATR and must still count as having one; reader 6 has no name.
    const std::vector<reader::GoReader> listed = {
        go_reader("1", "Hello World", false, "3B00"), go_reader("2", "Othello Reader"),
        go_reader("3", "Hallo", false, std::nullopt, true), go_reader("4", "Usb pad"),
        go_reader("5", "Pad reader", false, "3B01"), go_reader("6", std::nullopt),
        go_reader("7", "ÉCRAN Straße"),
    };
    using V = std::vector<std::string>;
    // Terms are split at commas, kept with their spaces and searched for in the name without
    // regard to case, so "hello" also drops "Othello Reader". With "a, r" the terms are "a" and "
    // r": "Hello World" stays, as its r follows no space. An empty term matches every reader, so
    // "x," empties the list, but a wholly empty parameter excludes nothing.
    const struct {
        std::optional<std::string> excluded;
        std::optional<bool> card_inserted;
        V expected;
    } cases[] = {
        {std::nullopt, std::nullopt, {"Hello World", "Othello Reader", "Hallo", "Usb pad", "Pad reader", "<none>", "ÉCRAN Straße"}},
        {std::nullopt, true, {"Hello World", "Hallo", "Pad reader"}},
        {std::nullopt, false, {"Othello Reader", "Usb pad", "<none>", "ÉCRAN Straße"}},
        {"hello", std::nullopt, {"Hallo", "Usb pad", "Pad reader", "<none>", "ÉCRAN Straße"}},
        {"HELLO", true, {"Hallo", "Pad reader"}},
        {"", std::nullopt, {"Hello World", "Othello Reader", "Hallo", "Usb pad", "Pad reader", "<none>", "ÉCRAN Straße"}},
        {"x,", std::nullopt, {}},
        {",", std::nullopt, {}},
        {" pad", std::nullopt, {"Hello World", "Othello Reader", "Hallo", "Pad reader", "<none>", "ÉCRAN Straße"}},
        {"a, r", std::nullopt, {"Hello World", "<none>"}},
        {"Écran", std::nullopt, {"Hello World", "Othello Reader", "Hallo", "Usb pad", "Pad reader", "<none>"}},
        {"zzz,zzz", false, {"Othello Reader", "Usb pad", "<none>", "ÉCRAN Straße"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.excluded.value_or("<absent>"));
        // When both filters are set a reader must pass both: "HELLO" with true first limits the
        // list to readers 1, 3 and 5, and reader 1 then falls to the name.
        ReadersQuery q{c.excluded, c.card_inserted};
        EXPECT_EQ(names(filter_readers(listed, q)), c.expected);
    }
}

}  // namespace
