// The page developer guide's route lists (docs/api.md) ("Every route of vrk-api", "... of vrk-reg") against the
// routers' rows: every row of every vrk-api module and of vrk-reg is listed,
// and the list names no route that does not exist. Variable segments compare
// by position only ("{id}" and "{reader_id}" are one route).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "core/record.hpp"
#include "gen_api/route.hpp"
#include "modules/mod_filex/filex_files.hpp"
#include "modules/mod_filex/filex_info.hpp"
#include "modules/mod_filex/filex_responses.hpp"
#include "modules/mod_filex/filex_transfer.hpp"
#include "modules/mod_filex/filex_types.hpp"
#include "support/built_paths.hpp"
#include "support/temp_dir.hpp"
#include "sys/root_routes.hpp"

namespace {

std::string route_key(std::string method, const std::string& path) {
    static const std::regex kVariable(R"(\{[^}/]*\})");
    return method + " " + std::regex_replace(path, kVariable, "{}");
}

std::string path_of(const vrk::gen_api::Module& module, std::string_view pattern) {
    return (module.mount == vrk::gen_api::Mount::v3 ? "/v3" : "") + std::string(pattern);
}

// The routes "`METHOD /path`" named in a section of the guide's route list:
// from `heading` to the next heading.
std::set<std::string> guide_routes(const std::string& heading) {
    const std::string guide = vrk::test::read_text(std::filesystem::path(VRK_SOURCE_DIR) / "docs/api.md");
    const auto start = guide.find("\n" + heading + "\n");
    if (start == std::string::npos) return {};
    const auto end = guide.find("\n#", start + heading.size() + 2);
    const std::string section = guide.substr(start, end - start);
    static const std::regex kRoute(R"(`(GET|POST|PUT|PATCH|DELETE) (/[^`]*)`)");
    std::set<std::string> routes;
    for (std::sregex_iterator it(section.begin(), section.end(), kRoute), last; it != last; ++it)
        routes.insert(route_key((*it)[1], (*it)[2]));
    return routes;
}

void expect_same(const std::set<std::string>& rows, const std::set<std::string>& listed) {
    for (const auto& row : rows) EXPECT_TRUE(listed.contains(row)) << "the guide does not list " << row;
    for (const auto& line : listed) EXPECT_TRUE(rows.contains(line)) << "the guide lists " << line << ", no such route";
}

TEST(GuideRoutes, EveryApiRouteIsListedAndNoOther) {
    std::set<std::string> rows;
    for (const auto* module : vrk::api::api_modules(true))
        for (const auto& route : module->routes) rows.insert(route_key(std::string(route.method), path_of(*module, route.pattern)));
    ASSERT_GT(rows.size(), 100u);
    expect_same(rows, guide_routes("## Every route of vrk-api"));
}

// vrk-reg mounts its system rows from a table and its registry rows one by
// one (src/registry/reg_impl.cpp, `info(method, pattern, name)`), all in "/v3"
// but the system ones.
TEST(GuideRoutes, EveryRegistryRouteIsListedAndNoOther) {
    std::set<std::string> rows;
    for (const auto& route : vrk::sys::kRegSystemModule.routes)
        rows.insert(route_key(std::string(route.method), path_of(vrk::sys::kRegSystemModule, route.pattern)));
    const std::string source =
        vrk::test::read_text(std::filesystem::path(VRK_SOURCE_DIR) / "src/registry/reg_impl.cpp");
    static const std::regex kRow(R"re(info\("([A-Z]+)", "(/[^"]*)")re");
    for (std::sregex_iterator it(source.begin(), source.end(), kRow), end; it != end; ++it)
        rows.insert(route_key((*it)[1], "/v3" + (*it)[2].str()));
    ASSERT_GT(rows.size(), 8u);
    expect_same(rows, guide_routes("## Every route of vrk-reg"));
}


namespace guide_members {

namespace filex = vrk::modules::mod_filex;

// A record's members as the guide writes them: "key" for a member that must be
// given, "key"? for one that may be left out, in the record's order.
template <class Record>
std::string members_of() {
    std::string out;
    vrk::record::for_each_field<Record>([&](const auto& entry) {
        using Member = typename std::decay_t<decltype(entry)>::member_type;
        out += std::string(out.empty() ? "" : ",") + "\"" + std::string(entry.key) + "\"" +
               (vrk::record::is_optional_v<Member> ? "?" : "");
    });
    return "{" + out + "}";
}

// The guide's section from `heading` to the next heading.
std::string section(const std::string& heading) {
    const std::string guide = vrk::test::read_text(std::filesystem::path(VRK_SOURCE_DIR) / "docs/api.md");
    const auto start = guide.find(heading);
    if (start == std::string::npos) return {};
    return guide.substr(start, guide.find("\n#", start + heading.size()) - start);
}

// The first `{...}` in backticks after `words` in `text`; empty when there is none.
std::string object_after(const std::string& text, const std::string& words) {
    const auto at = text.find(words);
    if (at == std::string::npos) return {};
    std::smatch found;
    const std::string rest = text.substr(at);
    return std::regex_search(rest, found, std::regex(R"(`(\{[^`]*\})`)")) ? found[1].str() : std::string();
}

// Every body of the guide's file-exchange table is the route's request record,
// member by member, with which members may be left out; every answer the table
// spells out is the reply record.
TEST(GuideMembers, TheFileExchangeBodiesAndAnswersAreTheRecords) {
    const std::map<std::string, std::string> bodies = {
        {"create-type", members_of<filex::CreateTypeRequest>()},
        {"create-type-dirs", members_of<filex::CreateTypeDirsRequest>()},
        {"update-type", members_of<filex::UpdateTypeRequest>()},
        {"delete-type", members_of<filex::TypeRequest>()},
        {"list-types", members_of<filex::ListTypesRequest>()},
        {"list-type", members_of<filex::TypeRequest>()},
        {"exist-type", members_of<filex::TypeRequest>()},
        {"exist-file", members_of<filex::ExistFileRequest>()},
        {"get-access-mode", members_of<filex::GetAccessModeRequest>()},
        {"create-dir", members_of<filex::CreateDirRequest>()},
        {"copy-file", members_of<filex::CopyFileRequest>()},
        {"move-file", members_of<filex::MoveFileRequest>()},
        {"rename-file", members_of<filex::RenameFileRequest>()},
        {"list-type-content", members_of<filex::ListTypeContentRequest>()},
        {"list-content", members_of<filex::ListContentRequest>()},
        {"get-file-info", members_of<filex::GetFileInfoRequest>()},
        {"upload", members_of<filex::UploadFileRequest>()},
    };
    std::istringstream table(section("### File exchange"));
    // A cell may hold an escaped "\|" (the paging query's "ASC\|DESC") and words after the body.
    static const std::regex kRow(R"(^\| `([a-z-]+)`(?:[^|\\]|\\.)* \| `(\{[^`]*\})`[^|]* \| (.*) \|$)");
    std::set<std::string> seen;
    for (std::string line; std::getline(table, line);) {
        std::smatch row;
        if (!std::regex_match(line, row, kRow)) continue;
        const std::string route = row[1];
        const auto record = bodies.find(route);
        if (record == bodies.end()) continue;
        seen.insert(route);
        EXPECT_EQ(row[2].str(), record->second) << route;
    }
    for (const auto& [route, members] : bodies) EXPECT_TRUE(seen.contains(route)) << "the table has no body for " << route;

    const std::string guide = section("### File exchange");
    EXPECT_EQ(object_after(guide, "a type's record:"), members_of<filex::TypeStatusResponse>());
    EXPECT_EQ(object_after(guide, "**File information**"), members_of<filex::FileInfoResponse>());
}

// The answer of create-type, the second object of its row.
TEST(GuideMembers, TheCreatedTypeIsTheReplyRecord) {
    const std::string guide = section("### File exchange");
    std::smatch row;
    ASSERT_TRUE(std::regex_search(guide, row, std::regex(R"(\| `create-type` \| `\{[^`]*\}` \| `(\{[^`]*\})` \|)")));
    EXPECT_EQ(row[1].str(), members_of<filex::TypeCreatedResponse>());
}

}  // namespace guide_members

namespace guide_errors {

// The error guide ("What a page sees most"): every row with a status and a
// code names an error of the error table, the texts it quotes are that
// code's descriptions, and "(no description)" is an error without one.
TEST(GuideErrors, EveryRowOfTheErrorGuideIsAnErrorOfTheTable) {
    const std::string guide = vrk::test::read_text(std::filesystem::path(VRK_SOURCE_DIR) / "docs/api.md");
    const auto start = guide.find("What a page sees most");
    ASSERT_NE(start, std::string::npos);
    const auto end = guide.find("\n\n", guide.find("|---|", start));
    std::istringstream table(guide.substr(start, end - start));
    static const std::regex kRow(R"(^\| ([0-9/]+) \| ([0-9]+)( \(no description\))? \| ([^|]*) \|)");
    static const std::regex kQuoted("\"([^\"]+)\"");
    int rows = 0;
    for (std::string line; std::getline(table, line);) {
        std::smatch row;
        if (!std::regex_search(line, row, kRow)) continue;
        ++rows;
        const std::int32_t code = std::stoi(row[2]);
        const bool no_description = row[3].matched;
        std::set<std::string> descriptions;
        std::stringstream statuses(row[1]);
        for (std::string status; std::getline(statuses, status, '/');) {
            bool found = false;
            for (std::size_t i = 0; i < vrk::kVRKErrorCount; ++i) {
                const auto& error = vrk::info(static_cast<vrk::VRKError>(i));
                if (error.code != code || error.status != static_cast<unsigned>(std::stoi(status))) continue;
                if (no_description && error.description) continue;
                found = true;
                if (error.description) descriptions.insert(std::string(*error.description));
            }
            EXPECT_TRUE(found) << line;
        }
        const std::string meaning = row[4];
        for (std::sregex_iterator it(meaning.begin(), meaning.end(), kQuoted), last; it != last; ++it)
            EXPECT_TRUE(descriptions.contains((*it)[1])) << "\"" << (*it)[1] << "\" is no description of " << line;
    }
    EXPECT_GT(rows, 5);
}

// The paragraph above the guide: the codes it names as having no description
// are the codes of the errors without one, and the codes it names as shared
// are every code that more than one error answers.
TEST(GuideErrors, TheCodesWithoutDescriptionAndTheSharedCodesAreAllNamed) {
    const std::string guide = vrk::test::read_text(std::filesystem::path(VRK_SOURCE_DIR) / "docs/api.md");
    const auto numbers = [](std::string text) {
        // Codes, not the statuses written after them ("(503)", "on 503").
        text = std::regex_replace(text, std::regex(" on [0-9]{3}"), "");
        static const std::regex kCode(R"((^|[^(0-9])([0-9]{3,6})(?![0-9)]))");
        std::set<std::int32_t> codes;
        for (std::sregex_iterator it(text.begin(), text.end(), kCode), last; it != last; ++it)
            codes.insert(std::stoi((*it)[2]));
        return codes;
    };
    std::smatch none, shared;
    ASSERT_TRUE(std::regex_search(guide, none, std::regex(R"(errors have none \(codes ([^)]*)\))")));
    ASSERT_TRUE(std::regex_search(guide, shared, std::regex(R"(A code alone does not always name one error:([^;]*;[^;]*;))")));

    std::set<std::int32_t> without_description;
    std::map<std::int32_t, int> errors_per_code;
    for (std::size_t i = 0; i < vrk::kVRKErrorCount; ++i) {
        const auto& error = vrk::info(static_cast<vrk::VRKError>(i));
        if (!error.description) without_description.insert(error.code);
        ++errors_per_code[error.code];
    }
    std::set<std::int32_t> shared_codes;
    for (const auto& [code, errors] : errors_per_code)
        if (errors > 1) shared_codes.insert(code);
    EXPECT_EQ(numbers(none[1]), without_description) << none[0];
    EXPECT_EQ(numbers(shared[1]), shared_codes) << shared[0];
}

// The guide's table of every error ("**Every error.**"): one row per error of
// the table, `| `Name` | status | code | "description" or — | ... |`, with the
// server's status, code and description, and no row that is no error.
TEST(GuideErrors, TheTableOfEveryErrorIsTheErrorTable) {
    const std::string guide = vrk::test::read_text(std::filesystem::path(VRK_SOURCE_DIR) / "docs/api.md");
    const auto start = guide.find("**Every error.**");
    ASSERT_NE(start, std::string::npos);
    const auto end = guide.find("\n\n", guide.find("|---|", start));
    std::istringstream table(guide.substr(start, end - start));
    static const std::regex kRow(R"re(^\| `([A-Za-z0-9]+)` \| ([0-9]+) \| ([0-9]+) \| ("(.*)"|—) \| [^|]+ \|$)re");
    std::map<std::string, std::string> listed;  // name -> "status code description"
    for (std::string line; std::getline(table, line);) {
        if (!line.starts_with("| `")) continue;
        std::smatch row;
        ASSERT_TRUE(std::regex_match(line, row, kRow)) << "not a row of the error table: " << line;
        const std::string described = row[5].matched ? "\"" + row[5].str() + "\"" : "none";
        EXPECT_TRUE(listed.emplace(row[1], row[2].str() + " " + row[3].str() + " " + described).second)
            << row[1] << " is listed twice";
    }
    for (std::size_t i = 0; i < vrk::kVRKErrorCount; ++i) {
        const auto& error = vrk::info(static_cast<vrk::VRKError>(i));
        const std::string name(error.name);
        const std::string expected = std::to_string(error.status) + " " + std::to_string(error.code) + " " +
                                     (error.description ? "\"" + std::string(*error.description) + "\"" : "none");
        const auto row = listed.find(name);
        if (row == listed.end()) {
            ADD_FAILURE() << "the guide does not list " << name << " (" << expected << ")";
            continue;
        }
        EXPECT_EQ(row->second, expected) << name;
        listed.erase(row);
    }
    for (const auto& [name, row] : listed) ADD_FAILURE() << "the guide lists " << name << ", no such error";
}

// Every "<status> <code>" the guide names in its text ("400 513124", "500
// 800100 ...") is a status and code some error of the table answers.
TEST(GuideErrors, EveryStatusAndCodeTheGuideNamesIsAnErrorOfTheTable) {
    const std::string guide = vrk::test::read_text(std::filesystem::path(VRK_SOURCE_DIR) / "docs/api.md");
    std::set<std::pair<unsigned, std::int32_t>> errors;
    for (std::size_t i = 0; i < vrk::kVRKErrorCount; ++i) {
        const auto& error = vrk::info(static_cast<vrk::VRKError>(i));
        errors.insert({error.status, error.code});
    }
    static const std::regex kNamed(R"((^|[^0-9.,])([1-5][0-9]{2}) ([0-9]{3,7})(?![0-9.]))");
    int named = 0;
    for (std::sregex_iterator it(guide.begin(), guide.end(), kNamed), last; it != last; ++it) {
        ++named;
        const unsigned status = static_cast<unsigned>(std::stoi((*it)[2]));
        const std::int32_t code = std::stoi((*it)[3]);
        EXPECT_TRUE(errors.contains({status, code})) << "the guide names " << (*it)[2] << " " << (*it)[3]
                                                     << ", which no error answers";
    }
    EXPECT_GT(named, 20);
}

}  // namespace guide_errors

}  // namespace
