/*
 * Checks how the registry's certificate and key files get into a user folder, how a file's digest
 * is calculated and how the agent's name is put together. The copy takes only its target as an
 * argument and reads its sources from the process's current folder, so the fixture makes a
 * temporary program folder current and goes back afterwards. Because the current folder belongs to
 * the whole process, these tests must not run side by side on threads of one process. The agent
 * name test likewise swaps shared identity readers and puts them back.
 */
#include "sys/system.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "security/machine_id.hpp"
#include "support/temp_dir.hpp"
#include "platform/host_identity.hpp"

namespace fs = std::filesystem;
using namespace vrk::sys;
using vrk::VRKError;
using vrk::test::read_text;
using vrk::test::TempDir;
using vrk::test::write_text;

namespace {

// The tests treat vrk.pem with vrk.cer, and device.priv with device.pub, as pairs that are copied
// or left alone together, while vrkds.pub stands by itself.
const char* const kAllFiles[] = {"vrk.pem",         "vrk.cer",        "device.priv", "device.pub",
                                 "device_der.priv", "device_der.pub", "vrkds.pub",   "device_x509_der.pub"};

// The mask keeps the permission, set-id and sticky bits and drops the file type. If stat fails,
// the test is marked as failed and the zeroed struct gives mode 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Runs each test in a fresh current folder ("program") next to a user folder.
class SystemHelpersCert : public ::testing::Test {
protected:
    // The old folder is saved before anything changes, and the program folder has to exist before
    // it can become the current one.
    void SetUp() override {
        saved_ = fs::current_path();
        fs::create_directories(program_);
        fs::create_directories(user_);
        fs::current_path(program_);
    }
    // This runs before the members are destroyed, so the process has left the temporary folder by
    // the time dir_ goes away.
    void TearDown() override { fs::current_path(saved_); }

    void put(const fs::path& folder, const std::string& name, const std::string& text) { write_text(folder / name, text); }
    void put_all_in_program() {
        // Each file's text holds its origin and its own name, so a file copied under the wrong
        // name or from the wrong side shows in the comparison.
        for (const char* name : kAllFiles) put(program_, name, std::string("program:") + name);
    }

    // Must stay ahead of program_ and user_: members are initialised in the order they are
    // declared, and both paths are built from it.
    TempDir dir_;
    fs::path program_ = dir_ / "program";
    fs::path user_ = dir_ / "user";
    fs::path saved_;
};

}  // namespace

TEST_F(SystemHelpersCert, CopiesEverythingIntoAnEmptyUserFolderOwnerOnly) {
    put_all_in_program();
    auto r = prepare_registry_cert(user_);
    ASSERT_TRUE(r) << r.error().message();
    for (const char* name : kAllFiles) {
        EXPECT_EQ(read_text(user_ / name), std::string("program:") + name);
        EXPECT_EQ(mode_of(user_ / name), 0600u) << name;
    }
}

TEST_F(SystemHelpersCert, CopiesOnlyMissingFilesAndWholePairs) {
    put_all_in_program();
    put(user_, "vrk.pem", "user:old key");          // its partner is missing: both copied
    put(user_, "device.priv", "user:priv");         // complete pair: left alone
    put(user_, "device.pub", "user:pub");
    put(user_, "vrkds.pub", "user:ds");             // present single: left alone
    // A mode other than the 0600 that copies get, so the check below can tell a file left alone
    // from one written again with the same text.
    fs::permissions(user_ / "device.pub", fs::perms(0644));

    auto r = prepare_registry_cert(user_);
    ASSERT_TRUE(r) << r.error().message();
    const std::map<std::string, std::string> expected{
        {"vrk.pem", "program:vrk.pem"},
        {"vrk.cer", "program:vrk.cer"},
        {"device.priv", "user:priv"},
        {"device.pub", "user:pub"},
        {"device_der.priv", "program:device_der.priv"},
        {"device_der.pub", "program:device_der.pub"},
        {"vrkds.pub", "user:ds"},
        {"device_x509_der.pub", "program:device_x509_der.pub"},
    };
    for (const auto& [name, text] : expected) EXPECT_EQ(read_text(user_ / name), text) << name;
    EXPECT_EQ(mode_of(user_ / "device.pub"), 0644u);
    // This file was already there and was replaced with its pair, and it must still end up
    // readable by its owner only.
    EXPECT_EQ(mode_of(user_ / "vrk.pem"), 0600u);
}

TEST_F(SystemHelpersCert, MissingDsKeyIsIgnoredOtherMissingSourcesFail) {
    put_all_in_program();
    fs::remove(program_ / "vrkds.pub");
    auto ok = prepare_registry_cert(user_);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_FALSE(fs::exists(user_ / "vrkds.pub"));

    for (const char* absent : {"vrk.cer", "device_der.priv", "device_x509_der.pub"}) {
        // A new target for each round, so no file copied earlier can hide the absent source.
        TempDir fresh;
        // Puts back the source removed in the previous round, so just one is absent at a time.
        put_all_in_program();
        fs::remove(program_ / absent);
        auto r = prepare_registry_cert(fresh.path());
        ASSERT_FALSE(r) << absent;
        EXPECT_EQ(r.error().error, std::make_error_code(std::errc::no_such_file_or_directory)) << absent;
        // The message must name the absent file, as the error code alone does not tell which of
        // the eight it was.
        EXPECT_NE(r.error().message().find(absent), std::string::npos) << r.error().message();
    }
}

TEST_F(SystemHelpersCert, UserFolderIsTheCurrentFolder) {
    put_all_in_program();
    fs::permissions(program_ / "vrk.cer", fs::perms(0644));
    auto r = prepare_registry_cert(program_);
    ASSERT_TRUE(r) << r.error().message();
    for (const char* name : kAllFiles) EXPECT_EQ(read_text(program_ / name), std::string("program:") + name);
    // The mode is still 0644, not 0600, which shows that a complete set in the same folder is not
    // written again.
    EXPECT_EQ(mode_of(program_ / "vrk.cer"), 0644u);

    // A half pair cannot be completed from itself; the present half keeps its content.
    fs::remove(program_ / "device.pub");
    auto half = prepare_registry_cert(program_);
    ASSERT_FALSE(half);
    // Source and target are the same file here, so a copy that emptied its target before reading
    // would have lost the key.
    EXPECT_EQ(read_text(program_ / "device.priv"), "program:device.priv");
    EXPECT_FALSE(fs::exists(program_ / "device.pub"));
}

TEST(SystemHelpersDigest, Table) {
    TempDir dir;
    write_text(dir / "empty", "");
    write_text(dir / "abc", "abc");
    const std::string big(10000, 'x');  // more than one buffer
    write_text(dir / "big", big);
    // The expected texts are the well-known SHA-256 values of the empty input and of abc, in
    // lower-case hex. An empty file is valid input and gives a digest, not an error.
    EXPECT_EQ(calc_file_digest(dir / "empty").value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(calc_file_digest(dir / "abc").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(calc_file_digest(dir / "big").value(), vrk::security::sha256_digest(big));

    EXPECT_EQ(calc_file_digest(dir / "missing").error(), VRKError::FileNotFoundException);
    // A folder opens but cannot be read.
    EXPECT_EQ(calc_file_digest(dir.path()).error(), VRKError::EncryptionError);
}

TEST(SystemHelpersAgent, NameCarriesVersionAndDeviceId) {
    // The call returns the readers it replaces. The second one gives the machine's id with a space
    // before it and a newline after it, to show that these are trimmed.
    const auto previous = vrk::platform::set_host_identity_readers(
        {[]() -> std::optional<std::string> { return "alice"; },
         []() -> std::optional<std::string> { return " guid-1\n"; }});
    const std::string name = get_agent_name();
    // Put back before the check, so that later tests in this process do not see the invented user
    // and machine.
    vrk::platform::set_host_identity_readers(previous);
    // The digest is taken over the trimmed id, two colons and the user name, in that order:
    // guid-1::alice.
    EXPECT_EQ(name, "vrk-api/3.7.9 (" + vrk::security::sha256_digest("guid-1::alice") + ")");
}
