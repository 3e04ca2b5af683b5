// The README's route lists ("Every route of vrk-api", "... of vrk-reg") against the
// routers' rows: every row of every vrk-api module and of vrk-reg is listed,
// and the list names no route that does not exist. Variable segments compare
// by position only ("{id}" and "{reader_id}" are one route).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "api/app.hpp"
#include "gen_api/route.hpp"
#include "sys/system_routes.hpp"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string route_key(std::string method, const std::string& path) {
    static const std::regex kVariable(R"(\{[^}/]*\})");
    return method + " " + std::regex_replace(path, kVariable, "{}");
}

std::string path_of(const vrk::gen_api::Module& module, std::string_view pattern) {
    return (module.mount == vrk::gen_api::Mount::v3 ? "/v3" : "") + std::string(pattern);
}

// The routes "`METHOD /path`" named in a section of the README's route list:
// from `heading` to the next heading.
std::set<std::string> readme_routes(const std::string& heading) {
    const std::string readme = read_file(VRK_SOURCE_DIR "/README.md");
    const auto start = readme.find("\n" + heading + "\n");
    if (start == std::string::npos) return {};
    const auto end = readme.find("\n#", start + heading.size() + 2);
    const std::string section = readme.substr(start, end - start);
    static const std::regex kRoute(R"(`(GET|POST|PUT|PATCH|DELETE) (/[^`]*)`)");
    std::set<std::string> routes;
    for (std::sregex_iterator it(section.begin(), section.end(), kRoute), last; it != last; ++it)
        routes.insert(route_key((*it)[1], (*it)[2]));
    return routes;
}

void expect_same(const std::set<std::string>& rows, const std::set<std::string>& listed) {
    for (const auto& row : rows) EXPECT_TRUE(listed.contains(row)) << "the README does not list " << row;
    for (const auto& line : listed) EXPECT_TRUE(rows.contains(line)) << "the README lists " << line << ", no such route";
}

TEST(ReadmeRoutes, EveryApiRouteIsListedAndNoOther) {
    std::set<std::string> rows;
    for (const auto* module : vrk::api::api_modules(true))
        for (const auto& route : module->routes) rows.insert(route_key(std::string(route.method), path_of(*module, route.pattern)));
    ASSERT_GT(rows.size(), 100u);
    expect_same(rows, readme_routes("### Every route of vrk-api"));
}

// vrk-reg mounts its system rows from a table and its registry rows one by
// one (src/registry/reg_impl.cpp, `info(method, pattern, name)`), all in "/v3"
// but the system ones.
TEST(ReadmeRoutes, EveryRegistryRouteIsListedAndNoOther) {
    std::set<std::string> rows;
    for (const auto& route : vrk::sys::kRegSystemModule.routes)
        rows.insert(route_key(std::string(route.method), path_of(vrk::sys::kRegSystemModule, route.pattern)));
    const std::string source = read_file(VRK_SOURCE_DIR "/src/registry/reg_impl.cpp");
    static const std::regex kRow(R"re(info\("([A-Z]+)", "(/[^"]*)")re");
    for (std::sregex_iterator it(source.begin(), source.end(), kRow), end; it != end; ++it)
        rows.insert(route_key((*it)[1], "/v3" + (*it)[2].str()));
    ASSERT_GT(rows.size(), 8u);
    expect_same(rows, readme_routes("### Every route of vrk-reg"));
}

}  // namespace
