// The table of built paths beside the test programs (tests/support/built_paths.hpp).
#include "support/built_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vrk::test::built_path;
using vrk::test::built_paths_detail::read_table;

// The message of what `call` throws, empty when it throws nothing.
template <typename Call>
std::string built_paths_failure(Call call) {
    // Only std::runtime_error is turned into text. Another exception type passes through and fails
    // the test that made the call.
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

TEST(BuiltPaths, TheMacrosAnswerThisBuildsPaths) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(VRK_SOURCE_DIR) / "tests" / "support" / "built_paths.hpp"))
        << VRK_SOURCE_DIR;
    // access() with X_OK returns 0 only if this process may execute the file, so a missing binary
    // fails here too.
    EXPECT_EQ(::access(std::string(VRK_API_BIN).c_str(), X_OK), 0) << VRK_API_BIN;
    // Read once and kept: the same string each time.
    EXPECT_EQ(&built_path("VRK_API_BIN"), &built_path("VRK_API_BIN"));
}

TEST(BuiltPaths, ANameTheTableLacksFailsNamingIt) {
    const std::string failure = built_paths_failure([] { (void)built_path("VRK_NO_SUCH_PATH"); });
    EXPECT_NE(failure.find("VRK_NO_SUCH_PATH"), std::string::npos) << failure;
}

TEST(BuiltPaths, AMissingTableFailsNamingItsFile) {
    const vrk::test::TempDir dir;
    const fs::path missing = dir / "built_paths";
    // Calls read_table directly, because built_path keeps the table it has read and offers no way
    // to name another file.
    const std::string failure = built_paths_failure([&] { (void)read_table(missing); });
    EXPECT_NE(failure.find(missing.string()), std::string::npos) << failure;
}

TEST(BuiltPaths, APathKeepsEverythingAfterTheFirstEqualsSign) {
    const vrk::test::TempDir dir;
    // The first line splits into "VRK_A" and "/a/b=c d". The line without an equals sign and the
    // one with an empty name are dropped, while "VRK_B=" stays with an empty value, which leaves
    // two entries.
    vrk::test::write_text(dir / "built_paths", "VRK_A=/a/b=c d\nno equals sign\n=/nameless\nVRK_B=\n");
    const auto table = read_table(dir / "built_paths");
    EXPECT_EQ(table.at("VRK_A"), "/a/b=c d");
    EXPECT_EQ(table.at("VRK_B"), "");
    EXPECT_EQ(table.size(), 2u);
}

}  // namespace
