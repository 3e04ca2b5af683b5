// File exchange's store "file-exchange.json" through the real vrk-api: many
// changes at once and a kill amid them leave a whole store, and every route
// reads it once.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "support/api_with_simulator.hpp"
#include "support/file_exchange_routes.hpp"
#include "support/unprivileged.hpp"
#include "support/users_folder.hpp"

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace filex;

// Many changes at once are all kept; a kill amid changes leaves a whole store.
TEST(FilexStoreUnderLoad, ConcurrentChangesAndAKill) {
    ApiInstance api(options_for_origin());
    ASSERT_NE(api.port(), 0);
    TempDir outside;  // outside the user folder
    fs::create_directories(outside / "t");
    // The types are all bound to this one folder; only their names differ, so the count of stored
    // types is the count of changes kept.
    const auto folder = fs::canonical(outside / "t").string();
    auto create = [&](int i) {
        return api.post(kF + "create-type", {{"entity", "e"}, {"type", "t" + std::to_string(i)}, {"initPath", {folder}}},
                        from_origin());
    };
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    // c * 10 + i gives each request its own name, t0 to t99 (client 3, step 7: t37). A name used
    // twice would only rebind its type and leave fewer than 100 although no change was lost.
    for (int c = 0; c < 10; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 10; ++i)
                if (create(c * 10 + i).status == 200) ++ok;
        });
    for (auto& client : clients) client.join();
    EXPECT_EQ(ok, 100);
    auto read = json::parse(read_text(api.folder() / "file-exchange.json"));
    EXPECT_EQ(read["entities"][0]["types"].size(), 100u);

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // The names meet neither each other nor t0 to t99: writer 2 at step 5 sends t201005. The
    // answers are not looked at, since only the store's wholeness counts here.
    for (int c = 0; c < 4; ++c)
        writers.emplace_back([&, c] {
            for (int i = 0; !stop; ++i) {
                // An exception that left the thread's function would end the whole test program,
                // and once the server is killed a request may throw.
                try {
                    create(1000 + c * 100000 + i);
                } catch (...) {
                    return;  // the server is gone
                }
            }
        });
    // Gives the writers time to have changes under way when the kill comes. SIGKILL cannot be
    // caught, so the process gets no chance to finish a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(api.process().send_signal(SIGKILL));
    // Waited for before the store is read, so the process cannot still be writing it. stop is set
    // only afterwards, which keeps requests coming right through the kill.
    api.process().wait_exit();
    stop = true;
    for (auto& writer : writers) writer.join();
    const auto text = read_text(api.folder() / "file-exchange.json");
    ASSERT_TRUE(json::accept(text)) << text.substr(0, 200);
    // At least 100, because those were answered before the writers began; how many of the later
    // ones were kept depends on timing.
    EXPECT_GE(json::parse(text)["entities"][0]["types"].size(), 100u);
}

// Every route reads "file-exchange.json" once ("File exists: " is logged at
// each read), whatever it goes on to change.
TEST(FilexStoreReads, EachRequestReadsTheStoreOnce) {
    auto options = options_for_origin();
    // Debug output is switched on for one module alone; the counting below rests on the line
    // logged at a read.
    options.log = "vrk_api_main=info,vrk_api=info,vrk_api::modules::mod_filex::filex_utils=debug";
    ApiInstance api(options);
    ASSERT_NE(api.port(), 0) << api.output();
    TempDir outside;
    hand_to_user(outside.path());
    for (const char* folder : {"t", "u"}) fs::create_directories(outside / folder);
    write_text(outside / "t" / "a.txt", "a");
    const auto t = fs::canonical(outside / "t").string();
    const auto u = fs::canonical(outside / "u").string();
    // Counts over the whole output since the start, so callers compare two counts. at + 1 moves on
    // past the hit just found.
    auto reads = [&api] {
        const auto output = api.output();
        std::size_t n = 0;
        for (auto at = output.find("File exists: "); at != std::string::npos; at = output.find("File exists: ", at + 1))
            ++n;
        return n;
    };
    const std::string form =
        "--XyZ\r\nContent-Disposition: form-data; name=\"entity\"\r\n\r\ne\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nt\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.txt\"\r\n\r\nb\r\n--XyZ--\r\n";
    // The order is part of the test: the first two rows make types t and u, copy-file leaves
    // u/c.txt for rename-file, which leaves r.txt for move-file, and the rows that drop types come
    // last. The two nullptr bodies are not sent.
    const struct {
        const char* route;
        json body;
    } cases[] = {
        {"create-type", {{"entity", "e"}, {"type", "t"}, {"initPath", {t}}}},
        {"create-type-dirs", {{"entity", "e"}, {"type", "u"}, {"initPath", {u}}, {"relPath", {"in"}}}},
        {"list-types", json::object()},
        {"list-type", {{"entity", "e"}, {"type", "t"}}},
        {"exist-type", {{"entity", "e"}, {"type", "t"}}},
        {"exist-file", {{"entity", "e"}, {"type", "t"}, {"relPath", {"a.txt"}}}},
        {"get-access-mode", {{"entity", "e"}, {"type", "t"}}},
        {"create-dir", {{"entity", "e"}, {"type", "t"}, {"relPath", {"d"}}, {"recursive", true}}},
        {"copy-file", {{"entity", "e"}, {"fromType", "t"}, {"toType", "u"}, {"fileName", "a.txt"}, {"newFileName", "c.txt"}}},
        {"rename-file", {{"entity", "e"}, {"type", "u"}, {"fileName", "c.txt"}, {"newFileName", "r.txt"}}},
        {"move-file", {{"entity", "e"}, {"fromType", "u"}, {"toType", "t"}, {"fileName", "r.txt"}}},
        {"list-type-content", {{"entity", "e"}, {"type", "t"}}},
        {"list-content", {{"entity", "e"}}},
        {"get-file-info", {{"entity", "e"}, {"type", "t"}, {"fileName", "a.txt"}}},
        {"upload", {{"entity", "e"}, {"type", "t"}, {"fileName", "a.txt"}}},
        {"download", nullptr},
        {"update-type", {{"entity", "e"}, {"type", "u"}}},  // no chooser here: refused after its read
        {"delete-type", {{"entity", "e"}, {"type", "u"}}},
        {"reset-config", nullptr},
    };
    const auto start = reads();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        const auto before = reads();
        HttpAnswer answer;
        if (std::string(c.route) == "download") {
            answer = api.request("POST", kF + "download", form,
                                 {.headers = {{"Origin", kOrigin}, {"Content-Type", "multipart/form-data; boundary=XyZ"}}});
        } else if (std::string(c.route) == "reset-config") {
            answer = api.request("DELETE", kF + "reset-config", "", from_origin());
        } else {
            answer = api.post(kF + c.route, c.body, from_origin());
        }
        EXPECT_EQ(answer.status, std::string(c.route) == "update-type" ? 400 : 200) << answer.body;
        // The log line may come after the answer, hence the wait. The exact check that follows
        // catches a second read that is already out; a later one is left to the total at the end.
        ASSERT_TRUE(wait_until([&] { return reads() >= before + 1; })) << "the store is read";
        EXPECT_EQ(reads(), before + 1);
    }
    // Once a last request's line is out, every earlier one is: none read it twice.
    EXPECT_EQ(api.post(kF + "list-types", json::object(), from_origin()).status, 200);
    // One read for each of the 19 cases and one for the closing list-types: start + 20.
    const auto all = start + std::size(cases) + 1;
    ASSERT_TRUE(wait_until([&] { return reads() >= all; }));
    EXPECT_EQ(reads(), all);
}

}  // namespace
}  // namespace vrk::test
