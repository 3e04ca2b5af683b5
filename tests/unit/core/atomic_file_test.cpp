/*
 * Checks writing a file so that readers see the old content or the new one whole, with no
 * temporary left behind. The fixture gives each test a fresh folder, and entries() lists it to
 * expose leftovers. The first tests write by path, directly or in two steps through StagedFile;
 * the second fixture also opens the folder and writes by descriptor and plain name, with switches
 * for replacing and exact permissions. Write calls return an error_code, so ASSERT_FALSE on one
 * means that it succeeded.
 */
#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vrk::core::read_file;
using vrk::core::write_file_atomic;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("VRK_TEST_TMP");
        // An unset or empty variable falls back to the system's temporary folder.
        fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
        std::random_device random;
        // Process id plus a random number keeps tests that run in parallel out of each other's
        // folders.
        dir_ = root / ("atomic-file-" + std::to_string(::getpid()) + "-" +
                       std::to_string(random()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form does not throw, so a failed clean-up cannot fail the test.
        fs::remove_all(dir_, ec);
    }

    // Names in the folder, to prove no temporary is left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
        // Directory iteration has no defined order; sorting makes the list comparable with a fixed
        // one.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentWhole) {
    const auto path = dir_ / "ds-txs.json";
    // The long content comes first, so that a write in place without truncation would leave x
    // characters behind the "{}".
    ASSERT_FALSE(write_file_atomic(path, std::string(100000, 'x'), vrk::core::kOwnerOnly));
    ASSERT_FALSE(write_file_atomic(path, "{}", vrk::core::kOwnerOnly));
    EXPECT_EQ(read_file(path), "{}");
    ASSERT_FALSE(write_file_atomic(path, "", vrk::core::kOwnerOnly));
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(entries(), (std::vector<std::string>{"ds-txs.json"}));
}

TEST_F(AtomicFileTest, BinaryContentSurvives) {
    const auto path = dir_ / "blob";
    // The explicit length of 6 keeps the bytes after the NUL; built from the literal alone, the
    // string would end after "a".
    const std::string bytes("a\0b\xff\n\r", 6);
    ASSERT_FALSE(write_file_atomic(path, bytes, vrk::core::kOwnerOnly));
    EXPECT_EQ(read_file(path), bytes);
}

// The permissions are exactly those asked for, whatever the umask, also when
// an existing file with other permissions is replaced.
TEST_F(AtomicFileTest, PermissionsAreExact) {
    struct Case {
        mode_t umask_value;
        fs::perms perms;
        mode_t expected;
    };
    using fs::perms;
    // The 077 row is the one where the umask would change the result: 0644 without the masked bits
    // is 0600, yet 0644 is expected.
    const Case cases[] = {
        {022, perms::owner_read | perms::owner_write, 0600},
        {077, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, 0644},
        {000, perms::owner_read | perms::owner_write, 0600},
        {027, perms::owner_read | perms::owner_write | perms::group_read, 0640},
    };
    const auto path = dir_ / "device.priv";
    // Starts from 0777, so the first case has to narrow the permissions of an existing file.
    ASSERT_FALSE(write_file_atomic(path, "old", perms::owner_all | perms::group_all | perms::others_all));
    for (const auto& c : cases) {
        // The umask belongs to the whole process. It is put back before the assertions, so a
        // failing one cannot leave it changed for later tests.
        const mode_t saved = ::umask(c.umask_value);
        const auto ec = write_file_atomic(path, "secret", c.perms);
        ::umask(saved);
        ASSERT_FALSE(ec) << ec.message();
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The mask 07777 also covers the set-id and sticky bits, which must be clear.
        EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << c.expected;
    }
}

TEST_F(AtomicFileTest, ConcurrentWritersLeaveOneCompleteContent) {
    const auto path = dir_ / "proxy.json";
    constexpr int kWriters = 6;
    constexpr std::size_t kSize = 256 * 1024;
    std::atomic<bool> torn{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;

    // Whole means full length and one repeated letter. The size is tested first, so front() is
    // never called on an empty string.
    auto is_whole = [&](const std::string& content) {
        return content.size() == kSize &&
               content.find_first_not_of(content.front()) == std::string::npos;
    };

    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            // Each writer has its own letter, 'a' to 'f', so a mix of two writers shows as a
            // second letter.
            const std::string content(kSize, static_cast<char>('a' + w));
            for (int k = 0; k < 10; ++k) {
                if (write_file_atomic(path, content, vrk::core::kOwnerOnly)) failed = true;
            }
        });
    }
    // A reader sees either no file yet or one writer's whole content.
    threads.emplace_back([&] {
        for (int k = 0; k < 200; ++k) {
            // No content is accepted here, because the reader may run before the first write has
            // finished.
            if (auto content = read_file(path); content && !is_whole(*content)) torn = true;
        }
    });
    // Joining first means that both flags are final and no writer still has a temporary in the
    // folder when it is listed.
    for (auto& t : threads) t.join();

    EXPECT_FALSE(failed);
    EXPECT_FALSE(torn);
    auto content = read_file(path);
    ASSERT_TRUE(content.has_value());
    EXPECT_TRUE(is_whole(*content));
    EXPECT_EQ(entries(), (std::vector<std::string>{"proxy.json"}));
}

TEST_F(AtomicFileTest, MissingFolderFailsWithoutCreatingIt) {
    const auto path = dir_ / "missing" / "file-exchange.json";
    const auto ec = write_file_atomic(path, "{}", vrk::core::kOwnerOnly);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_TRUE(entries().empty());
}

// The rename step fails (the target is a folder): the temporary is removed and
// the folder untouched.
TEST_F(AtomicFileTest, FailedRenameRemovesTemporary) {
    const auto path = dir_ / "target";
    // The subfolder makes the target a folder with content, and lets the end of the test show that
    // the content survived.
    fs::create_directories(path / "inside");
    const auto ec = write_file_atomic(path, "content", vrk::core::kOwnerOnly);
    EXPECT_TRUE(ec);
    EXPECT_EQ(entries(), (std::vector<std::string>{"target"}));
    EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST_F(AtomicFileTest, AStagedFileTakesThePlaceOnlyWhenPlaced) {
    const auto path = dir_ / "ds-txs.json";
    ASSERT_FALSE(write_file_atomic(path, "old", vrk::core::kOwnerOnly));
    {
        vrk::core::StagedFile dropped;
        ASSERT_FALSE(vrk::core::StagedFile::stage(path, "never", vrk::core::kOwnerOnly, dropped));
        // While staged, the new content has a name of its own beside the target, hence two
        // entries.
        EXPECT_EQ(entries().size(), 2u);
    }
    // Leaving the scope without place() removed the temporary and left the target alone.
    EXPECT_EQ(entries(), (std::vector<std::string>{"ds-txs.json"}));
    EXPECT_EQ(read_file(path), "old");

    vrk::core::StagedFile staged;
    ASSERT_FALSE(vrk::core::StagedFile::stage(path, "new", vrk::core::kOwnerOnly, staged));
    EXPECT_EQ(read_file(path), "old");
    // The replaced file, held open, still reads whole after the rename.
    vrk::core::FileHold held;
    // The hold keeps the old file open across the rename, which swaps the name but does not alter
    // the file behind it.
    ASSERT_EQ(read_file(path, held), "old");
    ASSERT_FALSE(staged.place());
    // After placing, the object no longer stands for a staged file, so it tests false and can be
    // reused below.
    EXPECT_FALSE(staged);
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, vrk::core::kOwnerOnly);
    EXPECT_EQ(entries(), (std::vector<std::string>{"ds-txs.json"}));

    // A rename that fails (a folder at the name) removes the temporary.
    fs::remove(path);
    fs::create_directories(path / "inside");
    ASSERT_FALSE(vrk::core::StagedFile::stage(path, "x", vrk::core::kOwnerOnly, staged));
    // place() returns the rename's error. The one entry that remains is the folder at the target
    // name, not a file.
    EXPECT_TRUE(staged.place());
    EXPECT_EQ(entries(), (std::vector<std::string>{"ds-txs.json"}));
}

TEST_F(AtomicFileTest, PathWithoutFileNameIsRefused) {
    // Appending an empty path adds only a trailing separator, so the path names a folder and has
    // no file name.
    const auto ec = write_file_atomic(dir_ / "", "x", vrk::core::kOwnerOnly);
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_TRUE(entries().empty());
}

TEST_F(AtomicFileTest, ReadFileOfMissingOrFolderIsNothing) {
    EXPECT_EQ(read_file(dir_ / "absent"), std::nullopt);
    EXPECT_EQ(read_file(dir_), std::nullopt);
}

// The form that writes in an opened folder.
class AtomicFileInFolderTest : public AtomicFileTest {
protected:
    void SetUp() override {
        // The base has to run first, since it creates the folder opened here.
        AtomicFileTest::SetUp();
        folder_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder_fd_, 0);
    }
    // Reverse order of SetUp: the descriptor is closed before the folder is removed.
    void TearDown() override {
        ::close(folder_fd_);
        AtomicFileTest::TearDown();
    }
    std::error_code write(std::string_view name, std::string_view bytes, vrk::core::AtomicWriteOptions options) {
        // Asks for 0666, so a umask that takes effect is visible in the resulting mode.
        return write_file_atomic(folder_fd_, name, bytes, fs::perms(0666), options);
    }
    int folder_fd_ = -1;
};

TEST_F(AtomicFileInFolderTest, ReplaceSwitchDecidesOverATakenName) {
    ASSERT_FALSE(write("eidcard.json", "first", {.replace = false}));
    // With replace off, a taken name is an error and the existing content stays as it was.
    EXPECT_EQ(write("eidcard.json", "second", {.replace = false}), std::errc::file_exists);
    EXPECT_EQ(read_file(dir_ / "eidcard.json"), "first");
    ASSERT_FALSE(write("eidcard.json", "third", {.replace = true}));
    EXPECT_EQ(read_file(dir_ / "eidcard.json"), "third");
    EXPECT_EQ(entries(), (std::vector<std::string>{"eidcard.json"}));
}

// A link planted at the name is replaced by the file; its target is untouched,
// with and without replacing (a link counts as a taken name).
TEST_F(AtomicFileInFolderTest, LinkAtTheNameIsReplacedNotFollowed) {
    const auto outside = dir_ / "outside";
    fs::create_directory(outside);
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the link is made.
    std::ofstream(outside / "victim") << "keep";
    fs::create_symlink(outside / "victim", dir_ / "eidcard.xml");
    EXPECT_EQ(write("eidcard.xml", "x", {.replace = false}), std::errc::file_exists);
    ASSERT_FALSE(write("eidcard.xml", "<eid/>", {.replace = true}));
    // is_symlink looks at the entry itself without following it, so this shows that the name now
    // holds a regular entry and not the link.
    EXPECT_FALSE(fs::is_symlink(dir_ / "eidcard.xml"));
    EXPECT_EQ(read_file(dir_ / "eidcard.xml"), "<eid/>");
    EXPECT_EQ(read_file(outside / "victim"), "keep");
    EXPECT_EQ(entries(), (std::vector<std::string>{"eidcard.xml", "outside"}));
}

TEST_F(AtomicFileInFolderTest, NamesThatAreNoPlainNameAreRefused) {
    fs::create_directory(dir_ / "sub");
    // Covers the empty name, the two dot names, names with a slash, an absolute path and a
    // backslash, which is refused although POSIX allows it in names.
    for (const char* name : {"", ".", "..", "sub/x", "../x", "/tmp/x", "a\\b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(write(name, "x", {}), std::errc::invalid_argument);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"sub"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "sub"));
}

TEST_F(AtomicFileInFolderTest, ModeFollowsTheUmaskOnlyWhenAsked) {
    const mode_t old = ::umask(027);
    ASSERT_FALSE(write("plain", "x", {.exact_perms = false}));
    ASSERT_FALSE(write("exact", "x", {.exact_perms = true}));
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "plain").c_str(), &info), 0);
    // 0666 without the bits of umask 027 is 0640; the exact file below keeps all of 0666.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat((dir_ / "exact").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

}  // namespace
