// A token module's route set: which rows it registers, in which order, under
// which method, path and name; and which orders a module may give.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "modules/frames/token_route_set.hpp"

namespace {

namespace frames = vrk::modules::frames;
using frames::TokenRow;

// The name is the default path segment: kStandardRows sets no path_name and gets
// /modules/demo/..., while kOwnRows replaces the segment with demo-eid.
constexpr frames::CardModule kDemo{.name = "demo", .target = "vrk_api::modules::mod_demo::demo"};

// These two coroutines only give the row templates something to bind. The route tests check that a
// handler factory exists and do not run the handler.
boost::asio::awaitable<vrk::Result<vrk::commons::DataResponse>> demo_step(const frames::CardCall&) {
    co_return vrk::commons::DataResponse{};
}

boost::asio::awaitable<frames::PinOutcome<std::optional<std::string>>> demo_sign(
    const frames::CardCall&, vrk::gen_api::SignRequest, std::optional<vrk::core::SecretString>, std::optional<bool>) {
    co_return frames::PinOutcome<std::optional<std::string>>{std::optional<std::string>{}};
}

struct Row {
    const char* method;
    const char* pattern;
    const char* name;
};

// N is deduced because a route set is a std::array whose length depends on the rows given. The
// fatal size check comes first and leaves the helper on a mismatch, so routes[i] below stays
// within the array.
template <std::size_t N>
void expect_rows(const std::array<vrk::gen_api::Route, N>& routes, std::initializer_list<Row> expected) {
    ASSERT_EQ(routes.size(), expected.size());
    std::size_t i = 0;
    for (const Row& row : expected) {
        // Names the row in each failure message, which otherwise would show only the helper's own
        // line.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(routes[i].method, row.method);
        EXPECT_EQ(routes[i].pattern, row.pattern);
        EXPECT_EQ(routes[i].name, row.name);
        EXPECT_NE(routes[i].make, nullptr);
        // The error code and the marker flag are the same for each row in these tests, standard or
        // own, so they are checked here and not listed in Row.
        EXPECT_EQ(routes[i].on_exception, vrk::VRKError::VRKGenericError);
        EXPECT_FALSE(routes[i].marker_required);
        ++i;
    }
}

// Only the rows given, in the standard order whatever the fields' order.
constexpr frames::TokenRows kStandardRows{
    .address = frames::unsupported_read("address unsupported"),
    .info = frames::info_row,
    .reset_bulk_pin = frames::reset_bulk_pin_row,
    .sign_raw = frames::sign_row<demo_sign>,
    .authenticate = frames::card_row<frames::Counted::authenticate, demo_step>,
    .pin_counter = frames::unsupported<void>,
};

// Six rows are given and six routes come out; rows left unset, such as info's neighbours version
// or sign, register nothing. The reset-bulk-pin path has no reader segment, unlike the other five.
TEST(TokenRouteSet, RegistersTheGivenRowsInTheStandardOrder) {
    expect_rows(frames::token_routes<kDemo, kStandardRows>(),
                {
                    {"GET", "/modules/demo/apps/token/readers/{reader_id}/address", "read_address"},
                    {"GET", "/modules/demo/apps/token/readers/{reader_id}/info", "read_token_info"},
                    {"GET", "/modules/demo/apps/token/reset-bulk-pin", "get_reset_bulk_pin"},
                    {"POST", "/modules/demo/apps/token/readers/{reader_id}/sign_raw", "post_sign_raw"},
                    {"POST", "/modules/demo/apps/token/readers/{reader_id}/authenticate", "post_authenticate"},
                    {"POST", "/modules/demo/apps/token/readers/{reader_id}/pin-counter", "post_pin_counter"},
                });
}

// The module's own order, own route name and own path segment.
constexpr TokenRow kOwnOrder[] = {TokenRow::pin_counter, TokenRow::supported_algorithms, TokenRow::info};
// Used by kAmended below, which adds an address row: the order must then list four rows, because
// an order has to name each given row once.
constexpr TokenRow kOwnOrderWithAddress[] = {TokenRow::address, TokenRow::pin_counter, TokenRow::supported_algorithms,
                                             TokenRow::info};
// named() changes only the route name; the path keeps the segment supported-algorithms. The name's
// spelling is part of what the tests compare, so it must match the expected rows letter for
// letter.
constexpr frames::TokenRows kOwnRows{
    .info = frames::info_row,
    .supported_algorithms = frames::card_row<frames::Counted::read, demo_step>.named("read_supported_alogrithms"),
    .pin_counter = frames::unsupported<vrk::gen_api::VerifyPinRequest>,
    .order = kOwnOrder,
    .path_name = "demo-eid",
};

TEST(TokenRouteSet, KeepsTheModulesOwnOrderNameAndPathSegment) {
    expect_rows(frames::token_routes<kDemo, kOwnRows>(),
                {
                    {"POST", "/modules/demo-eid/apps/token/readers/{reader_id}/pin-counter", "post_pin_counter"},
                    {"GET", "/modules/demo-eid/apps/token/readers/{reader_id}/supported-algorithms",
                     "read_supported_alogrithms"},
                    {"GET", "/modules/demo-eid/apps/token/readers/{reader_id}/info", "read_token_info"},
                });
}

// A module's own routes follow its standard rows, their paths below its own
// path segment, made like the standard rows of their kind.
constexpr frames::TokenRoute kCounter{"GET", "readers/{reader_id}/counter", "read_counter",
                                      frames::card_row<frames::Counted::read, demo_step>};
// An own route's pattern is relative and need not contain a reader: counters/reset becomes
// /modules/demo-eid/apps/token/counters/reset.
constexpr frames::TokenRoute kReset{"POST", "counters/reset", "post_reset_counters", frames::unsupported<void>};

// The three rows of kOwnRows come first in their own order, then kCounter and kReset in the order
// of the template arguments, five in all.
TEST(TokenRouteSet, AddsTheModulesOwnRoutesAfterItsStandardRows) {
    expect_rows(frames::with_routes<kDemo, kOwnRows, kCounter, kReset>(),
                {
                    {"POST", "/modules/demo-eid/apps/token/readers/{reader_id}/pin-counter", "post_pin_counter"},
                    {"GET", "/modules/demo-eid/apps/token/readers/{reader_id}/supported-algorithms",
                     "read_supported_alogrithms"},
                    {"GET", "/modules/demo-eid/apps/token/readers/{reader_id}/info", "read_token_info"},
                    {"GET", "/modules/demo-eid/apps/token/readers/{reader_id}/counter", "read_counter"},
                    {"POST", "/modules/demo-eid/apps/token/counters/reset", "post_reset_counters"},
                });
}

// Without routes of its own a module's routes are its standard rows.
constexpr auto kStandardOnly = frames::with_routes<kDemo, kStandardRows>();
// Evaluated at compile time, so a difference stops the build and no test needs to run. It also
// shows that both functions work in constant expressions.
static_assert(std::ranges::equal(kStandardOnly, frames::token_routes<kDemo, kStandardRows>(),
                                 [](const auto& a, const auto& b) {
                                     // Compares what identifies a route: method, pattern and name.
                                     // The handler factory and the error settings take no part.
                                     return a.method == b.method && a.pattern == b.pattern && a.name == b.name;
                                 }));

// Amending rows replaces the rows the change gives and keeps the others; an
// order or path segment the change names replaces the base's.
constexpr frames::TokenRows kAmended = kOwnRows.amended({
    .address = frames::unsupported_read("address unsupported"),
    .info = frames::unsupported<void>,
    .order = kOwnOrderWithAddress,
});
// The base has no address row, so this one comes from the change alone.
static_assert(frames::row_of(kAmended, TokenRow::address).text == "address unsupported");
// An unsupported row without a message has empty text, yet counts as given. Whether a row exists
// must therefore be read from given and not from the text.
static_assert(frames::row_of(kAmended, TokenRow::info).text.empty() && frames::row_of(kAmended, TokenRow::info).given);
// The change does not mention this row, so the base's row stays, together with the route name set
// through named().
static_assert(frames::row_of(kAmended, TokenRow::supported_algorithms).name == "read_supported_alogrithms");
static_assert(!frames::row_of(kAmended, TokenRow::sign).given);
// path_name comes from the base, as the change sets none. The order has four entries, so it is the
// change's and not the base's three.
static_assert(kAmended.path_name == "demo-eid" && kAmended.order.size() == 4);
// Compares addresses and not contents: an empty change must leave the order viewing the very array
// kOwnOrder.
static_assert(kOwnRows.amended({}).order.data() == kOwnRows.order.data());

// The info row now answers as unsupported but still registers as read_token_info under the same
// path. Replacing a row's handler leaves its place in the route table alone.
TEST(TokenRouteSet, AmendedRowsRegisterInTheChangesOrder) {
    expect_rows(frames::token_routes<kDemo, kAmended>(),
                {
                    {"GET", "/modules/demo-eid/apps/token/readers/{reader_id}/address", "read_address"},
                    {"POST", "/modules/demo-eid/apps/token/readers/{reader_id}/pin-counter", "post_pin_counter"},
                    {"GET", "/modules/demo-eid/apps/token/readers/{reader_id}/supported-algorithms",
                     "read_supported_alogrithms"},
                    {"GET", "/modules/demo-eid/apps/token/readers/{reader_id}/info", "read_token_info"},
                });
}

// An own order lists each row the module gives once, and no other.
constexpr TokenRow kTwice[] = {TokenRow::info, TokenRow::info};
// Leaves out info, which with_order gives.
constexpr TokenRow kMissing[] = {TokenRow::address};
// Names version, which with_order does not give, besides the two rows it does.
constexpr TokenRow kForeign[] = {TokenRow::address, TokenRow::info, TokenRow::version};
// Reverses the order in which with_order's initialiser names the rows, which is allowed: the check
// is about which rows are listed, not about their sequence.
constexpr TokenRow kExact[] = {TokenRow::info, TokenRow::address};
// Gives exactly two rows, address and info, so that only the order differs between the checks
// below.
constexpr frames::TokenRows with_order(std::span<const TokenRow> order) {
    return frames::TokenRows{.address = frames::unsupported<void>, .info = frames::info_row, .order = order};
}
// kTwice has two entries for two given rows, so comparing the counts would let it pass; the
// repeated entry has to be noticed itself.
static_assert(!frames::detail::order_fits(with_order(kTwice)));
static_assert(!frames::detail::order_fits(with_order(kMissing)));
static_assert(!frames::detail::order_fits(with_order(kForeign)));
static_assert(frames::detail::order_fits(with_order(kExact)));
// Rows that set no order of their own fit as well and register in the standard order.
static_assert(frames::detail::order_fits(kStandardRows));

TEST(TokenRouteSet, InformationRecordCarriesTheDescriptorsFlag) {
    // The flag is set here to a value other than the one kDemo ends up with. The last check reads
    // kDemo, which leaves the flag out and must report false, so a constant answer would fail one
    // of the two.
    constexpr frames::CardModule kHashing{.name = "hashing", .target = "t", .is_hashed_by_token = true};
    const vrk::commons::ModuleInfo info = frames::token_info(kHashing);
    // Fatal, because the lines below dereference the optional module.
    ASSERT_TRUE(info.module.has_value());
    EXPECT_EQ(info.module->name, "hashing");
    EXPECT_EQ(info.module->is_hashed_by_token, true);
    EXPECT_EQ(info.info_type, vrk::commons::ModuleInfoType::Token);
    EXPECT_EQ(frames::token_info(kDemo).module->is_hashed_by_token, false);
}

}  // namespace
