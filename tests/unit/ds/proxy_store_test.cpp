// "proxy.json": its stored form, the protected password and what the reader
// makes of every kind of content.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "ds/proxy_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vrk::ds {
namespace {

namespace fs = std::filesystem;

// Replaces the whole content. The stream closes on return, so the code under test then sees the
// complete file.
void write(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The fallback text is not valid Base64 and not empty, so a missing file cannot pass for an empty
// one or for a stored record.
std::string read(const fs::path& path) { return core::read_file(path).value_or("<missing>"); }

unsigned mode_of(const fs::path& path) {
    // Zero-initialised, so a failed stat gives mode 0, which does not match the expected 0600.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

class ProxyStoreTest : public ::testing::Test {
protected:
    fs::path folder() const { return dir_.path(); }
    fs::path file() const { return dir_.path() / "proxy.json"; }
    test::TempDir dir_;
    // The password holds a two-byte UTF-8 character and a space, so the round trip covers more
    // than plain ASCII. Its start, "s3cr", is what the tests search for in places where the
    // password must not appear.
    const DsProxyUser user_{"u", "s3cr\xc3\xa9t pass", "localhost:56000"};
};

TEST_F(ProxyStoreTest, StoresOneOwnerOnlyBase64LineWithTheProtectedPassword) {
    test::LogCapture logs;
    ASSERT_FALSE(save_proxy_credentials(folder(), user_));

    const std::string content = read(file());
    // Looks through the whole content, so a line break at the end counts as well as one in the
    // middle.
    EXPECT_EQ(content.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(folder() / "proxy.key"), 0600u);
    const auto decoded = base64::decode(content);
    ASSERT_TRUE(decoded);
    // ordered_json keeps the members in the order of the text. Plain nlohmann::json would sort
    // them and put "password" before "username", hiding the stored order.
    const auto json = nlohmann::ordered_json::parse(*decoded);
    ASSERT_EQ(json.size(), 3u);
    auto it = json.begin();
    EXPECT_EQ(it.key(), "username");
    EXPECT_EQ(it.value(), "u");
    // The increment inside the check moves the iterator, so this line and the next depend on their
    // order; it stays on "version" for the value check.
    EXPECT_EQ((++it).key(), "password");
    EXPECT_EQ((++it).key(), "version");
    EXPECT_EQ(it.value(), "localhost:56000");
    // Compact: no white space between tokens.
    EXPECT_EQ(*decoded, json.dump());
    const std::string stored_password = json["password"];
    EXPECT_EQ(stored_password.find("s3cr"), std::string::npos);
    // Also rules out the password being merely Base64-encoded and placed in the file as it is.
    EXPECT_EQ(content.find(base64::encode(user_.password)), std::string::npos);

    std::error_code error;
    EXPECT_EQ(get_proxy_credentials(folder(), error), user_);
    EXPECT_FALSE(error);
    EXPECT_TRUE(fs::exists(file()));

    const std::string log = logs.text();
    EXPECT_NE(log.find("Successfully stored proxy credentials"), std::string::npos);
    EXPECT_EQ(log.find("s3cr"), std::string::npos);
}

TEST_F(ProxyStoreTest, EachStoreProtectsAnewUnderTheSameKey) {
    ASSERT_FALSE(save_proxy_credentials(folder(), user_));
    const std::string key = read(folder() / "proxy.key");
    const std::string first = read(file());
    ASSERT_FALSE(save_proxy_credentials(folder(), user_));
    // The key file is made once and reused. A new key for each store would make records written
    // under the old one unreadable.
    EXPECT_EQ(read(folder() / "proxy.key"), key);
    EXPECT_NE(read(file()), first);  // a fresh nonce each time
    std::error_code error;
    EXPECT_EQ(get_proxy_credentials(folder(), error), user_);
}

TEST_F(ProxyStoreTest, EmptyCredentialsRoundTrip) {
    // Empty strings are still credentials: the reader must return a filled optional, which differs
    // from the nullopt for no file.
    const DsProxyUser empty{"", "", "localhost:56000"};
    ASSERT_FALSE(save_proxy_credentials(folder(), empty));
    std::error_code error;
    EXPECT_EQ(get_proxy_credentials(folder(), error), empty);
}

TEST_F(ProxyStoreTest, ReaderOutcomes) {
    // A protected password of this folder, to build contents around.
    const std::string good_password = protect_password(folder(), "pw").value();
    // Joins the JSON by hand, without escaping, in the member order the store writes. A password
    // passed in must therefore hold no quote or backslash.
    const auto record = [](const std::string& password) {
        return R"({"username":"u","password":")" + password + R"(","version":"localhost:56000"})";
    };
    const std::string good = base64::encode(record(good_password));

    // This folder has a key of its own, so its record is well formed in every respect and fails
    // just because the password was protected under another key.
    test::TempDir other;
    ASSERT_FALSE(save_proxy_credentials(other.path(), user_));
    const std::string from_other_folder = read(other.path() / "proxy.json");

    // Failed reads fall into two groups. Content that is not strict Base64 or not UTF-8, or whose
    // password cannot be unprotected, is removed. An empty file, and decoded text that is not
    // exactly one JSON record with its members, gives no credentials but stays. A trailing newline
    // is already enough to land in the first group.
    const struct {
        const char* name;
        std::string content;
        bool credentials;
        bool file_kept;
    } cases[] = {
        {"readable", good, true, true},
        {"trailing newline", good + "\n", false, false},
        {"leading space", " " + good, false, false},
        {"not base64", "not base64!", false, false},
        {"one character short", good.substr(0, good.size() - 1), false, false},
        {"not UTF-8", base64::encode("{\"username\":\"\xff\"}"), false, false},
        {"not JSON", base64::encode("hello"), false, true},
        {"member missing", base64::encode(R"({"username":"u","password":")" + good_password + R"("})"), false, true},
        {"text after the record", base64::encode(record(good_password) + "x"), false, true},
        {"clear password", base64::encode(record("pw")), false, false},
        // The first character replaced by another (never by itself).
        {"password tampered",
         base64::encode(record((good_password[0] == 'A' ? "B" : "A") + good_password.substr(1))), false, false},
        {"copied from another folder", from_other_folder, false, false},
        {"empty file", "", false, true},
    };
    for (const auto& c : cases) {
        // Written anew for each row, as the previous one may have removed the file. The folder's
        // key stays the same, so good_password remains readable throughout.
        write(file(), c.content);
        std::error_code error;
        const auto got = get_proxy_credentials(folder(), error);
        // Bad content is not an error for the caller, whether the file is kept or removed; it just
        // means no credentials.
        EXPECT_FALSE(error) << c.name;
        EXPECT_EQ(got.has_value(), c.credentials) << c.name;
        if (got) {
            EXPECT_EQ(got->password, "pw") << c.name;
        }
        EXPECT_EQ(fs::exists(file()), c.file_kept) << c.name;
    }
}

TEST_F(ProxyStoreTest, NoFileMeansNoCredentialsAndNoError) {
    std::error_code error;
    EXPECT_FALSE(get_proxy_credentials(folder(), error));
    // Both this case and an unopenable file return no credentials; the error code is what tells
    // them apart.
    EXPECT_FALSE(error);
    remove_proxy_credentials(folder());  // nothing to remove: no failure
}

TEST_F(ProxyStoreTest, AFileThatCannotBeOpenedIsAnError) {
    // Permission bits do not stop root, so the open would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
    ASSERT_FALSE(save_proxy_credentials(folder(), user_));
    fs::permissions(file(), fs::perms::none);
    std::error_code error;
    EXPECT_FALSE(get_proxy_credentials(folder(), error));
    EXPECT_TRUE(error);
    // The record may be fine once it can be opened, so it must survive, unlike content that was
    // read and found unusable.
    EXPECT_TRUE(fs::exists(file()));
}

TEST_F(ProxyStoreTest, AKeyFileLostMeansNoCredentials) {
    ASSERT_FALSE(save_proxy_credentials(folder(), user_));
    fs::remove(folder() / "proxy.key");
    std::error_code error;
    EXPECT_FALSE(get_proxy_credentials(folder(), error));
    // Without its key the protected password can no longer be read, so the record is removed like
    // a tampered one.
    EXPECT_FALSE(fs::exists(file()));
    // The next store makes a new key and reads back.
    ASSERT_FALSE(save_proxy_credentials(folder(), user_));
    EXPECT_EQ(get_proxy_credentials(folder(), error), user_);
}

}  // namespace
}  // namespace vrk::ds
