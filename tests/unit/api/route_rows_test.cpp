// Every vrk-api route row, in registration order, against the list checked in
// beside this test (route_rows.txt): method, path, span name, span target,
// the error an escaping exception answers, the client-marker rule and the
// body kind, and on each PKCS#11 vendor's module line the answers its
// descriptor gives where vendors differ (a vendor added or changed is a
// reviewed diff of this list). Moving rows between modules, files or builders must leave this
// list byte for byte as it is. The rows are what scripts/routes prints: after
// an intended route change, `scripts/routes > tests/unit/api/route_rows.txt`
// (the failing test also writes this build's rows; its path is in the failure).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "modules/mod_pkcs11_vendors/pkcs11_vendors.hpp"
#include "support/built_paths.hpp"
#include "support/route_rows.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace {

using vrk::test::route_rows;

TEST(RouteRows, EveryRowAsCheckedIn) {
    const std::string expected =
        vrk::test::read_text(std::filesystem::path(VRK_SOURCE_DIR) / "tests/unit/api/route_rows.txt");
    const std::string actual = route_rows();
    if (actual == expected) return;
    const char* tmp = std::getenv("VRK_TEST_TMP");
    const std::filesystem::path dir = tmp != nullptr ? tmp : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(dir);
    const auto written = dir / "route_rows.actual.txt";
    std::ofstream(written, std::ios::binary) << actual;
    // The first line that differs, so the failure says what moved.
    std::istringstream want(expected), have(actual);
    std::string want_line, have_line;
    int line = 0;
    for (;;) {
        ++line;
        const bool more_wanted = static_cast<bool>(std::getline(want, want_line));
        const bool more_had = static_cast<bool>(std::getline(have, have_line));
        if (!more_wanted) want_line = "(end)";
        if (!more_had) have_line = "(end)";
        if (want_line != have_line || (!more_wanted && !more_had)) break;
    }
    FAIL() << "the route rows differ from tests/unit/api/route_rows.txt; this build's rows: " << written.string()
           << "\nfirst difference, line " << line << ":\n  checked in: " << want_line << "\n  this build: "
           << have_line;
}

// Each vendor of the vendor table prints its answers on its module line, and
// no other module does: a vendor whose module the list no longer recognises
// would lose them from the checked-in rows without a diff saying so.
TEST(RouteRows, EveryVendorLineCarriesItsAnswers) {
    std::set<std::string> vendors;
    for (const auto& vendor : vrk::modules::mod_pkcs11_vendors::kVendors) vendors.emplace(vendor.name);
    std::set<std::string> with_answers;
    std::istringstream lines(route_rows());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("module ")) continue;
        const std::string name = line.substr(7, line.find(' ', 7) - 7);
        const bool answers = line.find(" isHashedByToken=") != std::string::npos;
        EXPECT_EQ(answers, vendors.contains(name)) << line;
        if (answers) with_answers.insert(name);
    }
    EXPECT_EQ(with_answers, vendors);
}

// scripts/routes brings vrk-route-rows up to date before it runs it; when
// that build fails, what the script shows is the compiler's error, and it
// fails. A scratch tree stands in for the checkout: the script, a preset and
// a program that does not compile, built with Ninja as the presets build
// (Ninja writes the compiler's errors to its standard output).
TEST(RoutesScript, ABuildThatFailsShowsTheCompilersErrors) {
    namespace fs = std::filesystem;
    const vrk::test::TempDir top;
    const fs::path root = top.path();
    fs::create_directories(root / "scripts");
    fs::copy_file(fs::path(VRK_SOURCE_DIR) / "scripts" / "routes", root / "scripts" / "routes");
    vrk::test::write_text(root / "CMakePresets.json",
                          R"({"version":3,"configurePresets":[{"name":"default","binaryDir":"${sourceDir}/build"}]})");
    vrk::test::write_text(root / "CMakeLists.txt",
                          "cmake_minimum_required(VERSION 3.16)\nproject(scratch CXX)\nadd_executable(vrk-route-rows rows.cpp)\n");
    vrk::test::write_text(root / "rows.cpp", "int main() { return no_such_name_in_the_rows; }\n");
    const auto configured =
        vrk::test::run_command("cmake -G Ninja -S '" + root.string() + "' -B '" + (root / "build").string() + "' >/dev/null");
    ASSERT_EQ(configured.status, 0) << configured.output;
    // Its standard error alone: standard output is for the rows.
    const auto run =
        vrk::test::run_command("{ python3 '" + (root / "scripts" / "routes").string() + "' 2>&1 >/dev/null; }");
    EXPECT_NE(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_NE(run.output.find("no_such_name_in_the_rows"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("rows.cpp"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("routes: the build of vrk-route-rows in " + (root / "build").string() + " failed"),
              std::string::npos)
        << run.output;
}

}  // namespace
