// Every vrk-api route row, in registration order, against the list checked in
// beside this test (route_rows.txt): method, path, span name, span target,
// the error an escaping exception answers, the client-marker rule and the
// body kind. Moving rows between modules, files or builders must leave this
// list byte for byte as it is. The rows are what scripts/routes prints: after
// an intended route change, `scripts/routes > tests/unit/api/route_rows.txt`
// (the failing test also writes this build's rows; its path is in the failure).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/route_rows.hpp"
#include "support/temp_dir.hpp"

namespace {

using vrk::test::route_rows;

TEST(RouteRows, EveryRowAsCheckedIn) {
    const std::string expected = vrk::test::read_text(VRK_SOURCE_DIR "/tests/unit/api/route_rows.txt");
    const std::string actual = route_rows();
    if (actual == expected) return;
    const char* tmp = std::getenv("VRK_TEST_TMP");
    const std::filesystem::path dir = tmp != nullptr ? tmp : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(dir);
    const auto written = dir / "route_rows.actual.txt";
    std::ofstream(written, std::ios::binary) << actual;
    FAIL() << "the route rows differ from tests/unit/api/route_rows.txt; this build's rows: " << written.string();
}

}  // namespace
