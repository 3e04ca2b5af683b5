// The generation choice and the all-data query line of the Belgian eID routes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "modules/mod_beid/beid.hpp"
#include "modules/mod_beid/beid_routes.hpp"

namespace {

using namespace vrk::modules::mod_beid;

// The comparison takes the text as it stands. Lower case, blanks between the bytes, a trailing
// blank or line feed, one byte more, one byte less and an empty text all give false, so a caller
// has to pass upper-case hex without separators.
TEST(BeidGeneration, OnlyTheExact18AtrChoosesGeneration18) {
    const struct {
        std::string atr;
        bool v18;
    } cases[] = {
        {"3B7F96000080318065B085040120120FFF829000", true},
        {"3b7f96000080318065b085040120120fff829000", false},
        {"3B 7F 96 00 00 80 31 80 65 B0 85 04 01 20 12 0F FF 82 90 00", false},
        {"3B7F96000080318065B085040120120FFF829000 ", false},
        {"3B7F96000080318065B085040120120FFF829000\n", false},
        {"3B7F96000080318065B085040120120FFF82900000", false},
        {"3B7F96000080318065B085040120120FFF8290", false},
        {"3B9894400AA503010101AD1310", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.atr);
        EXPECT_EQ(beid::check_atr(c.atr), c.v18);
    }
}

// An absent filter and a present but empty one must stay distinguishable: None against Some([]).
// Elements are joined with a comma and a blank; quotes, backslashes, line feeds and tabs are
// escaped, while UTF-8 text such as è passes through unchanged.
TEST(BeidAllData, FilterDebugForm) {
    using Filter = std::optional<std::vector<std::string>>;
    const struct {
        Filter filter;
        std::string form;
    } cases[] = {
        {std::nullopt, "None"},
        {Filter{std::vector<std::string>{}}, "Some([])"},
        {Filter{{"address", "rn"}}, R"(Some(["address", "rn"]))"},
        {Filter{{"a,b", ""}}, R"(Some(["a,b", ""]))"},
        {Filter{{"q\"\\\n\t"}}, R"(Some(["q\"\\\n\t"]))"},
        {Filter{{"Li\xC3\xA8ge"}}, "Some([\"Li\xC3\xA8ge\"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(filter_debug_form(c.filter), c.form);
    }
}

}  // namespace
