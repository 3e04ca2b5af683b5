/*
 * In these cases validate_algorithm refuses only blank names, with InvalidAlgorithm; md5 passes
 * although the list it is given does not contain it.
 */
#include "commons/utils/algorithm_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vrk::commons::utils {
namespace {

TEST(AlgorithmName, OnlyBlankNamesFail) {
    const std::vector<std::string> allowed = {"sha256", "sha384", "sha512"};
    EXPECT_TRUE(validate_algorithm("  SHA256 ", allowed));
    EXPECT_TRUE(validate_algorithm("md5", allowed));
    // U+2003 in front and U+00A0 behind do not matter.
    EXPECT_TRUE(validate_algorithm("\xE2\x80\x83sha512\xC2\xA0", allowed));
    for (const char* blank : {"", "   ", "\t\n", "\xE2\x80\x83"}) {
        const auto r = validate_algorithm(blank, allowed);
        ASSERT_FALSE(r) << blank;
        EXPECT_EQ(r.error(), VRKError::InvalidAlgorithm);
    }
}

}  // namespace
}  // namespace vrk::commons::utils
