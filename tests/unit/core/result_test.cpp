/*
 * Exercises Result as a function's return value, through its named builders, with a move-only
 * value and in its void form. A plain value or error converts implicitly when the two types
 * differ; success and failure name the side explicitly and are needed when they are the same.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using vrk::Result;

struct Record {
    std::string name;
    int size = 0;
};

// A parser's shape: a record, or the text that says why there is none.
Result<Record, std::string> parse_record(const std::string& text) {
    // The type returned picks the side: a std::string becomes the error, a Record the value.
    if (text.empty()) return std::string("empty input");
    return Record{text, static_cast<int>(text.size())};
}

TEST(Result, ValueOrFailureText) {
    const auto ok = parse_record("abc");
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(static_cast<bool>(ok));
    EXPECT_EQ(ok->name, "abc");
    EXPECT_EQ((*ok).size, 3);

    const auto bad = parse_record("");
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(static_cast<bool>(bad));
    EXPECT_EQ(bad.error(), "empty input");
    // Asking a failure for its value throws instead of returning something unset.
    EXPECT_THROW((void)bad.value(), std::bad_variant_access);
}

TEST(Result, SameValueAndErrorTypeNeedsTheNamedBuilders) {
    using Text = Result<std::string, std::string>;
    // Checked at compile time, so allowing the bare text would break the build.
    static_assert(!std::is_constructible_v<Text, std::string>, "a bare text would be ambiguous");
    const auto ok = Text::success("value");
    const auto bad = Text::failure("why");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "value");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "why");
}

TEST(Result, NamedBuildersMatchTheImplicitOnes) {
    using R = Result<int, std::string>;
    EXPECT_EQ(*R::success(7), 7);
    EXPECT_EQ(R::failure("no").error(), "no");
    R implicit_value = 7;
    EXPECT_EQ(*implicit_value, 7);
}

TEST(Result, MoveOnlyValueIsMovedOut) {
    Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
    // A unique_ptr cannot be copied, so value() is called on an rvalue to let it leave the result.
    std::unique_ptr<int> taken = std::move(r).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 5);

    Result<std::vector<int>, std::string> list = std::vector<int>{1, 2};
    // Changes the stored vector in place, taking it from 2 elements to 3.
    list->push_back(3);
    EXPECT_EQ(list.value().size(), 3u);
}

TEST(Result, VoidCarriesOnlyTheError) {
    // With no value to give, default construction means success.
    const Result<void, std::string> ok;
    EXPECT_TRUE(ok.has_value());
    using Outcome = Result<void, std::string>;
    EXPECT_TRUE(Outcome::success());
    const Result<void, std::string> bad = std::string("failed");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "failed");
    EXPECT_EQ(Outcome::failure("x").error(), "x");
}

}  // namespace
