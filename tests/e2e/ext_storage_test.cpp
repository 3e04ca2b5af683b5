// The external storage of the real vrk-api against the card-access
// simulator: the settings route, the poll that exports every Belgian eID card
// in a reader, the export after a page's all-data read, and the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using vrk::test::ApiInstance;
using vrk::test::ApiOptions;
using vrk::test::data_text;
using vrk::test::wait_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The ATR decides whether a card is exported: scenario() uses this one by default and its card is
// read and written, while the card with kLuxAtr is skipped.
const std::string kAtr17 = "3B9894400AA503010101AD1310";
const std::string kLuxAtr = "3B8F800180318065B0850300EF120FFF82900073";
// The R in the path is the reader id that scenario() sets up, so the two must change together.
const std::string kAllData = "/v3/modules/beid/apps/token/readers/R/all-data";
// Prefix of the method paths, used both as keys of the scenario's answers and to look up calls in
// the simulator's journal.
const std::string kV17 = "/beid.G_Beid_Service/";

json reply(const json& r) { return {{"reply", r}}; }

// Several values hold characters that XML must escape (ampersand, quotes, angle brackets), and the
// dates come in two notations, so the XML test can check escaping and conversion from the same
// card as the JSON tests.
json card_methods() {
    return {
        {kV17 + "readRnData", reply({{"first_names", "Jan Peter Karel"},
                                     {"name", "Peeters & Zn"},
                                     {"birth_date", "15 MEI 1985"},
                                     {"birth_location", "Gent \"O'Brien\""},
                                     {"card_validity_date_begin", "15.03.2020"}})},
        {kV17 + "readAddress", reply({{"street_and_number", "Rue de la Loi 16"},
                                      {"zip_code", "1000"},
                                      {"municipality", "Bruxelles <centre>"}})},
        {kV17 + "readPicture", reply({{"response", "UElD"}})},
    };
}

// Reader R with a 1.7 card; `changes` replaces answers.
json scenario(const json& changes = json::object(), const std::string& atr = kAtr17) {
    json methods = card_methods();
    // A change replaces the whole entry of its path and is not merged into it, so a caller that
    // only adds a delay or a failure must repeat the normal reply as well.
    for (const auto& [path, answer] : changes.items()) methods[path] = answer;
    return {{"readers", {{{"id", "R"}, {"name", "Reader R"}, {"card", {{"atr", atr}}}}}}, {"methods", methods}};
}

// Directory iteration has no defined order; sorting lets callers compare the result with a fixed
// vector.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps names that start with "eidcard" or ".eidcard" and drops the rest, such as ds-txs.json in
// the user folder. Temporaries with the leading dot stay in, so callers that want finished files
// must filter them out.
std::vector<std::string> exports_in(const fs::path& folder) {
    auto names = names_in(folder);
    std::erase_if(names, [](const std::string& n) { return n.rfind("eidcard", 0) != 0 && n.rfind(".eidcard", 0) != 0; });
    return names;
}

// The READ counter of "beid" under label and tag "self", and whether the
// user agents name "vrk-api".
struct PollCount {
    std::uint64_t reads = 0;
    bool agent = false;
};

PollCount poll_count(const fs::path& user_folder) {
    PollCount count;
    count.reads = vrk::test::usage_count(user_folder, {.module = "beid", .use_case = "READ", .label = "self", .tag = "self"});
    const fs::path file = user_folder / "ds-txs.json";
    if (!fs::exists(file)) return count;
    // With exceptions turned off, text that does not parse gives a discarded value; the agent then
    // stays false instead of the test ending in a throw.
    const json record = json::parse(vrk::test::read_text(file), nullptr, false);
    if (record.is_discarded()) return count;
    // The quotes belong to the search, so a longer agent name that merely contains vrk-api does
    // not count.
    count.agent = record.value("userAgents", json::array()).dump().find("\"vrk-api\"") != std::string::npos;
    return count;
}

ApiOptions with_storage(const json& scene, std::vector<std::string> args) {
    return {.scenario = scene, .args = std::move(args)};
}

TEST(ExternalStorage, OffWithoutTheOption) {
    ApiInstance api({.scenario = scenario()});
    EXPECT_TRUE(api.logged("=== External Storage is disabled ==="));
    const auto answer = api.get("/config/ext-storage", {.marker = false});
    api.data_of(answer);
    // Comparing the text and not the parsed JSON also fixes the order of the fields, and shows
    // that path and format are absent while storage is off.
    EXPECT_EQ(data_text(answer), R"({"activated":false,"mode":"NONE","overwrite":false,"poll":5})");
    api.data_of(api.get(kAllData));
    // An export that must not happen cannot be waited for, so it gets half a second after the
    // page's read to show itself before the folder and the log are checked.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(exports_in(api.folder()).empty());
    EXPECT_EQ(api.output().find("External storage event received"), std::string::npos);
}

TEST(ExternalStorage, OptionDefaultsAndPollZero) {
    {
        // The inner block ends this instance before the second one starts.
        ApiInstance api(with_storage(scenario(), {"--external.storage", "fs"}));
        EXPECT_TRUE(api.logged("=== External Storage is enabled ==="));
        EXPECT_TRUE(api.logged("External Storage polling triggered, each 5 seconds"));
        const auto answer = api.get("/config/ext-storage", {.marker = false});
        api.data_of(answer);
        // Without a path option the user folder is the target. It is resolved first because the
        // route reports the resolved path, and dump() below adds the JSON quoting.
        const json path = fs::canonical(api.folder()).string();
        EXPECT_EQ(data_text(answer), R"({"activated":true,"mode":"FS","path":)" + path.dump() +
                                         R"(,"overwrite":false,"format":"JSON","poll":5})");
    }
    // This start is meant to fail, so the test does not wait for the server to come up but for the
    // process to exit.
    ApiInstance api({.scenario = scenario(), .args = {"--external.storage", "fs", "--external.storage.poll", "0"},
                     .wait = false});
    EXPECT_EQ(api.process().wait_exit(), 1);
    EXPECT_TRUE(api.logged("external.storage.poll must be at least 1 second")) << api.output();
}

// Every tick reads and exports the card: one new file per export, each the
// all-data route's data text, each read counted for the poll.
TEST(ExternalStorage, PollExportsEveryTickAsJson) {
    // Declared before the instance, so it is destroyed after it and the folder outlives the
    // process that writes there.
    vrk::test::TempDir out;
    ApiInstance api(with_storage(scenario(), {"--external.storage", "fs", "--external.storage.path",
                                              out.path().string(), "--external.storage.poll", "1"}));
    // This page read may add an export of its own, so the number of files alone does not prove
    // that the poll runs; the counter below does.
    const std::string expected = data_text(api.get(kAllData));
    ASSERT_FALSE(expected.empty());
    // The counter may already have moved by now, so the wait below asks for two reads more than
    // this baseline.
    const auto first = poll_count(api.folder());
    EXPECT_TRUE(wait_until([&] { return exports_in(out.path()).size() >= 3; }, 15s));
    EXPECT_TRUE(wait_until([&] { return poll_count(api.folder()).reads >= first.reads + 2; }, 15s));
    EXPECT_TRUE(poll_count(api.folder()).agent);
    // The number is 0 to 99999 without leading zeros: eidcard_0.json and eidcard_40213.json match,
    // eidcard_007.json does not.
    const std::regex shape("eidcard_(0|[1-9][0-9]{0,4})\\.json");
    for (const auto& name : exports_in(out.path())) {
        if (name[0] == '.') continue;  // a write in progress; whole files only are checked
        ASSERT_TRUE(std::regex_match(name, shape)) << name;
        EXPECT_EQ(vrk::test::read_text(out / name), expected) << name;
    }
    // A temporary lives only while its file is written.
    EXPECT_TRUE(wait_until(
        [&] {
            // The folder is listed anew on each attempt because the poll keeps writing; one moment
            // without a temporary is enough.
            const auto names = exports_in(out.path());
            return std::none_of(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; });
        },
        15s));
    EXPECT_TRUE(api.logged("========================>>>>READING BEID<<<<========================"));
    EXPECT_TRUE(api.logged("using reader:R with ATR:" + kAtr17));
    // With a path given, nothing may land in the user folder, which is the default target.
    EXPECT_TRUE(exports_in(api.folder()).empty());
}

TEST(ExternalStorage, XmlOverwriteReplacesAPlantedLink) {
    vrk::test::TempDir out;
    vrk::test::TempDir elsewhere;
    std::ofstream(elsewhere / "target") << "untouched";
    fs::create_symlink(elsewhere / "target", out / "eidcard.xml");
    ApiInstance api(with_storage(scenario(), {"--external.storage", "fs", "--external.storage.path",
                                              out.path().string(), "--external.storage.poll", "1",
                                              "--external.storage.format", "xml", "--external.storage.overwrite"}));
    // symlink_status looks at the link itself. Following it would find the regular file "target"
    // and pass before any export had run.
    ASSERT_TRUE(wait_until([&] { return fs::is_regular_file(fs::symlink_status(out / "eidcard.xml")); }, 15s));
    EXPECT_EQ(vrk::test::read_text(elsewhere / "target"), "untouched");
    const std::string text = vrk::test::read_text(out / "eidcard.xml");
    // 32 line breaks with none at the end make 33 lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 32) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eid>\n  <status>\n", 0), 0u) << text;
    // The card's values after conversion: "Jan Peter Karel" gives Jan and the joined PeterKarel,
    // "15 MEI 1985" becomes 1985-05-15, "15.03.2020" becomes 2020-MAAR-15, and "Rue de la Loi 16"
    // is split into street and number.
    for (const char* line : {"      <firstname>Jan</firstname>\n", "      <altfirstname>PeterKarel</altfirstname>\n",
                             "      <name>Peeters &amp; Zn</name>\n", "      <birthdate>1985-05-15</birthdate>\n",
                             "      <birthlocation>Gent &quot;O&apos;Brien&quot;</birthlocation>\n",
                             "      <startdate>2020-MAAR-15</startdate>\n", "        <street>Rue de la Loi</street>\n",
                             "        <number>16</number>\n", "        <numberExtra></numberExtra></parsedstreet>\n",
                             "      <municipality>Bruxelles &lt;centre&gt;</municipality>\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str()));
    const auto status = doc.child("eid").child("status");
    EXPECT_TRUE(std::regex_match(std::string(status.child_value("date")), std::regex("20[0-9]{6}")));
    // Six digits without separators, hours first, such as 140507.
    EXPECT_TRUE(std::regex_match(std::string(status.child_value("time")), std::regex("[0-2][0-9][0-5][0-9][0-6][0-9]")));
    // Rewritten at every tick, always the one file.
    const auto written = fs::last_write_time(out / "eidcard.xml");
    EXPECT_TRUE(wait_until([&] { return fs::last_write_time(out / "eidcard.xml") != written; }, 15s));
    EXPECT_EQ(exports_in(out.path()), std::vector<std::string>{"eidcard.xml"});
}

TEST(ExternalStorage, OtherCardsAndVaultWriteNothing) {
    {
        vrk::test::TempDir out;
        ApiInstance api(with_storage(scenario(json::object(), kLuxAtr),
                                     {"--external.storage", "fs", "--external.storage.path", out.path().string(),
                                      "--external.storage.poll", "1"}));
        EXPECT_TRUE(api.logged("External Storage is only accepted for Belgian eID cards [at the moment], external "
                               "storage event will be skipped"));
        // The card is refused on its ATR before any of its data is read, not merely left out of
        // the export.
        EXPECT_TRUE(api.journal(kV17 + "readRnData").empty());
        EXPECT_TRUE(exports_in(out.path()).empty());
    }
    vrk::test::TempDir out;
    ApiInstance api(with_storage(scenario(), {"--external.storage", "vault", "--external.storage.path",
                                              out.path().string(), "--external.storage.poll", "1"}));
    EXPECT_TRUE(api.logged("No valid external storage type, dropping the export event"));
    // The vault type is dropped only at the export, so the card is still read and counted. Waiting
    // for one read makes sure the empty folders below mean something.
    EXPECT_TRUE(wait_until([&] { return poll_count(api.folder()).reads >= 1; }, 15s));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(exports_in(out.path()).empty());
    EXPECT_TRUE(exports_in(api.folder()).empty());
}

// Page reads export too; while 50 of them replace the one file, a reader
// always finds it whole.
TEST(ExternalStorage, ConcurrentExportsLeaveTheFileWhole) {
    vrk::test::TempDir out;
    ApiInstance api(with_storage(scenario(), {"--external.storage", "fs", "--external.storage.path",
                                              out.path().string(), "--external.storage.poll", "1",
                                              "--external.storage.overwrite"}));
    const std::string expected = data_text(api.get(kAllData));
    // The file has to exist before the reader thread starts, since that thread counts every text
    // other than the expected one as broken.
    ASSERT_TRUE(wait_until([&] { return fs::exists(out / "eidcard.json"); }, 15s));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> broken{0};
    // The card's answers never change, so each export writes the same text and any difference is a
    // partly written or missing file.
    std::thread reader([&] {
        while (!done) {
            const std::string text = vrk::test::read_text(out / "eidcard.json");
            ++reads;
            if (text != expected) ++broken;
        }
    });
    std::vector<std::thread> pages;
    std::atomic<int> answered{0};
    for (int i = 0; i < 50; ++i)
        pages.emplace_back([&] {
            if (api.get(kAllData).status == 200) ++answered;
        });
    for (auto& t : pages) t.join();
    // Exports may still be running after their pages were answered; the reader keeps checking
    // during that time.
    std::this_thread::sleep_for(300ms);
    done = true;
    // The thread uses the locals above by reference and must end before they do; its counts are
    // final only after the join.
    reader.join();
    EXPECT_EQ(answered, 50);
    // Without a single read, zero broken ones would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(exports_in(out.path()), std::vector<std::string>{"eidcard.json"});
}

// The card is pulled during the first read: that pass exports nothing, the next ones do.
TEST(ExternalStorage, AFailedReadEndsOnlyItsPass) {
    vrk::test::TempDir out;
    // The by_call entry answers the first call with the error, and later calls fall back to the
    // normal reply, repeated here because the entry replaces the default one.
    const json failing_once = {
        {kV17 + "readRnData",
         {{"by_call", {{{"status", {{"code", "UNAVAILABLE"}, {"message", "card removed"}}}}}},
          {"reply", card_methods()[kV17 + "readRnData"]["reply"]}}}};
    ApiInstance api(with_storage(scenario(failing_once), {"--external.storage", "fs", "--external.storage.path",
                                                          out.path().string(), "--external.storage.poll", "1"}));
    ASSERT_TRUE(wait_until([&] { return exports_in(out.path()).size() >= 2; }, 15s));
    // Files are counted before the journal is fetched: a tick in between can only add calls, so
    // the comparison below still holds. With 2 files there must be at least 3 calls.
    const auto files = exports_in(out.path()).size();
    const auto calls = api.journal(kV17 + "readRnData");
    ASSERT_GE(calls.size(), files + 1);  // every export but the failed read's
    EXPECT_NE(calls[0].dump().find("UNAVAILABLE"), std::string::npos) << calls[0].dump();
}

// A pass waiting on a slow card holds nothing else: the watchdog keeps its
// period and pages are served.
TEST(ExternalStorage, ASlowCardHoldsNothingElse) {
    vrk::test::TempDir out;
    json slow = {{kV17 + "readRnData", card_methods()[kV17 + "readRnData"]}};
    // Longer than anything below takes, however loaded the machine.
    slow[kV17 + "readRnData"]["delay_ms"] = 60000;
    ApiInstance api(with_storage(scenario(slow), {"--external.storage", "fs", "--external.storage.path",
                                                  out.path().string(), "--external.storage.poll", "1"}));
    // Once the call is in the journal, the pass is held by the card for the next 60 seconds.
    ASSERT_TRUE(wait_until([&] { return !api.journal(kV17 + "readRnData").empty(); }, 15s));
    // Later journal lookups start from here, so the call that is already waiting does not count in
    // the last check.
    api.mark_journal();
    const auto readers = api.get("/v3/readers");
    EXPECT_EQ(readers.status, 200);
    // Two watchdog checks (3 s apart) while the card still holds its answer.
    const auto infos = [&] {
        // Counts the getInfo calls, by which the watchdog's checks show in the journal.
        std::size_t count = 0;
        for (const auto& call : api.journal_all())
            if (call.value("method", "") == "/info.G_Info_Service/getInfo") ++count;
        return count;
    };
    // Two checks need about 6 seconds; the limit of 30 still ends well within the card's 60-second
    // delay.
    EXPECT_TRUE(wait_until([&] { return infos() >= 2; }, 30s)) << infos();
    // With a poll period of one second, several ticks have come due since the mark.
    EXPECT_TRUE(api.journal(kV17 + "readRnData").empty());  // the pass still waits: no second pass began
}

}  // namespace
