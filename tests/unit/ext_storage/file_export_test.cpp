// The file export: folder and names, the document in each format, whole
// files only, and the dispatch that leads there.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.hpp"
#include "ext_storage/ext_storage_client.hpp"
#include "ext_storage/ext_storage_client_sp_fs.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vrk::ext_storage;
using vrk::commons::ExtStorageFormat;
using vrk::commons::ExtStorageStatus;
namespace fs = std::filesystem;

// Exercises the file export on temporary folders at three levels. run_export hands a record and
// settings to export_all_data_to_folder, whose file appears later, so eventually polls the folder
// for the expected state. Other tests call the writers directly and get an error code back, or go
// through dispatch_export_fs_all_data with installed settings. The name given to record ends up in
// the exported text, which lets a test tell which export wrote a file. Tests that change the
// umask, HOME or the installed settings put them back or clear them.
vrk::commons::AllData record(const std::string& name) {
    vrk::commons::AllData data;
    data.biometric = vrk::commons::BiometricData{};
    data.biometric->name = name;
    data.biometric->first_names = "Jan Peter";
    data.address = vrk::commons::AddressData{};
    data.address->street_and_number = "Rue de la Loi 16";
    return data;
}

// Directory iteration has no defined order, so the names are sorted to let a whole listing be
// compared with an expected one. Names with a leading dot are included, so a leftover temporary
// shows up; sub-folders are not entered.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The writer runs on the blocking pool after the export has answered: waits
// (15 s at most) until the condition holds.
bool eventually(const std::function<bool()>& condition) {
    // The steady clock is not moved by changes to the system time, so the limit holds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The condition is tried before the time is looked at, so it gets one more try after the sleep
    // that crosses the limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Checks only that the export answers true. It answers so even for a missing folder, so a caller
// has to wait for the file and look at it itself.
void run_export(vrk::commons::AllData data, const ExtStorageStatus& status) {
    EXPECT_TRUE(vrk::test::run_awaitable(export_all_data_to_folder(std::move(data), status)));
}

// Builds the settings in their resolved form, with mode and format as enums; the dispatch test
// further down starts from strings instead.
ExtStorageStatus status_for(const fs::path& folder, ExtStorageFormat format, bool overwrite) {
    return ExtStorageStatus{true, vrk::commons::ExtStorageMode::FS, folder.string(), overwrite, format, 5};
}

TEST(FileExport, OverwriteOnReplacesTheOneFile) {
    const struct {
        ExtStorageFormat format;
        const char* name;
    } cases[] = {{ExtStorageFormat::JSON, "eidcard.json"}, {ExtStorageFormat::XML, "eidcard.xml"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrk::test::TempDir folder;
        run_export(record("First"), status_for(folder.path(), c.format, true));
        // The second export must not start before the first file is in place: two pending writes
        // could finish in either order, and First could end up as the last content.
        ASSERT_TRUE(eventually([&] { return fs::exists(folder / c.name); }));
        run_export(record("Second"), status_for(folder.path(), c.format, true));
        // The file already exists from the first export, so only its content tells when the second
        // has arrived.
        ASSERT_TRUE(eventually([&] { return vrk::test::read_text(folder / c.name).find("Second") != std::string::npos; }));
        // One name in the listing means neither a second file nor a temporary stayed behind.
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{c.name});
        const std::string text = vrk::test::read_text(folder / c.name);
        if (c.format == ExtStorageFormat::JSON) {
            EXPECT_EQ(text, vrk::json::to_string(record("Second")));
        } else {
            pugi::xml_document doc;
            ASSERT_TRUE(doc.load_string(text.c_str()));
            EXPECT_STREQ(doc.child("eid").child("data").child("indentity").child_value("name"), "Second");
        }
    }
}

// Overwrite off: every export a file of its own, never one replacing another
// (a name drawn twice is drawn again), no temporary left.
TEST(FileExport, OverwriteOffAddsAFilePerExport) {
    vrk::test::TempDir folder;
    // With 65536 possible numbers, 300 exports form 44850 pairs, so evenly spread draws give about
    // an even chance that some name comes up twice in a run. A much smaller count would hardly
    // ever reach the redraw.
    constexpr int kExports = 300;
    for (int i = 0; i < kExports; ++i)
        run_export(record("N" + std::to_string(i)), status_for(folder.path(), ExtStorageFormat::JSON, false));
    ASSERT_TRUE(eventually([&] { return names_in(folder.path()).size() >= kExports; }));
    // The wait above ends as soon as 300 entries are counted, and a temporary counts as one. The
    // pause lets pending renames finish and a surplus file show up before the listing is taken
    // again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto names = names_in(folder.path());
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kExports));
    // Allows 0 itself but no leading zeros, so eidcard_07.json fails. Five digits reach up to
    // 99999, which is why the number gets its own bound below.
    const std::regex shape("eidcard_(0|[1-9][0-9]{0,4})\\.json");
    std::vector<std::string> contents;
    for (const auto& name : names) {
        ASSERT_TRUE(std::regex_match(name, shape)) << name;
        // The prefix eidcard_ is 8 characters long and stoul stops at the dot, so eidcard_7.json
        // gives 7.
        EXPECT_LE(std::stoul(name.substr(8)), 65535u);
        contents.push_back(vrk::test::read_text(folder / name));
    }
    // The records are named N0 to N299, so no two files may be equal. std::unique compares
    // neighbours only, which is why the contents are sorted first.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(std::unique(contents.begin(), contents.end()), contents.end()) << "an export replaced another";
}

TEST(FileExport, WriterKeepsATakenNameWhenAskedTo) {
    vrk::test::TempDir folder;
    ASSERT_FALSE(write_json_to_file(folder.path(), "eidcard_7.json", record("A"), Existing::keep));
    // Writing XML under the same .json name makes the two contents differ, so the read below shows
    // whose bytes are there. The listing after it shows that the refused write leaves no
    // temporary.
    EXPECT_EQ(write_xml_to_file(folder.path(), "eidcard_7.json", record("B"), Existing::keep), std::errc::file_exists);
    EXPECT_EQ(vrk::test::read_text(folder / "eidcard_7.json"), vrk::json::to_string(record("A")));
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"eidcard_7.json"});
}

// Card data is for the user alone: every export file is owner-only, whatever
// the umask, also where it replaces a file that others could read.
TEST(FileExport, ExportFilesAreOwnerOnly) {
    const struct {
        ExtStorageFormat format;
        bool overwrite;
    } cases[] = {{ExtStorageFormat::JSON, true}, {ExtStorageFormat::XML, true},
                 {ExtStorageFormat::JSON, false}, {ExtStorageFormat::XML, false}};
    // The umask belongs to the whole process, so the thread that writes the export sees the 0 as
    // well. The destructor puts the old value back even where an ASSERT leaves the test early.
    struct Umask {
        mode_t before = ::umask(0);  // a plain create would make files every account can read and write
        ~Umask() { ::umask(before); }
    } open_umask;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format == ExtStorageFormat::XML ? "XML" : "JSON") +
                     (c.overwrite ? ", overwrite" : ", new names"));
        vrk::test::TempDir folder;
        // With overwrite on, this is the file that gets replaced. With new names it stays beside
        // the export, and its content keeps it from being taken for the exported file.
        const char* earlier = c.format == ExtStorageFormat::XML ? "eidcard.xml" : "eidcard.json";
        vrk::test::write_text(folder / earlier, "earlier");
        // Sets mode 0644, so an export that took over the mode of the file it replaces would fail
        // the check below.
        fs::permissions(folder / earlier, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
        run_export(record("Private"), status_for(folder.path(), c.format, c.overwrite));
        // Written through a temporary (".<name>.<n>.tmp") and a rename: the
        // file that holds the record is whole.
        const auto exported = [&]() -> std::optional<std::string> {
            // Searches by content because a new name is drawn at random. Names with a leading dot
            // are skipped: a temporary may already hold the record but still be incomplete, or
            // vanish between listing and reading.
            for (const auto& name : names_in(folder.path()))
                if (!name.starts_with(".") && vrk::test::read_text(folder / name).find("Private") != std::string::npos)
                    return name;
            return std::nullopt;
        };
        ASSERT_TRUE(eventually([&] { return exported().has_value(); }));
        const std::string name = *exported();
        if (c.overwrite) {
            EXPECT_EQ(name, earlier);
        }
        // perms::all covers the nine read, write and execute bits, which must come to exactly
        // 0600.
        EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
}

// An absent part leaves out its key, so an empty record is just a pair of braces. A present but
// empty address still writes rawData and streetAndNumber as null, while zipcode and municipality
// do not appear.
TEST(FileExport, JsonDocumentIsTheRecordsCompactJson) {
    vrk::test::TempDir folder;
    vrk::commons::AllData only_address;
    only_address.address = vrk::commons::AddressData{};
    const struct {
        vrk::commons::AllData data;
        std::string text;
    } cases[] = {
        {vrk::commons::AllData{}, "{}"},
        {only_address, "{\"address\":{\"rawData\":null,\"streetAndNumber\":null}}"},
    };
    for (const auto& c : cases) {
        // Without a last argument the writer replaces an existing file, which the second row
        // relies on because both use the same name.
        ASSERT_FALSE(write_json_to_file(folder.path(), "eidcard.json", c.data));
        EXPECT_EQ(vrk::test::read_text(folder / "eidcard.json"), c.text);
    }
}

TEST(FileExport, FolderFailuresWriteNothing) {
    vrk::test::TempDir folder;
    EXPECT_EQ(write_json_to_file(folder / "missing", "eidcard.json", record("A")), std::errc::no_such_file_or_directory);
    // The name itself is judged, not where it leads: folder a does not exist, yet a/b gives
    // invalid_argument and not no_such_file_or_directory.
    for (const char* name : {"../eidcard.json", "", "a/b"})
        EXPECT_EQ(write_json_to_file(folder.path(), name, record("A")), std::errc::invalid_argument) << name;
    EXPECT_TRUE(names_in(folder.path()).empty());
    EXPECT_FALSE(fs::exists(folder / "missing"));
    // The export itself answers at once, and nothing appears anywhere.
    run_export(record("A"), status_for(folder / "missing", ExtStorageFormat::JSON, true));
    // An absence cannot be polled for, so the writer gets a fixed time in which a file could
    // appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(names_in(folder.path()).empty());
}

// No folder in the settings: the home folder.
TEST(FileExport, WithoutPathTheHomeFolder) {
    vrk::test::TempDir home;
    const char* old = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old only
    // tells whether HOME was set at all, which decides between restoring and unsetting it.
    const std::string saved = old ? old : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ExtStorageStatus status = status_for(home.path(), ExtStorageFormat::JSON, true);
    status.path.reset();
    run_export(record("Home"), status);
    // An EXPECT, so that a failure still reaches the line that restores HOME. The wait also keeps
    // the temporary HOME in place until the file is written.
    EXPECT_TRUE(eventually([&] { return fs::exists(home / "eidcard.json"); }));
    if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

// These texts are searched for as plain substrings, so they must match the log character for
// character, level and function name included.
const std::string kCheckLine = "DEBUG dispatch_export_fs_all_data: vrk_api::ext_storage::ext_storage_client: Check if token info must be dispatched and exported to external storage";
const std::string kEventLine = "INFO dispatch_export_fs_all_data: vrk_api::ext_storage::ext_storage_client: External storage event received, dispatching to external storage";
const std::string kDroppedLine = "INFO dispatch_export_fs_all_data: vrk_api::ext_storage::ext_storage_client: No valid external storage type, dropping the export event";

// The dispatch decides on the resolved settings: an activated record with an
// empty mode resolves to NONE (dropped with the INFO line), an unknown mode
// to none at all (nothing); only FS writes.
TEST(FileExport, DispatchWritesInModeFsOnly) {
    // Mode strings are case-sensitive: fs writes a file, while FS counts as unknown and leaves
    // only the check line.
    const struct {
        const char* name;
        std::string mode;
        bool activated;
        bool file;
        std::vector<std::string> logged;
    } cases[] = {
        {"fs", "fs", true, true, {kCheckLine, kEventLine}},
        {"fs not activated", "fs", false, false, {kCheckLine}},
        {"vault", "vault", true, false, {kCheckLine, kEventLine, kDroppedLine}},
        {"empty mode", "", true, false, {kCheckLine, kEventLine, kDroppedLine}},
        {"unknown mode", "FS", true, false, {kCheckLine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrk::test::TempDir folder;
        set_ext_storage_config({c.activated, c.mode, folder.path().string(), true, "json", 5});
        vrk::test::LogCapture capture;
        vrk::test::run_awaitable([]() -> boost::asio::awaitable<int> {
            // The record is a temporary that is gone at the end of this statement, before the
            // co_await, so the dispatch must not hold on to a reference to it.
            auto dispatching = dispatch_export_fs_all_data(record("D"));
            co_await std::move(dispatching);
            co_return 0;
        }());
        if (c.file) {
            EXPECT_TRUE(eventually([&] { return fs::exists(folder / "eidcard.json"); }));
        } else {
            // As no file is expected, there is nothing to wait for; the pause gives an unwanted
            // one time to appear.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(names_in(folder.path()).empty());
        }
        const std::string text = capture.text();
        for (const auto& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line;
        // A row that does not list the event line also demands its absence, so going on with
        // inactive settings or an unknown mode fails the test.
        if (std::find(c.logged.begin(), c.logged.end(), kEventLine) == c.logged.end()) {
            EXPECT_EQ(text.find(kEventLine), std::string::npos);
        }
    }
    set_ext_storage_config({});
}

}  // namespace
