// The mapping store: what it reads, what it writes, how changes take turns,
// and that no failure or crash leaves a damaged or half-written store.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_reader.hpp"
#include "modules/mod_filex/filex_ops.hpp"
#include "modules/mod_filex/filex_store.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace vrk::modules::mod_filex {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

// Runs one operation to its end on a fresh event loop.
template <class T>
T run(boost::asio::awaitable<T> op) {
    // The operation is a parameter and not a capture, so the coroutine frame owns it while it
    // runs. The result travels in an optional, which can exist before there is a value of T.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(inner));
    };
    // The value is moved out within this statement, before the temporary that holds it goes away.
    return std::move(*test::run_awaitable(wrapped(std::move(op))));
}

// Writes straight into place without any of the store's checks, so a test can plant content that
// the store itself would refuse to write.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Both origins use the entity "e" and the type "t", so a lookup that ignored the origin would mix
// them up. The Windows path brings backslashes, which JSON has to escape.
FileExchangeConfig two_origins() {
    return {{{"https://a.example", "e", {{"t", "/data/t"}, {"u", "C:\\Users\\x"}}},
             {"https://b.example", "e", {{"t", "/data/b"}}}}};
}

// Checks the exact bytes first and then the way back. The raw strings show the backslashes
// doubled, as they stand in the file.
TEST(FilexStore, WritesTheCompactFormAndReadsItBack) {
    TempDir dir;
    ASSERT_TRUE(write_file_exchange_config(dir.path(), two_origins()));
    EXPECT_EQ(read_text(dir / "file-exchange.json"),
              R"({"entities":[{"appId":"https://a.example","entity":"e","types":[{"type":"t","path":"/data/t"},)"
              R"({"type":"u","path":"C:\\Users\\x"}]},{"appId":"https://b.example","entity":"e","types":)"
              R"([{"type":"t","path":"/data/b"}]}]})");
    const auto read = read_file_exchange_config(dir.path());
    // The outer value says that reading went well, the inner one that there was a store at all;
    // both are needed before the config can be used.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(debug_text(**read), debug_text(two_origins()));
    EXPECT_EQ(debug_text((*read)->entities[0].types[1]), R"(EntityType { entity_type: "u", path: "C:\\Users\\x" })");
}

// Shows how tolerant the reader is. Order of keys, white space and unknown keys do not matter, but
// a missing, repeated or wrongly typed known key fails the whole read. In the array form position
// replaces the key, so ["t","/p"] is a type with its path.
TEST(FilexStore, ReadTable) {
    const struct {
        const char* name;
        std::string content;
        const char* rendered;  // nullptr: a read error
    } cases[] = {
        {"hand-written, keys in another order, unknown keys at every level",
         "{\n  \"x\": [1, {\"y\": null}],\n  \"entities\": [ {\"types\": [{\"path\": \"/p\", \"z\": 1, \"type\": \"t\"}],"
         " \"entity\": \"e\", \"q\": {}, \"appId\": \"o\"} ]\n}\n",
         R"(FileExchangeConfig { entities: [Entity { app_id: "o", entity: "e", types: [EntityType { entity_type: "t", path: "/p" }] }] })"},
        {"no entities", R"({"entities":[]})", "FileExchangeConfig { entities: [] }"},
        {"an entity without types is kept", R"({"entities":[{"appId":"o","entity":"e","types":[]}]})",
         R"(FileExchangeConfig { entities: [Entity { app_id: "o", entity: "e", types: [] }] })"},
        {"the array form", R"([[["o","e",[["t","/p"]]]]])",
         R"(FileExchangeConfig { entities: [Entity { app_id: "o", entity: "e", types: [EntityType { entity_type: "t", path: "/p" }] }] })"},
        {"empty", "", nullptr},
        {"white space only", " \n", nullptr},
        {"a byte-order mark", "\xEF\xBB\xBF{\"entities\":[]}", nullptr},
        {"truncated", R"({"entities":[{"appId":"o")", nullptr},
        {"an entity without types", R"({"entities":[{"appId":"o","entity":"e"}]})", nullptr},
        {"a key twice", R"({"entities":[],"entities":[]})", nullptr},
        {"null", R"({"entities":null})", nullptr},
        {"a number for a text", R"({"entities":[{"appId":1,"entity":"e","types":[]}]})", nullptr},
        {"text after the object", R"({"entities":[]} x)", nullptr},
        {"not UTF-8", "{\"entities\":[{\"appId\":\"\xff\",\"entity\":\"e\",\"types\":[]}]}", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for every row, so no row can read the file of the one before it.
        TempDir dir;
        write_file(dir / "file-exchange.json", c.content);
        const auto read = read_file_exchange_config(dir.path());
        if (c.rendered == nullptr) {
            EXPECT_FALSE(read);
        } else {
            // If this fails, the message tells a store taken for absent from one that gave a read
            // error.
            ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().description);
            EXPECT_EQ(debug_text(**read), c.rendered);
        }
    }
}

// Separates two outcomes that are easily confused: a store that does not exist is a successful
// read without a config, while something unreadable in its place is an error.
TEST(FilexStore, MissingStoreFolderAndFolderInTheWay) {
    TempDir dir;
    const auto absent = read_file_exchange_config(dir.path());
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    // No user folder: nothing to read, and a write creates neither folder nor file.
    const auto gone = dir / "gone";
    ASSERT_TRUE(read_file_exchange_config(gone));
    // Writing does not create the user folder. It fails, and the next check makes sure that
    // nothing appeared.
    EXPECT_FALSE(write_file_exchange_config(gone, two_origins()));
    EXPECT_FALSE(fs::exists(gone));
    // A folder named like the store fails both ways.
    fs::create_directory(dir / "file-exchange.json");
    EXPECT_FALSE(read_file_exchange_config(dir.path()));
    EXPECT_FALSE(write_file_exchange_config(dir.path(), two_origins()));
}

// JSON text has to be UTF-8, so one byte that is not spoils the whole write. It is refused before
// the existing file changes.
TEST(FilexStore, APathThatIsNoTextIsNeverWritten) {
    TempDir dir;
    ASSERT_TRUE(write_file_exchange_config(dir.path(), two_origins()));
    const auto before = read_text(dir / "file-exchange.json");
    FileExchangeConfig bad = two_origins();
    bad.entities[0].types[0].path = "/data/\xff";
    EXPECT_FALSE(write_file_exchange_config(dir.path(), bad));
    EXPECT_EQ(read_text(dir / "file-exchange.json"), before);
}

// Runs `f` in a child process whose files may grow to one byte: every store
// write fails there (EFBIG). Answers the child's exit code.
template <class F>
int with_tiny_file_limit(F f) {
    // The limit is set in a child because it holds for a whole process and could not be raised
    // again here without privileges.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both one byte. The signal ignored just above would otherwise end
        // the child at the first oversized write, before the write could return its error.
        const rlimit limit{1, 1};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(f());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that was ended by a signal gives -1, so a crash is not mistaken for the expected
    // code 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Four writers fail in turn: the plain write, a creation, a deletion and a reset. The store is
// compared once at the end, so no one of them may have touched it.
TEST(FilexStore, AFailedWriteLeavesThePreviousFileByteForByte) {
    TempDir dir;
    TempDir bound_dir;  // a type folder outside the user folder
    ASSERT_TRUE(write_file_exchange_config(dir.path(), two_origins()));
    const auto before = read_text(dir / "file-exchange.json");
    const fs::path folder = dir.path();
    const fs::path bound = bound_dir.path();
    // 1: the write failed; 2: it claimed success.
    EXPECT_EQ(with_tiny_file_limit([&] { return write_file_exchange_config(folder, FileExchangeConfig{}) ? 2 : 1; }),
              1);
    // The type operations answer the failure: create ConfigurationError, delete and reset false.
    EXPECT_EQ(with_tiny_file_limit([&] {
                  // The folder to bind exists, so nothing but the failing write stands in the way
                  // of this creation.
                  auto r = run(create_type(folder, "o", "e", "t", bound, gen_api::PlatformKind::Linux));
                  return !r && r.error() == VRKError::ConfigurationError ? 1 : 2;
              }),
              1);
    // Names a type that the store does hold. For an unknown entity there would be nothing to
    // write, and the answer would be true.
    EXPECT_EQ(with_tiny_file_limit([&] {
                  return run(delete_type(folder, "https://a.example", "e", "t")) ? 2 : 1;
              }),
              1);
    EXPECT_EQ(with_tiny_file_limit([&] { return run(reset_origin(folder, "https://a.example")) ? 2 : 1; }),
              1);
    EXPECT_EQ(read_text(dir / "file-exchange.json"), before);
    // Looks at the whole folder and not just at the store, as a failed write could also leave a
    // stray file beside it.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"file-exchange.json"}) << "no temporary file left behind";
}

// A child writes without pause until it is killed, and the parent then reads what is there. An
// older or a newer version is fine as long as it is complete.
TEST(FilexStore, AKilledWriterNeverLeavesInvalidJson) {
    TempDir dir;
    const fs::path folder = dir.path();
    // All rounds use one folder, so from the second on the child may be replacing a store left by
    // an earlier round.
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            FileExchangeConfig config;
            // The loop has no end, so the child cannot run on into the parent's part of the test;
            // the signal is its only way out.
            for (int i = 0;; ++i) {
                // The config grows by more than 512 bytes per write, so the kill meets files of
                // different sizes.
                config.entities.push_back({"https://a.example", "e" + std::to_string(i), {{"t", std::string(512, 'p')}}});
                (void)write_file_exchange_config(folder, config);
            }
        }
        // The delay grows from 50 to 130 milliseconds in steps of 20, which moves the moment of
        // the kill from round to round.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 20 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The kill may come before the first write has finished. Then there is no store to judge
        // and the round counts for nothing.
        if (!fs::exists(dir / "file-exchange.json")) continue;
        const auto read = read_file_exchange_config(folder);
        ASSERT_TRUE(read && *read) << "round " << round << ": " << (read ? "" : read.error().description);
    }
}

// Texts are compared exactly, so "O" is not "o" and "o/" is not "o". Where several records or
// types match, the first one in the list is answered.
TEST(FilexStore, Lookups) {
    const std::vector<Entity> entities{
        {"o", "e", {{"t", "/1"}}},
        {"O", "e", {{"x", "/case"}}},
        {"o", "e", {{"u", "/2"}, {"t", "/3"}}},
        {"p", "e", {{"t", "/4"}}},
        {"o", "f", {{"t", "/5"}, {"t", "/6"}}},
    };
    EXPECT_EQ(get_entity(entities, "o", "e")->types.size(), 1u) << "the first of the pair";
    EXPECT_FALSE(get_entity(entities, "o", "E"));
    // A lookup by type goes on past the first record of a pair if that record does not have the
    // type, so "u" is found in the second "o", "e" record.
    EXPECT_EQ(get_entity_by_type(entities, "o", "e", "u")->second.path, "/2") << "held only by the second";
    EXPECT_EQ(get_entity_by_type(entities, "o", "e", "u")->first.types.size(), 2u);
    // The type "t" stands twice in one record, and the earlier path is the one answered.
    EXPECT_EQ(get_entity_by_type(entities, "o", "f", "t")->second.path, "/5");
    EXPECT_FALSE(get_entity_by_type(entities, "o", "e", "x")) << "another origin's type";
    EXPECT_EQ(get_domain_entities(entities, "o").size(), 3u);
    EXPECT_TRUE(get_domain_entities(entities, "o/").empty());
    // Drops all three records of "o" and leaves the others in their order.
    const auto kept = remove_app_id(entities, "o");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].app_id, "O");
    EXPECT_EQ(kept[1].app_id, "p");
}

// with_type and without_type answer a changed copy, in which the touched entity moves behind the
// others.
TEST(FilexStore, ChangesMoveWhatTheyTouchToTheEnd) {
    const std::vector<Entity> entities{
        {"o", "e", {{"t", "/1"}, {"u", "/2"}}},
        {"p", "e", {{"t", "/3"}}},
        {"o", "f", {{"t", "/4"}}},
    };
    // Renders the list as one line, so that order, types and paths are compared together: an
    // entity shows as o/e[t=/1 u=/2 ].
    auto names = [](const std::vector<Entity>& list) {
        std::string out;
        for (const auto& e : list) {
            out += e.app_id + "/" + e.entity + "[";
            for (const auto& t : e.types) out += t.entity_type + "=" + t.path + " ";
            out += "] ";
        }
        return out;
    };
    // Replacing "t" moves it behind "u" within the entity, and the entity itself behind o/f. The
    // old path /1 is gone, so the type does not appear twice.
    EXPECT_EQ(names(with_type(entities, "o", "e", {"t", "/9"})), "p/e[t=/3 ] o/f[t=/4 ] o/e[u=/2 t=/9 ] ");
    EXPECT_EQ(names(with_type(entities, "o", "g", {"t", "/9"})),
              "o/e[t=/1 u=/2 ] p/e[t=/3 ] o/f[t=/4 ] o/g[t=/9 ] ");
    EXPECT_EQ(names(with_type({}, "o", "e", {"t", "/9"})), "o/e[t=/9 ] ");
    EXPECT_EQ(names(*without_type(entities, "o", "e", "t")), "p/e[t=/3 ] o/f[t=/4 ] o/e[u=/2 ] ");
    // Removing a type that the entity lacks still succeeds and still moves the entity to the end,
    // with its types unchanged.
    EXPECT_EQ(names(*without_type(entities, "o", "e", "nope")), "p/e[t=/3 ] o/f[t=/4 ] o/e[t=/1 u=/2 ] ");
    // An entity that loses its last type goes with it instead of staying behind empty.
    EXPECT_EQ(names(*without_type(entities, "o", "f", "t")), "o/e[t=/1 u=/2 ] p/e[t=/3 ] ");
    // An unknown entity gives no list at all, which a caller can tell from a list without changes.
    EXPECT_FALSE(without_type(entities, "q", "e", "t"));
}

// Records with the same origin and entity become one, at the place of the first. Types are added
// in the order they first appear, and the first path of a type wins: "c" keeps /c1, and /c2 is
// dropped.
TEST(FilexStore, DuplicatesMergeIntoTheFirstRecord) {
    const std::vector<Entity> entities{
        {"o", "e", {{"t", "/1"}, {"c", "/c1"}}},
        {"p", "e", {{"t", "/3"}}},
        {"o", "e", {{"u", "/2"}, {"c", "/c2"}, {"t", "/1"}}},
        {"o", "f", {{"t", "/4"}}},
        {"o", "e", {{"v", "/5"}}},
    };
    const auto merged = merge_duplicates(entities);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(debug_text(FileExchangeConfig{merged}),
              debug_text(FileExchangeConfig{{{"o", "e", {{"t", "/1"}, {"c", "/c1"}, {"u", "/2"}, {"v", "/5"}}},
                                             {"p", "e", {{"t", "/3"}}},
                                             {"o", "f", {{"t", "/4"}}}}}));
    // Merging a merged list changes nothing, so it does no harm to run it again.
    EXPECT_EQ(debug_text(FileExchangeConfig{merge_duplicates(merged)}), debug_text(FileExchangeConfig{merged}));
}

// The file stays below 4 MB: a write that would reach it is refused unless it shrinks a larger file.
TEST(FilexStore, TheFileStaysBelowItsLimit) {
    TempDir dir;
    const fs::path folder = dir.path();
    const auto store = dir / "file-exchange.json";
    FileExchangeConfig big{{{"o", "e", {}}}};
    const std::string path(4000, 'p');
    // The loop runs once more than the division gives, and each path has 4001 bytes with its
    // slash, so the paths alone already exceed the limit.
    for (std::size_t i = 0; i <= kMaxStoreBytes / path.size(); ++i)
        big.entities[0].types.push_back({"t" + std::to_string(i), "/" + path});
    // Confirms that the composed text really reaches the limit; otherwise the refusals below would
    // prove nothing.
    ASSERT_GE(compose_file_exchange_config(big)->size(), kMaxStoreBytes);
    EXPECT_FALSE(write_file_exchange_config(folder, big));
    EXPECT_FALSE(fs::exists(store));
    ASSERT_TRUE(write_file_exchange_config(folder, two_origins()));
    const auto small = read_text(store);
    EXPECT_FALSE(write_file_exchange_config(folder, big));
    EXPECT_EQ(read_text(store), small);
    // A larger file (edited by hand) may still be made smaller.
    write_file(store, std::string(kMaxStoreBytes + (std::size_t{1} << 20), ' '));
    // The planted file is 1 MiB over the limit, and big is over it by less than that, so this
    // write shrinks the file and is allowed. The old content is mere spaces, so the size decides
    // and not what the file says.
    EXPECT_TRUE(write_file_exchange_config(folder, big));
    big.entities[0].types.resize(1);
    // With one type left the text is far below the limit, and the ordinary rule lets it through.
    EXPECT_TRUE(write_file_exchange_config(folder, big));
}

// True means that the type or origin is not in the store afterwards, whether or not there was
// anything to remove. False means that the store could not be read or written.
TEST(FilexStore, DeleteAndResetAnswerWhatHappened) {
    TempDir dir;
    const fs::path folder = dir.path();
    const auto store = dir / "file-exchange.json";
    // No store: true, and none is made.
    EXPECT_TRUE(run(delete_type(folder, "o", "e", "t")));
    EXPECT_TRUE(run(reset_origin(folder, "o")));
    EXPECT_FALSE(fs::exists(store));
    // An unreadable store: false, and it stays as it was.
    write_file(store, "not json");
    // Writing a fresh store here would destroy what a user might still repair by hand, so the
    // unreadable text has to stay.
    EXPECT_FALSE(run(delete_type(folder, "o", "e", "t")));
    EXPECT_FALSE(run(reset_origin(folder, "o")));
    EXPECT_EQ(read_text(store), "not json");
    // An entity the origin does not have: true, nothing written.
    ASSERT_TRUE(write_file_exchange_config(folder, two_origins()));
    const auto before = fs::last_write_time(store);
    const auto inode_before = fs::hard_link_count(store);
    // The origin is unknown, so there is no change to save. Rewriting the same content would show
    // in the file's write time.
    EXPECT_TRUE(run(delete_type(folder, "https://c.example", "e", "t")));
    EXPECT_EQ(fs::last_write_time(store), before);
    EXPECT_EQ(fs::hard_link_count(store), inode_before);
    // Reset keeps the other origins in order.
    EXPECT_TRUE(run(reset_origin(folder, "https://a.example")));
    EXPECT_EQ(read_text(store), R"({"entities":[{"appId":"https://b.example","entity":"e","types":[{"type":"t","path":"/data/b"}]}]})");
    EXPECT_TRUE(run(delete_type(folder, "https://b.example", "e", "t")));
    // Removing the last type removes its entity as well. The store remains as a file with an empty
    // list and is not deleted.
    EXPECT_EQ(read_text(store), R"({"entities":[]})");
}

// The paths are taken by value, so the coroutine has its own copies once it is suspended. The
// counters are pointers to variables of the test, which must not return before all the coroutines
// have ended.
boost::asio::awaitable<void> create_one(fs::path folder, fs::path bound, int i, std::atomic<int>* done,
                                        std::atomic<int>* failed) {
    auto r = co_await create_type(folder, "o", "e", "t" + std::to_string(i), bound, gen_api::PlatformKind::Linux);
    if (!r) ++*failed;
    ++*done;
}

// Changes from many threads at once all end up in the store.
TEST(FilexStore, ConcurrentCreationsAreAllKept) {
    // A creation reads the whole store, adds its type and writes everything back. If two of them
    // overlapped, the later write would drop the type of the earlier one, and fewer than 100 would
    // remain.
    TempDir dir;
    TempDir bound;  // a type folder outside the user folder
    const fs::path folder = dir.path();
    boost::asio::thread_pool loops(4);
    std::atomic<int> done{0}, failed{0};
    constexpr int kCount = 100;
    for (int i = 0; i < kCount; ++i)
        boost::asio::co_spawn(loops, create_one(folder, bound.path(), i, &done, &failed), boost::asio::detached);
    // Waits until the pool has no work left, so the counters are final and nothing still uses the
    // folders.
    loops.join();
    EXPECT_EQ(done, kCount);
    EXPECT_EQ(failed, 0);
    const auto read = read_file_exchange_config(folder);
    ASSERT_TRUE(read && *read);
    // All creations name the same origin and entity, so they must meet in one record and not in a
    // hundred.
    ASSERT_EQ((*read)->entities.size(), 1u);
    EXPECT_EQ((*read)->entities[0].types.size(), static_cast<std::size_t>(kCount));
}

// A change after what the request read (a chooser in between) reads the
// store again only when the file has changed since: nothing is read twice,
// and no change made in between is lost.
TEST(FilexStore, AChangeReadsTheStoreAgainOnlyWhenItChanged) {
    // A read comes with a stamp of the file. A creation that is given an earlier read compares
    // that stamp with the file's present one and reads again only if they differ.
    TempDir dir;
    TempDir bound;
    const fs::path folder = dir.path();
    const auto kind = gen_api::PlatformKind::Linux;
    ASSERT_TRUE(run(create_type(folder, "o", "e", "a", bound.path(), kind)));
    // Holds type "a" alone; the creation that follows makes it out of date.
    const auto stale = read_store(folder);
    ASSERT_TRUE(stale && stale->config && stale->stamp.exists);
    ASSERT_TRUE(run(create_type(folder, "o", "e", "b", bound.path(), kind)));  // changed since `stale`
    // Given the old read, which does not know "b". Building on it would write "ac"; because the
    // stamp no longer fits, the store is read again and the result is "abc".
    ASSERT_TRUE(run(create_type(folder, "o", "e", "c", bound.path(), kind, std::nullopt, *stale)));
    const auto fresh = read_store(folder);
    ASSERT_TRUE(fresh && fresh->config);
    // Joins the type names of the first entity; at() throws if there is none, which fails the test
    // instead of reading past the end.
    auto types_of = [](const FileExchangeConfig& config) {
        std::string names;
        for (const auto& type : config.entities.at(0).types) names += type.entity_type;
        return names;
    };
    EXPECT_EQ(types_of(*fresh->config), "abc") << "the change made in between is kept";
    // Unchanged since it was read: the earlier read is used, even when the file now says otherwise
    // (a write in place that keeps its size and time is the one thing this cannot tell).
    StoreRead earlier = *fresh;
    earlier.config->entities.at(0).types.pop_back();  // what "was read": a and b
    // Only the copy in memory was changed, so its stamp still equals that of the file and the
    // creation has no reason to read again.
    ASSERT_EQ(store_stamp(folder), earlier.stamp);
    ASSERT_TRUE(run(create_type(folder, "o", "e", "d", bound.path(), kind, std::nullopt, earlier)));
    const auto after = read_file_exchange_config(folder);
    ASSERT_TRUE(after && *after);
    // The file held a, b and c, and the altered read held a and b. A second read would have given
    // "abcd", so the missing "c" shows which of them was used.
    EXPECT_EQ(types_of(**after), "abd") << "built on the earlier read, not on a second one";
    // A store that was missing and still is.
    TempDir empty;
    const auto none = read_store(empty.path());
    // Absence is recorded in the stamp as well, so "still missing" can be compared like any other
    // state, and the creation then starts from an empty config.
    ASSERT_TRUE(none && !none->config && !none->stamp.exists);
    ASSERT_TRUE(run(create_type(empty.path(), "o", "e", "t", bound.path(), kind, std::nullopt, *none)));
    const auto made = read_file_exchange_config(empty.path());
    ASSERT_TRUE(made && *made);
    EXPECT_EQ(types_of(**made), "t");
}

}  // namespace
}  // namespace vrk::modules::mod_filex
