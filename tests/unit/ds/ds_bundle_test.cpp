// The certificate bundle files: the digest record, the backup, the checked
// download against the DS stand-in and the staged unpacking of zip archives
// built byte by byte (stored, deflate, bzip2, zstd, encrypted, links).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ds/ds_bundle.hpp"
#include "ds/ds_standin.hpp"
#include "ds/run_to_end.hpp"
#include "ds/zip_maker.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vrk::ds;
using nlohmann::json;
using vrk::VRKError;
using vrk::test::read_text;
using vrk::test::listing;
using vrk::test::make_zip;
using vrk::test::sha256_of;
using vrk::test::write_text;
namespace fs = std::filesystem;

// ---- member names ----------------------------------------------------------------------

TEST(BundleMemberNames, OnlyNamesThatStayInsideTheFolderArePlaced) {
    // Each archive name is paired with the path it is placed at, or with nothing when it is
    // refused. Dot parts are dropped and ".." takes back one part: "a/b/../../c" goes two down,
    // two up, and leaves "c", while "a/../../evil.txt" climbs one above the start and is refused.
    // Absolute names, drive letters with or without a slash, host shares, an embedded NUL and
    // names that reduce to nothing are refused as well. The NUL case passes its length because a
    // plain literal would end at the NUL.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"vrk.pem", "vrk.pem"},
        {"certs/", "certs"},
        {"certs/ca.cer", "certs/ca.cer"},
        {"a/../vrk.pem", "vrk.pem"},
        {"./certs/./ca.cer", "certs/ca.cer"},
        {"a/b/../../c", "c"},
        {"../evil.txt", std::nullopt},
        {"a/../../evil.txt", std::nullopt},
        {"/evil.txt", std::nullopt},
        {"C:/evil.txt", std::nullopt},
        {"c:evil.txt", std::nullopt},
        {"\\\\host\\share\\evil.txt", std::nullopt},
        {"//host/share/evil.txt", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        const auto got = safe_member_path(name);
        if (expected) {
            ASSERT_TRUE(got) << name;
            // Compared as text, so "certs/" must come out without its trailing slash.
            EXPECT_EQ(got->string(), *expected) << name;
        } else {
            EXPECT_FALSE(got) << name << " -> " << got->string();
        }
    }
}

// ---- the digest record and the backup -----------------------------------------------

TEST(BundleDigestRecord, IsWrittenExactlyAndReadBack) {
    vrk::test::TempDir user;
    EXPECT_FALSE(is_ds_ssl_registered(user.path()));
    const std::string digest(64, 'a');
    ASSERT_TRUE(write_ds_ssl_hash_json_to_file(user.path(), digest));
    EXPECT_EQ(read_text(user / "ds-ssl.json"), R"({"digest":")" + digest + R"("})");
    // 11 characters before the digest, 64 digits and 2 after it: 77 bytes without a newline.
    EXPECT_EQ(fs::file_size(user / "ds-ssl.json"), 77u);
    EXPECT_TRUE(is_ds_ssl_registered(user.path()));

    const std::string other(64, 'b');
    // A second write replaces the first record completely; the reading below must give the new
    // digest.
    ASSERT_TRUE(write_ds_ssl_hash_json_to_file(user.path(), other));
    const auto read = read_ds_ssl_hash_to_object(user.path());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->digest, other);
    EXPECT_EQ(listing(user.path()), (std::set<std::string>{"ds-ssl.json"}));  // no temporary left

    delete_ds_ssl(user.path());
    EXPECT_FALSE(is_ds_ssl_registered(user.path()));
    delete_ds_ssl(user.path());  // absent: nothing happens
}

TEST(BundleDigestRecord, UnusableFilesAreRefused) {
    vrk::test::TempDir user;
    {
        vrk::test::LogCapture capture;
        // A missing file is an ordinary refusal that also logs its absence. The capture is
        // confined to this block, so it ends before the loop.
        EXPECT_FALSE(read_ds_ssl_hash_to_object(user.path()));
        EXPECT_NE(capture.text().find("Ds SSL Digest exists: false"), std::string::npos);
    }
    // In turn: no JSON at all, no digest member, a digest that is a number, an array instead of an
    // object, and a string with a byte that is not valid UTF-8.
    for (const std::string text : {"plain text", "{}", R"({"digest":5})", "[]", "{\"digest\":\"\xff\"}"}) {
        write_text(user / "ds-ssl.json", text);
        EXPECT_FALSE(read_ds_ssl_hash_to_object(user.path())) << text;
    }
    // Reading tolerates surrounding white space and unknown members. It does not check the
    // digest's form either: the three letters "abc" come back as they are.
    write_text(user / "ds-ssl.json", " {\"other\":1, \"digest\":\"abc\"}\n");
    const auto tolerant = read_ds_ssl_hash_to_object(user.path());
    ASSERT_TRUE(tolerant) << tolerant.error();
    EXPECT_EQ(tolerant->digest, "abc");
}

TEST(BundleBackup, CopiesTheBundleOrWarnsNamingTheFolder) {
    vrk::test::TempDir user;
    write_text(user / "vrk-bck.zip", "older");
    {
        vrk::test::LogCapture capture;
        // Without a vrk.zip there is nothing to copy, and the older backup has to survive: the
        // call warns and leaves it alone.
        backup_local_ssl(user.path());
        EXPECT_NE(capture.text().find("=> The file vrk.zip is not at \"" + user.path().string() +
                                      "\" or does not exist."),
                  std::string::npos);
    }
    EXPECT_EQ(read_text(user / "vrk-bck.zip"), "older");

    write_text(user / "vrk.zip", "current bundle");
    vrk::test::LogCapture capture;
    backup_local_ssl(user.path());
    EXPECT_EQ(read_text(user / "vrk-bck.zip"), "current bundle");
    EXPECT_NE(capture.text().find("=> Certificate backup created"), std::string::npos);

    delete_local_ssl_zip(user.path());
    EXPECT_FALSE(fs::exists(user / "vrk.zip"));
    // Deleting a bundle that is already gone must do nothing, as with the digest record.
    delete_local_ssl_zip(user.path());
}

// ---- unpacking -------------------------------------------------------------------------

class BundleUnzip : public ::testing::Test {
protected:
    // The target folder gets a sibling inside the same temporary directory, so anything that
    // escapes it by ".." or through a link lands where the tests can see it.
    void SetUp() override {
        fs::create_directories(user_ / "user");
        fs::create_directories(user_ / "outside");
        write_text(user_ / "outside" / "secret.txt", "outside");
    }
    fs::path folder() const { return user_ / "user"; }
    // Kept beside the target folder, so that listings of the folder show only what was unpacked.
    fs::path archive() const { return user_ / "bundle.zip"; }
    bool unzip(std::string& out) const { return unzip_bundle_blocking(folder(), archive(), out); }

    vrk::test::TempDir user_;
};

TEST_F(BundleUnzip, PlacesEveryReadableMemberAndSkipsUnsafeOnes) {
    write_text(folder() / "vrk.pem", "old pem");
    write_text(folder() / "kept.txt", "not in the archive");
    // Members are numbered from 0 by their place in the archive. The two escaping names and the
    // link are members 5, 6 and 7; they are skipped without failing the archive and without
    // renumbering the rest, so the printed lines jump from 4 to 8.
    make_zip(archive(), json::array({
                            {{"name", "vrk.pem"}, {"data", "NEW PEM"}},
                            {{"name", "certs/"}},
                            {{"name", "certs/ca.cer"}, {"data", "CA CA CA CA CA"}, {"method", 8}},
                            {{"name", "b.bin"}, {"data", "bzip2 member"}, {"method", 12}},
                            {{"name", "z.bin"}, {"data", "zstd member!"}, {"method", 93}},
                            {{"name", "../evil.txt"}, {"data", "evil"}},
                            {{"name", "/evil.txt"}, {"data", "evil"}},
                            {{"name", "link"}, {"data", "../outside/secret.txt"}, {"link", true}},
                            {{"name", "a/../vrk.cer"}, {"data", "CER"}, {"method", 8}},
                            {{"name", "deep/er/file"}, {"data", "no folder entry"}},
                        }));
    std::string out;
    ASSERT_TRUE(unzip(out));
    const std::string f = folder().string();
    // The size printed is that of the unpacked data, 14 bytes for the deflated ca.cer, and a
    // folder has none. Skipped members print nothing.
    EXPECT_EQ(out, "File 0 extracted to \"" + f + "/vrk.pem\" (7 bytes)\n"
                   "File 1 extracted to \"" + f + "/certs\"\n"
                   "File 2 extracted to \"" + f + "/certs/ca.cer\" (14 bytes)\n"
                   "File 3 extracted to \"" + f + "/b.bin\" (12 bytes)\n"
                   "File 4 extracted to \"" + f + "/z.bin\" (12 bytes)\n"
                   "File 8 extracted to \"" + f + "/vrk.cer\" (3 bytes)\n"
                   "File 9 extracted to \"" + f + "/deep/er/file\" (15 bytes)\n");
    EXPECT_EQ(read_text(folder() / "vrk.pem"), "NEW PEM");
    EXPECT_EQ(read_text(folder() / "certs" / "ca.cer"), "CA CA CA CA CA");
    EXPECT_EQ(read_text(folder() / "b.bin"), "bzip2 member");
    EXPECT_EQ(read_text(folder() / "z.bin"), "zstd member!");
    EXPECT_EQ(read_text(folder() / "vrk.cer"), "CER");
    // Unpacking merges into the folder: a file the archive does not name stays, while vrk.pem
    // above is replaced.
    EXPECT_EQ(read_text(folder() / "kept.txt"), "not in the archive");
    // The folders "deep" and "deep/er" have no entries of their own in the archive and are created
    // for the file. "link" is absent, neither as a link nor as a plain file.
    EXPECT_EQ(listing(folder()), (std::set<std::string>{"vrk.pem", "kept.txt", "certs", "certs/ca.cer", "b.bin",
                                                         "z.bin", "vrk.cer", "deep", "deep/er", "deep/er/file"}));
    // One level above the target is where "../evil.txt" would have ended up.
    EXPECT_EQ(listing(user_.path()).count("evil.txt"), 0u);
    EXPECT_FALSE(fs::exists("/evil.txt"));
    EXPECT_EQ(read_text(user_ / "outside" / "secret.txt"), "outside");
}

TEST_F(BundleUnzip, AFailureLeavesTheFolderAsItWas) {
    struct Case {
        const char* what;
        json members;
        // Empty in all three cases: although vrk.pem is readable and comes first, it must not be
        // reported as extracted when a later member fails.
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"encrypted member",
         json::array({{{"name", "vrk.pem"}, {"data", "NEW"}}, {{"name", "x"}, {"data", "x"}, {"encrypted", true}}}),
         ""},
        {"unsupported method",
         json::array({{{"name", "vrk.pem"}, {"data", "NEW"}}, {{"name", "x"}, {"data", "x"}, {"method", 14}}}), ""},
        {"AES method",
         json::array({{{"name", "vrk.pem"}, {"data", "NEW"}}, {{"name", "x"}, {"data", "xx"}, {"method", 99}}}),
         ""},
    };
    for (const Case& c : cases) {
        write_text(folder() / "vrk.pem", "old pem");
        make_zip(archive(), c.members);
        std::string out;
        EXPECT_FALSE(unzip(out)) << c.what;
        EXPECT_EQ(out, c.printed) << c.what;
        // The old content shows that members are not placed one by one; a failure at the second
        // member leaves the first unplaced too.
        EXPECT_EQ(read_text(folder() / "vrk.pem"), "old pem") << c.what;
        EXPECT_EQ(listing(folder()), (std::set<std::string>{"vrk.pem"})) << c.what;
    }

    // An error page and an empty file. Unlike an archive with an unreadable member, a file that is
    // no archive does print a message.
    for (const std::string& not_zip : {std::string("<html>404 Not Found</html>"), std::string()}) {
        write_text(archive(), not_zip);
        std::string out;
        EXPECT_FALSE(unzip(out));
        EXPECT_EQ(out, "The zip file provided from the DS is not valid\n");
        EXPECT_EQ(listing(folder()), (std::set<std::string>{"vrk.pem"}));
    }
}

TEST_F(BundleUnzip, NothingIsWrittenThroughAnExistingLink) {
    // The member names below are harmless as text and pass the name check. They lead out of the
    // folder only because "certs" on disk is a link, so the unpacking has to look at the existing
    // path as well.
    fs::create_directory_symlink(user_ / "outside", folder() / "certs");
    make_zip(archive(), json::array({{{"name", "certs/secret.txt"}, {"data", "overwritten"}},
                                     {{"name", "certs/new.txt"}, {"data", "new"}},
                                     {{"name", "vrk.pem"}, {"data", "PEM"}}}));
    std::string out;
    ASSERT_TRUE(unzip(out));
    // Both the existing and the new file behind the link are skipped, and the archive still
    // succeeds with its third member, number 2.
    EXPECT_EQ(out, "File 2 extracted to \"" + folder().string() + "/vrk.pem\" (3 bytes)\n");
    EXPECT_EQ(read_text(user_ / "outside" / "secret.txt"), "outside");
    EXPECT_FALSE(fs::exists(user_ / "outside" / "new.txt"));
}

TEST_F(BundleUnzip, NamesAreCodePage437UnlessMarkedUtf8) {
    // The names are given as raw bytes because the two encodings read them differently. Byte 8e
    // without the UTF-8 mark is converted to the UTF-8 pair c3 84; the marked name already holds
    // c3 a4 and is kept.
    make_zip(archive(), json::array({{{"name_hex", "8e2e747874"}, {"data", "cp437"}},               // 0x8E: Ä
                                     {{"name_hex", "c3a42e747874"}, {"data", "utf8"}, {"utf8", true}}}));  // ä
    std::string out;
    ASSERT_TRUE(unzip(out));
    // A hex escape takes in all the hex digits that follow it; the dot ends it here, so a name
    // going on with a letter from a to f would need a split literal.
    EXPECT_EQ(read_text(folder() / "\xc3\x84.txt"), "cp437");
    EXPECT_EQ(read_text(folder() / "\xc3\xa4.txt"), "utf8");
}

// ---- the checked download ------------------------------------------------------------------

class BundleDownload : public ::testing::Test {
protected:
    // Set once before the suite's first test and not removed afterwards, so it also holds for
    // tests that run later in the same process.
    static void SetUpTestSuite() { ::setenv("VRK_DS_TIMEOUT", "2", 1); }
    void SetUp() override { ::setenv("SSL_CERT_FILE", ds_.ca().c_str(), 1); }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    vrk::test::DsStandIn ds_;
    vrk::test::TempDir user_;
};

TEST_F(BundleDownload, OnlyAnHttpsAnswerWithTheSignedDigestIsKept) {
    // Not a real archive: the download checks the digest and leaves the content to the unpacking.
    const std::string bundle = "PK\x03\x04 pretend bundle bytes";
    ds_.serve_file("vrk.zip", bundle);
    const std::string digest = sha256_of(bundle);
    write_text(user_ / "vrk.zip", "installed");

    // The result names a checked file in the user folder, beside vrk.zip. Nothing is replaced
    // until install_as_bundle() is called, as the unchanged vrk.zip below shows.
    auto got = vrk::test::run_to_end(download_file(ds_.file_url("vrk.zip"), user_.path(), digest));
    ASSERT_TRUE(got);
    EXPECT_EQ(read_text(got->file()), bundle);
    EXPECT_EQ(got->file().parent_path(), user_.path());
    EXPECT_EQ(read_text(user_ / "vrk.zip"), "installed");
    ASSERT_TRUE(got->install_as_bundle());
    EXPECT_EQ(read_text(user_ / "vrk.zip"), bundle);
    // The listing holds vrk.zip alone, so the downloaded file took its place and no second copy
    // remains.
    EXPECT_EQ(listing(user_.path()), (std::set<std::string>{"vrk.zip"}));
    const auto sent = ds_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], "/file/vrk.zip");
    // The bundle request carries no credentials and does not name its client.
    for (const char* name : {"apikey", "Authorization", "User-Agent"})
        EXPECT_FALSE(vrk::test::has_header(sent[0], name)) << name;

    struct Case {
        const char* what;
        std::string uri;
        std::string digest;
        std::size_t requests;
    };
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The http and file addresses come with the right digest and are still refused before a
    // request is sent. The 404 row expects the digest of empty content, so an error answer without
    // a body would have to be refused by its status. The upper-case row gets the right bytes and
    // fails on the spelling of the digest alone.
    const std::vector<Case> cases = {
        {"404", ds_.file_url("missing.zip"), sha256_of(""), 1},
        {"http", "http://" + ds_.address() + "/file/vrk.zip", digest, 0},
        {"other scheme", "file:///etc/passwd", digest, 0},
        {"another digest", ds_.file_url("vrk.zip"), std::string(64, '0'), 1},
        {"upper-case digest", ds_.file_url("vrk.zip"), upper, 1},
        {"unreachable", "https://127.0.0.1:1/vrk.zip", digest, 0},
    };
    for (const Case& c : cases) {
        ds_.forget_requests();
        // Written again because the accepted download above replaced it.
        write_text(user_ / "vrk.zip", "installed");
        auto refused = vrk::test::run_to_end(download_file(c.uri, user_.path(), c.digest));
        ASSERT_FALSE(refused) << c.what;
        // Every refusal gives the same error, so a caller cannot tell a bad address from a wrong
        // digest by it.
        EXPECT_EQ(refused.error(), VRKError::DsCommunicationError) << c.what;
        EXPECT_EQ(ds_.requests().size(), c.requests) << c.what;
        EXPECT_EQ(read_text(user_ / "vrk.zip"), "installed") << c.what;
        // Where content did arrive, as with the wrong digest, the file it was written to must be
        // gone again.
        EXPECT_EQ(listing(user_.path()), (std::set<std::string>{"vrk.zip"})) << c.what;
    }
}

}  // namespace
