/*
 * Checks two steps that run before the API starts: pre_start_checks, which hands a user folder to
 * a caller-supplied reader, and validate_es_path, which turns command-line options into an
 * external storage configuration or a start error. The tests build a Cli, run the step inside a
 * log capture, and compare both the returned value and the exact log text. A capture must exist
 * before the call it observes, since the assertions read what was logged during its lifetime.
 * Folder permissions are also probed through is_usable_es_folder, in a forked child when the tests
 * run as root.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/pre_start.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vrk::api {
namespace {

namespace fs = std::filesystem;

// Ends just before the rejected path, so a test appends the path and a newline to match the
// complete log line.
constexpr const char* kWarn =
    "WARN vrk_api_main: External storage fallback to current folder as the given path was invalid. The path must be "
    "an existing folder, the path must be absolute, and the user need to have read/write rights: [input] ";

std::string cwd_text() { return fs::current_path().native(); }

// Unwraps the result for tests that expect a configuration; a StartError is thrown with its
// message, so a refused start fails the test with the reason visible.
ExtStorageConfig config_of(const Cli& cli) {
    auto result = validate_es_path(cli);
    if (auto* failure = std::get_if<StartError>(&result)) throw std::runtime_error(failure->message);
    return std::get<ExtStorageConfig>(result);
}

Cli es_cli(ExtStorageType type, std::optional<fs::path> path = std::nullopt) {
    Cli cli;
    cli.es_type = type;
    cli.es_path = std::move(path);
    // The same value the tests expect back when they leave the poll alone, for instance the
    // trailing 5 in the fs and json case.
    cli.es_poll = 5;
    return cli;
}

// ---- pre_start_checks --------------------------------------------------------

TEST(PreStartChecks, OfflineReadsNothingAndLogsNothing) {
    // The widest filter is used because the test asserts an absence: a narrower one could hide a
    // line that was in fact logged.
    test::LogCapture capture("trace");
    int calls = 0;
    const auto failure = pre_start_checks(std::nullopt, [&](const fs::path&) -> std::optional<std::string> {
        ++calls;
        return std::nullopt;
    });
    EXPECT_FALSE(failure);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(capture.text().find("vrk_api_main"), std::string::npos);
}

TEST(PreStartChecks, OnlineReadsTheStateOfTheUserFolderAndReportsItFound) {
    test::TempDir dir;
    test::LogCapture capture("vrk_api_main=info");
    std::vector<fs::path> folders;
    const auto failure = pre_start_checks(dir.path(), [&](const fs::path& folder) -> std::optional<std::string> {
        folders.push_back(folder);
        test::write_text(folder / "ds-txs.json", "{}");  // what the reader does on a first start
        return std::nullopt;
    });
    EXPECT_FALSE(failure);
    // Comparing the whole vector pins two things at once: the reader ran exactly once, and it was
    // given the user folder itself rather than the file inside it.
    EXPECT_EQ(folders, std::vector<fs::path>{dir.path()});
    EXPECT_NE(capture.text().find("INFO vrk_api_main: =PRE=> already registered to DS, file found: ds-txs.json\n"),
              std::string::npos);
}

TEST(PreStartChecks, TheDefaultFilterLeavesTheLineOut) {
    test::TempDir dir;
    // The reader succeeds here, as in the previous test, so the line is missing because of the
    // filter and not because the check took another path.
    test::LogCapture capture(log::kDefaultFilter);
    EXPECT_FALSE(pre_start_checks(dir.path(), [](const fs::path&) { return std::optional<std::string>(); }));
    EXPECT_EQ(capture.text().find("=PRE=>"), std::string::npos);
}

TEST(PreStartChecks, AReaderFailureEndsStartUpNamingIt) {
    test::TempDir dir;
    test::LogCapture capture("trace");
    const auto failure = pre_start_checks(
        dir.path(), [](const fs::path&) { return std::optional<std::string>("Permission denied (os error 13)"); });
    ASSERT_TRUE(failure);
    // The failure has to carry both the file name and the reader's own text, so neither may be
    // dropped when the message is reworded.
    EXPECT_NE(failure->message.find("ds-txs.json"), std::string::npos);
    EXPECT_NE(failure->message.find("Permission denied (os error 13)"), std::string::npos);
    EXPECT_EQ(capture.text().find("=PRE=>"), std::string::npos);
}

// ---- validate_es_path --------------------------------------------------------

TEST(PreStartEsPath, WithoutExternalStorageTheSettingsAreOffWhateverTheOtherOptionsSay) {
    test::TempDir dir;
    test::LogCapture capture("trace");
    // es_type stays unset, and that alone switches storage off: the path, overwrite, xml and poll
    // of 30 set below must all be ignored, giving empty strings, false and a poll of 5.
    Cli cli;
    cli.es_path = dir.path();
    cli.es_overwrite = true;
    cli.es_format = ExtStorageFormat::xml;
    cli.es_poll = 30;
    EXPECT_EQ(config_of(cli), (ExtStorageConfig{false, "", "", false, "", 5}));
    // The first letter is left out so that the search catches both "External" and "external".
    EXPECT_EQ(capture.text().find("xternal storage"), std::string::npos);
}

TEST(PreStartEsPath, KindFormatOverwriteAndPoll) {
    test::TempDir dir;
    Cli vault = es_cli(ExtStorageType::vault, dir.path());
    vault.es_format = ExtStorageFormat::xml;
    vault.es_poll = 17;
    EXPECT_EQ(config_of(vault), (ExtStorageConfig{true, "vault", dir.path().native(), false, "xml", 17}));

    Cli fs_json = es_cli(ExtStorageType::fs, dir.path());
    fs_json.es_format = ExtStorageFormat::json;
    fs_json.es_overwrite = true;
    EXPECT_EQ(config_of(fs_json), (ExtStorageConfig{true, "fs", dir.path().native(), true, "json", 5}));

    // No format option: json.
    EXPECT_EQ(config_of(es_cli(ExtStorageType::fs, dir.path())).format, "json");
}

TEST(PreStartEsPath, AUsableFolderIsUsedAsGivenWithoutWarning) {
    test::TempDir dir;
    test::LogCapture capture("vrk_api_main=debug");
    const fs::path given = dir.path().native() + "/";  // kept as written
    EXPECT_EQ(config_of(es_cli(ExtStorageType::fs, given)).path, given.native());
    const auto text = capture.text();
    EXPECT_EQ(text.find("WARN"), std::string::npos);
    EXPECT_NE(text.find("DEBUG vrk_api_main: --> External storage overwrite enabled: false\n"), std::string::npos);
}

TEST(PreStartEsPath, NoPathMeansTheCurrentFolderSilently) {
    test::LogCapture capture("vrk_api_main=debug");
    Cli cli = es_cli(ExtStorageType::fs);
    cli.es_overwrite = true;
    EXPECT_EQ(config_of(cli).path, cwd_text());
    const auto text = capture.text();
    EXPECT_EQ(text.find("WARN"), std::string::npos);
    EXPECT_NE(text.find("--> External storage overwrite enabled: true\n"), std::string::npos);
}

TEST(PreStartEsPath, UnusablePathsFallBackToTheCurrentFolderWithAWarning) {
    test::TempDir dir;
    fs::create_directory(dir / "sub");
    test::write_text(dir / "file", "x");
    fs::create_directory(dir / "readonly");
    // Read and execute for everyone, write for nobody. Root can normally write regardless of these
    // bits, so under root this case holds only if the validation looks at the bits themselves.
    fs::permissions(dir / "readonly", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const struct {
        const char* name;
        fs::path path;
    } cases[] = {
        {"relative path of an existing folder", fs::relative(dir / "sub")},
        {"dot", "."},
        {"a file", dir / "file"},
        {"missing", dir / "missing"},
        {"empty", ""},
        {"no write permission bit", dir / "readonly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the meaning of the cases: apart from "missing" and "empty", each path must exist,
        // otherwise the fallback would be caused by absence and not by the reason the case names.
        ASSERT_TRUE(c.name == std::string("missing") || c.name == std::string("empty") ||
                    fs::exists(c.path));
        // A fresh capture for each case, so a warning left by an earlier path cannot satisfy the
        // search.
        test::LogCapture capture("vrk_api_main=debug");
        EXPECT_EQ(config_of(es_cli(ExtStorageType::fs, c.path)).path, cwd_text());
        EXPECT_NE(capture.text().find(kWarn + c.path.native() + "\n"), std::string::npos) << capture.text();
    }
}

// Whether an unprivileged account may use the folder: run in a child that
// gives up root, or here when the tests do not run as root.
bool usable_for_unprivileged(const fs::path& folder) {
    if (::geteuid() != 0) return is_usable_es_folder(folder);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Exit code 3 keeps a failed switch apart from the answers 0 and 1, and _exit leaves
        // without running the exit handlers inherited from the test process.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(is_usable_es_folder(folder) ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a failed wait, a child killed by a signal or a code above 1 gives no answer
    // about the folder, so it throws instead of returning false, which the EXPECT_FALSE checks
    // would accept.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        throw std::runtime_error("could not run the check unprivileged");
    return WEXITSTATUS(status) == 0;
}

TEST(PreStartEsPath, ReadAndWriteAccessAreBothNeeded) {
    // Below the system's temporary folder: the clone may lie in a folder closed to other accounts.
    test::TempDir dir(fs::temp_directory_path());
    const auto make = [&](const std::string& name, fs::perms perms) {
        fs::create_directory(dir / name);
        // Set separately because the mode of a newly created folder is reduced by the umask; this
        // call applies exactly the requested bits.
        fs::permissions(dir / name, perms);
        return dir / name;
    };
    using P = fs::perms;
    const auto all = make("all", P::all);
    // The control case: if even a fully open folder is unusable, something above it blocks access,
    // and the EXPECT_FALSE checks below would pass for the wrong reason.
    if (!usable_for_unprivileged(all)) GTEST_SKIP() << "the test folder is not reachable for an unprivileged account";
    EXPECT_FALSE(usable_for_unprivileged(make("write-only", P::owner_write | P::owner_exec | P::group_write |
                                                                P::group_exec | P::others_write | P::others_exec)));
    EXPECT_FALSE(usable_for_unprivileged(make("read-only", P::owner_read | P::owner_exec | P::group_read |
                                                               P::group_exec | P::others_read | P::others_exec)));
    // Writable only for the owner, which the unprivileged account is not (when it runs as a child of root).
    if (::geteuid() == 0) {
        // Skipped without root, because the test account would then own the folder and could
        // rightly use it.
        EXPECT_FALSE(usable_for_unprivileged(make("owner-only", P::owner_all | P::group_read | P::group_exec |
                                                                    P::others_read | P::others_exec)));
    }
}

TEST(PreStartEsPath, AFolderNameThatIsNotUnicodeBecomesDot) {
    test::TempDir dir;
    const fs::path odd = dir.path() / std::string("bad\xff");
    if (!fs::create_directory(odd)) GTEST_SKIP() << "the file system refuses the name";
    test::LogCapture capture("vrk_api_main=debug");
    // The byte 0xff never occurs in valid UTF-8. The folder itself is usable, so this is not the
    // warned fallback: the result is a plain "." and not the current folder's full path.
    EXPECT_EQ(config_of(es_cli(ExtStorageType::vault, odd)).path, ".");
    EXPECT_EQ(capture.text().find("WARN"), std::string::npos);
}

TEST(PreStartEsPath, TheWarningShowsAnUndecodablePathReadably) {
    test::TempDir dir;
    test::LogCapture capture("vrk_api_main=warn");
    const fs::path missing = dir.path() / std::string("gone\xff");
    EXPECT_EQ(config_of(es_cli(ExtStorageType::fs, missing)).path, cwd_text());
    // The three bytes are the UTF-8 form of U+FFFD, the replacement character: "gone" followed by
    // one undecodable byte is logged as "gone" followed by one such character.
    EXPECT_NE(capture.text().find(kWarn + (dir.path() / "gone\xEF\xBF\xBD").native() + "\n"), std::string::npos)
        << capture.text();
}

}  // namespace
}  // namespace vrk::api
