// Every vrk-api route row, in registration order, against the list checked in
// beside this test (route_rows.txt): method, path, span name, span target,
// the error an escaping exception answers, the client-marker rule and the
// body kind. Moving rows between modules, files or builders must leave this
// list byte for byte as it is. After an intended route change, regenerate the
// list from the copy the failing test writes (its path is in the failure).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/app.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "gen_api/route.hpp"
#include "support/temp_dir.hpp"

namespace {

std::string route_rows() {
    std::ostringstream out;
    for (const auto* module : vrk::api::api_modules(true)) {
        const bool v3 = module->mount == vrk::gen_api::Mount::v3;
        out << "module " << (module->name.empty() ? "-" : module->name) << " " << module->target << " "
            << (v3 ? "v3" : "root") << "\n";
        for (const auto& route : module->routes) {
            out << "  " << route.method << " " << (v3 ? "/v3" : "") << route.pattern << " " << route.name << " "
                << vrk::name(route.on_exception) << (route.marker_required ? " marker" : "")
                << (route.body == vrk::http::Body::streamed ? " streamed" : "") << "\n";
        }
    }
    return out.str();
}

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
