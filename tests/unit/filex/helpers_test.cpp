// The inspection helpers, the reply builders and the work below type folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "modules/mod_filex/filex_files.hpp"
#include "modules/mod_filex/filex_inspect.hpp"
#include "modules/mod_filex/filex_place.hpp"
#include "platform/file_access.hpp"
#include "support/users_folder.hpp"
#include "support/temp_dir.hpp"

namespace vrk::modules::mod_filex {
namespace {

namespace fs = std::filesystem;
using gen_api::PlatformKind;
using platform::Access;
using test::read_text;
using test::TempDir;

// Opened in binary and truncated, so the file holds exactly the bytes of the text and the size
// checks can count them: "12345" gives 5. The parent folder must exist, since a stream that fails
// to open writes nothing and says nothing.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Tests run as root, where the system grants everything: this checker follows
// the owner's mode bits and refuses what a test lists.
struct Denied {
    // Pairs of a resolved path and one access. The path is the canonical text, so a link and its
    // target share an entry and refusing one refuses the other.
    std::set<std::pair<std::string, Access>> paths;
};
// Global because the checker is installed as a plain function, which has nowhere else to keep
// state. SetUp empties it, so a refusal made in one test does not reach the next.
Denied denied;

// Grants an access when the path resolves, the pair is not on the denied list and the owner's bit
// for that access is set. A file with mode 0400 asked for write gives 0400 & 0200 = 0, a refusal.
bool mode_checker(const fs::path& path, Access access) {
    std::error_code ec;
    // Resolving first makes a missing path or a dangling link a refusal for every access, and
    // gives the same spelling that deny() stores.
    const auto real = fs::canonical(path, ec);
    if (ec) return false;
    // Looked up before the mode bits, so a listed refusal wins even where the bits would grant the
    // access.
    if (denied.paths.count({real.string(), access})) return false;
    struct stat info {};
    if (::stat(real.c_str(), &info) != 0) return false;
    // Whatever is neither read nor write is taken as execute, which for a folder is the right to
    // enter it.
    const mode_t bit = access == Access::read ? S_IRUSR : access == Access::write ? S_IWUSR : S_IXUSR;
    return (info.st_mode & bit) != 0;
}

// SetUp installs mode_checker for the length of a test and TearDown withdraws it. In between,
// deny() can refuse a single access halfway through a test without changing the file's mode.
class FilexHelpers : public testing::Test {
protected:
    void SetUp() override {
        denied.paths.clear();
        platform::set_access_checker(&mode_checker);
    }
    // The checker is shared by the whole process, so leaving it installed would carry these rules
    // into tests outside this fixture.
    void TearDown() override { platform::set_access_checker(nullptr); }
    // The path must exist when this is called: canonical without an error code throws on a missing
    // one.
    void deny(const fs::path& path, Access access) { denied.paths.insert({fs::canonical(path).string(), access}); }
    TempDir dir;
};

// One folder holds an example of each kind, and a table gives the letters, status and size
// expected for it. The refusal of plain.txt comes after the table, which still expects "rw" for
// that file.
TEST_F(FilexHelpers, AccessLettersAndStatus) {
    fs::create_directory(dir / "folder");
    write_text(dir / "plain.txt", "12345");
    write_text(dir / "tool", "#!");
    write_text(dir / "tool.exe", "");
    // Differs from tool.exe in case alone, so the test needs a file system that tells the two
    // apart.
    write_text(dir / "TOOL.EXE", "");
    write_text(dir / "ro.txt", "abc");
    // A newly written file has no execute bit, so the three tools are given owner_all (0700) to
    // earn their "x".
    fs::permissions(dir / "tool", fs::perms::owner_all);
    fs::permissions(dir / "tool.exe", fs::perms::owner_all);
    fs::permissions(dir / "TOOL.EXE", fs::perms::owner_all);
    // With mode 0400 the write letter disappears and "r" is left.
    fs::permissions(dir / "ro.txt", fs::perms::owner_read);
    fs::create_directory_symlink(dir / "folder", dir / "link");
    const struct {
        const char* name;
        std::string linux_letters;
        // The two letter columns differ in one row: TOOL.EXE is executable by its mode bit on
        // Linux, but for Windows its upper-case ending does not earn the "x". The name without any
        // ending keeps it on both.
        std::string windows_letters;
        MappingStatus status;
        // Folders and missing paths count 0, the same as an empty file, so a size of 0 does not
        // tell whether the path exists; the status does.
        std::uint64_t size;
    } cases[] = {
        {"folder", "drw", "drw", MappingStatus::MAPPED, 0},
        {"link", "drw", "drw", MappingStatus::MAPPED, 0},
        {"plain.txt", "rw", "rw", MappingStatus::MAPPED, 5},
        {"ro.txt", "r", "r", MappingStatus::MAPPED, 3},
        {"tool", "xrw", "xrw", MappingStatus::MAPPED, 2},
        {"tool.exe", "xrw", "xrw", MappingStatus::MAPPED, 0},
        {"TOOL.EXE", "xrw", "rw", MappingStatus::MAPPED, 0},
        {"missing", "", "", MappingStatus::UNMAPPED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name;
        EXPECT_EQ(access_mode(path, PlatformKind::Linux), c.linux_letters);
        EXPECT_EQ(access_mode(path, PlatformKind::Windows), c.windows_letters);
        EXPECT_EQ(check_status(path), c.status);
        EXPECT_EQ(calc_size(path), c.size);
    }
    // Reading is enough for check_file: ro.txt cannot be written and still passes, while a folder
    // fails although it can be read.
    EXPECT_TRUE(check_file(dir / "ro.txt"));
    EXPECT_FALSE(check_file(dir / "folder"));
    EXPECT_FALSE(check_file(dir / "missing"));
    deny(dir / "plain.txt", Access::read);
    EXPECT_FALSE(check_file(dir / "plain.txt"));
    // The letters are decided one by one: with read refused, "rw" shrinks to "w" rather than to
    // nothing.
    EXPECT_EQ(access_mode(dir / "plain.txt", PlatformKind::Linux), "w");
}

// Checks the text form first on fixed times, then on a time that has gone through a real file, and
// last on a file that does not exist.
TEST_F(FilexHelpers, TimesAreUtcText) {
    using namespace std::chrono;
    // The day comes before the month: 5 July 2023 reads 05/07/2023. Single digits are padded with
    // a zero, and the hours run to 23.
    const struct {
        sys_seconds time;
        const char* text;
    } cases[] = {
        {sys_days{year{2023} / 7 / 5} + hours{14} + minutes{3} + seconds{9}, "05/07/2023 14:03:09"},
        {sys_days{year{1970} / 1 / 1}, "01/01/1970 00:00:00"},
        {sys_days{year{2024} / 12 / 31} + hours{23} + minutes{59} + seconds{59}, "31/12/2024 23:59:59"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_time(c.time), c.text);
    write_text(dir / "f", "");
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is set. It has whole seconds, so nothing is lost on the way back.
    fs::last_write_time(dir / "f", fs::file_time_type::clock::from_sys(cases[0].time));
    EXPECT_EQ(format_time(last_modified(dir / "f")), "05/07/2023 14:03:09");
    const auto now = system_clock::now();
    // A missing file answers the present time instead of an error. The five seconds allow for the
    // delay between the two clock readings.
    EXPECT_LE(abs(duration_cast<seconds>(last_modified(dir / "missing") - now).count()), 5);
}

// An answer needs two things: the joined names must form an absolute path, and that path must
// exist. Otherwise the result is empty.
TEST_F(FilexHelpers, PathBuildJoinsAndAnswersOnlyWhatExists) {
    fs::create_directories(dir / "a" / "b");
    const std::string root = dir.path().string();
    using Names = std::vector<std::string>;
    EXPECT_EQ(path_build(Names{}), std::nullopt);
    EXPECT_EQ(path_build(Names{root, "a", "b"}), dir.path() / "a" / "b");
    // The root without its leading slash is a relative name, and the "/" before it makes the whole
    // absolute again.
    EXPECT_EQ(path_build(Names{"/", root.substr(1), "a"}), dir.path() / "a");
    EXPECT_EQ(path_build(Names{"ignored", root, "a"}), dir.path() / "a") << "an absolute name starts again";
    EXPECT_EQ(path_build(Names{root, "nope"}), std::nullopt);
    EXPECT_EQ(path_build(Names{"a", "b"}), std::nullopt) << "relative: never bound to the working folder";
    // The explicit length 4 keeps the zero byte and what follows it. Folder "a" exists, so a path
    // cut short at the zero byte would wrongly be found; the expected answer is none.
    EXPECT_EQ(path_build(Names{root, std::string("a\0/x", 4)}), std::nullopt);
}

// Compares the whole JSON text, because reading it back into values would hide a change in the
// order of the keys.
TEST_F(FilexHelpers, RepliesKeepKeyOrder) {
    fs::create_directory(dir / "t");
    const Entity entity{"https://a.example", "e", {{"t", (dir / "t").string()}, {"gone", (dir / "gone").string()}}};
    const auto list = to_entity_types_list(entity, PlatformKind::Linux);
    // The type whose folder is gone stays in the list with empty letters and UNMAPPED, and the
    // outer total counts it too, hence 2.
    EXPECT_EQ(json::to_string(list),
              R"({"types":[{"appId":"https://a.example","entity":"e","type":"t","path":")" + (dir / "t").string() +
                  R"(","access":"drw","status":"MAPPED","total":0},{"appId":"https://a.example","entity":"e",)"
                  R"("type":"gone","path":")" + (dir / "gone").string() +
                  R"(","access":"","status":"UNMAPPED","total":0}],"total":2})");
    // Built from an entry of the list, but under other keys: path becomes absPath, access becomes
    // accessMode, appId moves to the end and the status is left out.
    const auto created = to_type_created(list.types[0], PlatformKind::Linux);
    EXPECT_EQ(json::to_string(created), R"({"entity":"e","type":"t","absPath":")" + (dir / "t").string() +
                                            R"(","accessMode":"drw","total":0,"appId":"https://a.example"})");
}

// ---- below a type folder

class FilexBelow : public FilexHelpers {
protected:
    // Lays out two type folders, T and U, beside a folder that belongs to neither, with links from
    // T into it. The base SetUp has to be called by hand, or the access checker would not be
    // installed.
    void SetUp() override {
        FilexHelpers::SetUp();
        test::hand_to_user(dir.path());  // a user's folder, which file exchange writes into
        fs::create_directories(dir / "T" / "in");
        fs::create_directories(dir / "U");
        fs::create_directories(dir / "outside");
        write_text(dir / "T" / "in" / "a.txt", "alpha");
        write_text(dir / "outside" / "secret", "secret");
        fs::create_directory_symlink(dir / "outside", dir / "T" / "out");
        // This target is relative and resolves from T, while the folder link above uses a full
        // path, so both spellings of a link out are covered.
        fs::create_symlink("../outside/secret", dir / "T" / "leak");
        t = (dir / "T").string();
        u = (dir / "U").string();
    }
    FileNames names(std::string name) { return {"e", "t", std::move(name), {}}; }
    using Parts = std::vector<std::string>;
    // Full paths of the two type folders as text, the form in which Below takes them and replies
    // give them back.
    std::string t, u;
};

// The flag after the folder decides about missing parents and about a folder that is already
// there. Links out and missing rights are refused whatever it says.
TEST_F(FilexBelow, CreateDir) {
    auto made = create_dir({t, {"a", "b"}}, false, names("b"), PlatformKind::Linux);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), VRKError::FileExchangeException);
    // The refusal must not leave a half-made path behind, so not even the first component may
    // exist.
    EXPECT_FALSE(fs::exists(dir / "T" / "a"));
    made = create_dir({t, {"a", "b"}}, true, names("b"), PlatformKind::Linux);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->is_dir);
    EXPECT_EQ(made->path, t + "/a/b");
    EXPECT_EQ(made->access, "drw");
    EXPECT_TRUE(create_dir({t, {"a", "b"}}, true, names("b"), PlatformKind::Linux)) << "already there";
    // Without the flag, an existing folder is an error; with it, the call just above succeeds on
    // the same folder.
    EXPECT_EQ(create_dir({t, {"a", "b"}}, false, names("b"), PlatformKind::Linux).error(),
              VRKError::FileExchangeException);
    EXPECT_EQ(create_dir({t, {"out", "x"}}, true, names("x"), PlatformKind::Linux).error(), VRKError::InvalidInput);
    EXPECT_EQ(create_dir({t, {"out", "x"}}, false, names("x"), PlatformKind::Linux).error(), VRKError::InvalidInput);
    EXPECT_FALSE(fs::exists(dir / "outside" / "x"));
    // The flag makes folders below the type folder, not the type folder itself: if that one is
    // missing, the answer is a write access error.
    EXPECT_EQ(create_dir({(dir / "gone").string(), {"x"}}, true, names("x"), PlatformKind::Linux).error(),
              VRKError::WriteAccessException);
    // Comes last because it blocks writing in T for the rest of the test.
    deny(dir / "T", Access::write);
    EXPECT_EQ(create_dir({t, {"c"}}, true, names("c"), PlatformKind::Linux).error(), VRKError::WriteAccessException);
    EXPECT_FALSE(fs::exists(dir / "T" / "c"));
}

// Runs the successful copies, then a table of refusals, then the move. The move must come last,
// since it takes away the a.txt that the earlier steps read.
TEST_F(FilexBelow, CopyAndMove) {
    const Parts a{"a.txt"};
    // Copy onto an existing file replaces it; onto itself it stays whole.
    write_text(dir / "U" / "b.txt", "old content, longer");
    // The old content is longer than the five bytes of "alpha", so a copy that overwrote without
    // shortening the file would leave a tail behind.
    auto copied = transfer_file(Transfer::copy, {t, {"in"}}, a, {u, {}}, Parts{"b.txt"}, names("b.txt"),
                                PlatformKind::Linux);
    ASSERT_TRUE(copied) << static_cast<int>(copied.error());
    EXPECT_EQ(read_text(dir / "U" / "b.txt"), "alpha");
    EXPECT_EQ(copied->size, 5u);
    EXPECT_EQ(copied->path, u + "/b.txt");
    // Source and destination are one file here. Emptying the destination before reading the source
    // would lose the content.
    ASSERT_TRUE(transfer_file(Transfer::copy, {t, {"in"}}, a, {t, {"in"}}, a, names("a.txt"), PlatformKind::Linux));
    EXPECT_EQ(read_text(dir / "T" / "in" / "a.txt"), "alpha");

    // Each row has one obstacle. The same missing component is a read error on the source side and
    // a write error on the destination side, while a link out is invalid input on either.
    const struct {
        const char* name;
        Transfer how;
        Below from;
        Parts file;
        Below to;
        VRKError error;
    } failures[] = {
        {"missing source folder", Transfer::copy, {t, {"nope"}}, a, {u, {}}, VRKError::ReadAccessException},
        {"missing source file", Transfer::copy, {t, {"in"}}, Parts{"zz"}, {u, {}}, VRKError::FileNotFoundException},
        {"missing destination folder", Transfer::copy, {t, {"in"}}, a, {u, {"nope"}}, VRKError::WriteAccessException},
        {"a source folder through a link out", Transfer::copy, {t, {"out"}}, Parts{"secret"}, {u, {}},
         VRKError::InvalidInput},
        {"a source file linking out", Transfer::copy, {t, {}}, Parts{"leak"}, {u, {}}, VRKError::InvalidInput},
        {"a destination through a link out", Transfer::move, {t, {"in"}}, a, {t, {"out"}}, VRKError::InvalidInput},
        {"a folder is no file to copy", Transfer::copy, {t, {}}, Parts{"in"}, {u, {}},
         VRKError::FileExchangeException},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        // The source name is used again as the destination name, so anything let through would
        // show up as U/secret or U/leak, which are checked after the loop.
        const auto r = transfer_file(c.how, c.from, c.file, c.to, c.file, names("x"), PlatformKind::Linux);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(read_text(dir / "outside" / "secret"), "secret");
    EXPECT_FALSE(fs::exists(dir / "U" / "secret"));
    EXPECT_FALSE(fs::exists(dir / "U" / "leak"));

    // This also shows that the refused move in the table left its source in place, as the same
    // a.txt is moved now.
    auto moved = transfer_file(Transfer::move, {t, {"in"}}, a, {u, {}}, a, names("a.txt"), PlatformKind::Linux);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(fs::exists(dir / "T" / "in" / "a.txt"));
    EXPECT_EQ(read_text(dir / "U" / "a.txt"), "alpha");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "U")) left.push_back(e.path().filename().string());
    // A directory is read in no particular order, so the names are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "b.txt"})) << "no temporary file left";
}

// The steps build on each other: the first rename turns a.txt into c.txt, which makes a.txt the
// missing file of the next step and c.txt the file of the last two.
TEST_F(FilexBelow, Rename) {
    const Parts a{"a.txt"};
    auto renamed = rename_file({t, {"in"}}, a, Parts{"c.txt"}, names("c.txt"), PlatformKind::Linux);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->path, t + "/in/c.txt");
    EXPECT_EQ(read_text(dir / "T" / "in" / "c.txt"), "alpha");
    EXPECT_EQ(rename_file({t, {"in"}}, a, Parts{"d.txt"}, names("d"), PlatformKind::Linux).error(),
              VRKError::FileNotFoundException);
    EXPECT_EQ(rename_file({t, {}}, Parts{"leak"}, Parts{"d.txt"}, names("d"), PlatformKind::Linux).error(),
              VRKError::InvalidInput);
    EXPECT_TRUE(fs::exists(dir / "T" / "in" / "c.txt"));
    // Must follow the first rename, since deny() needs an existing path.
    deny(dir / "T" / "in" / "c.txt", Access::read);
    EXPECT_EQ(rename_file({t, {"in"}}, Parts{"c.txt"}, Parts{"d.txt"}, names("d"), PlatformKind::Linux).error(),
              VRKError::ReadAccessException);
    deny(dir / "T" / "in", Access::write);
    // Both refusals are now in force, on reading the file and on writing the folder. The write
    // error is expected, so the folder decides before the file.
    EXPECT_EQ(rename_file({t, {"in"}}, Parts{"c.txt"}, Parts{"d.txt"}, names("d"), PlatformKind::Linux).error(),
              VRKError::WriteAccessException);
}

// make_folders answers an error code, where an empty one means success. leads_out tells a refusal
// because of a link from other failures.
TEST_F(FilexBelow, FoldersBelowALinkOutAreNeverMade) {
    EXPECT_EQ(make_folders({t, {"new", "deeper"}}, true), std::error_code{});
    EXPECT_TRUE(fs::is_directory(dir / "T" / "new" / "deeper"));
    EXPECT_TRUE(core::page_path::leads_out(make_folders({t, {"out", "made"}}, true)));
    EXPECT_FALSE(fs::exists(dir / "outside" / "made"));
    write_text(dir / "T" / "file", "");
    // A plain file stands where a folder is needed, so the code must be some error; which one is
    // left open.
    EXPECT_TRUE(make_folders({t, {"file", "x"}}, true));
}

}  // namespace
}  // namespace vrk::modules::mod_filex
