// The consent key: the keyed hash, and the key file made once, kept, and
// replaced when it cannot be trusted.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/json_writer.hpp"
#include "registry/reg_consent_key.hpp"
#include "registry/reg_impl.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vrk::registry {
namespace {

namespace fs = std::filesystem;

// Pins down how consents are hashed under a key and how that key lives on disk. Fixed agents and
// fixed key bytes give hashes that can be compared with known texts. The file tests then put
// something in the place of consent.key, call load_consent_key, and look at the key, the file and
// the log. Two keys are compared through the hash each gives for the same agent, so that agent
// must have the same JSON each time it is built; its timestamp is therefore a constant.
commons::AgentValue consent_agent() {
    commons::AgentRequest request{"u", "box", "127.0.0.1", "1", "42", "127.0.0.1", "2", "43",
                                  std::nullopt, "m", std::nullopt};
    return agent_value_from_request(request, "2024-05-01T08:09:10.123456789Z");
}

// Builds a key of bytes counting up from `first`: key_of(0) holds 0 to 31 and key_of(1) holds 1 to
// 32, so the two differ in each byte.
ConsentKey key_of(unsigned char first) {
    std::string bytes(kConsentKeySize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(first + i);
    return ConsentKey(core::SecretString(std::move(bytes)));
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The permissions are set last, since a file that is already read-only could not be opened for
// writing by an ordinary user. The unnamed stream is closed at the end of its statement, so the
// bytes are on file by then. fs::permissions replaces the mode bits, which makes the result
// independent of the umask.
void write_bytes(const fs::path& path, const std::string& bytes, fs::perms perms) {
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, perms);
}

TEST(ConsentKey, HashesTheAgentsJsonWithHmacSha256) {
    const auto agent = consent_agent();
    // The hash covers this exact text, so a change in member order, naming or defaults would make
    // consents already issued fail. It is asserted first so that such a change shows up here and
    // not as an unexplained hash mismatch below. The request's "m" does not appear in it.
    ASSERT_EQ(json::to_string(agent),
              R"({"username":"u","hostname":"box","apiIp":"127.0.0.1","apiPort":"1","apiPid":"42",)"
              R"("sandboxIp":"127.0.0.1","sandboxPort":"2","sandboxPid":"43",)"
              R"("apiLastUsed":"2024-05-01T08:09:10.123456789Z","validityInDays":"365","connectionState":"ONLINE"})");
    // HMAC-SHA256 under the bytes 0..31; the unkeyed SHA-256 of the same text
    // is LH9QdMLpDZ/o9Y0A5Emb4mDcOFORK5A/pUj0oZ4ghhU=.
    const ConsentKey key = key_of(0);
    EXPECT_EQ(key.hash(agent), "RE5acuqnal+mzEw+7pdV8dQXvS1lWOl/pUZlDqj2CZU=");
    // Key bytes that differ must lead to another hash for the same agent.
    EXPECT_NE(key_of(1).hash(agent), key.hash(agent));

    EXPECT_TRUE(key.verifies(agent, key.hash(agent)));
    // The agent is changed after hashing: its port goes from "1" to "2" while the hash is still
    // that of the original.
    auto altered = agent;
    altered.api_port = "2";
    // Each row must fail for its own reason. A hash of 32 bytes is 44 base64 characters, the last
    // being "=", so "cut short" at 43 loses only the padding and must still be refused.
    const struct {
        const char* what;
        commons::AgentValue agent;
        std::string hash;
    } refused[] = {
        {"unkeyed", agent, "LH9QdMLpDZ/o9Y0A5Emb4mDcOFORK5A/pUj0oZ4ghhU="},
        {"another key", agent, key_of(1).hash(agent)},
        {"altered agent", altered, key.hash(agent)},
        {"cut short", agent, key.hash(agent).substr(0, 43)},
        {"empty", agent, ""},
    };
    for (const auto& r : refused) EXPECT_FALSE(key.verifies(r.agent, r.hash)) << r.what;
}

// The first load makes the file and the second must find it and leave its bytes alone. If the key
// changed between loads, consents issued before a restart would stop validating.
TEST(ConsentKeyFile, IsMadeOnceOwnerOnlyAndKept) {
    test::TempDir dir;
    const fs::path path = dir.path() / "consent.key";
    auto first = load_consent_key(dir.path());
    ASSERT_TRUE(first) << first.error();
    const std::string bytes = read_bytes(path);
    EXPECT_EQ(bytes.size(), kConsentKeySize);
    // Masked with perms::all and compared as a whole, so an extra bit for group or others fails
    // the test as much as a missing one for the owner.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Counts the folder's entries: consent.key must be the only one, so whatever else the making
    // of the key needed is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no file left behind";

    auto again = load_consent_key(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(read_bytes(path), bytes);
    EXPECT_EQ(again->hash(consent_agent()), first->hash(consent_agent()));
}

TEST(ConsentKeyFile, AnUntrustworthyFileIsReplaced) {
    // A well-formed key of the right size. Where it is written unchanged, its length is no ground
    // for refusal, so the mode or the link must be what causes the replacement.
    const std::string good(kConsentKeySize, 'k');
    const ConsentKey good_key{core::SecretString(good)};
    const struct {
        const char* what;
        std::function<void(const fs::path& folder)> prepare;
    } cases[] = {
        {"too short", [](const fs::path& f) { write_bytes(f / "consent.key", "short", fs::perms::owner_read); }},
        {"too long",
         [&](const fs::path& f) { write_bytes(f / "consent.key", good + "x", fs::perms::owner_read); }},
        {"readable by the group",
         [&](const fs::path& f) {
             // The group's read bit is the only thing wrong here.
             write_bytes(f / "consent.key", good, fs::perms::owner_read | fs::perms::group_read);
         }},
        {"writable by others",
         [&](const fs::path& f) {
             // The bytes are readable by the owner alone, but others could have put their own
             // there.
             write_bytes(f / "consent.key", good, fs::perms::owner_read | fs::perms::others_write);
         }},
        {"a link to a key elsewhere",
         [&](const fs::path& f) {
             fs::create_directory(f / "elsewhere");
             // The file behind the link has the right size, mode and type, so being reached
             // through a link is the only ground for refusal.
             write_bytes(f / "elsewhere" / "k", good, fs::perms::owner_read | fs::perms::owner_write);
             fs::create_symlink(f / "elsewhere" / "k", f / "consent.key");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        c.prepare(dir.path());
        auto key = load_consent_key(dir.path());
        const fs::path path = dir.path() / "consent.key";
        ASSERT_TRUE(key) << key.error();
        // symlink_status looks at the entry itself. Plain status would follow a link and report
        // the regular file behind it, so a link left in place would go unnoticed.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_bytes(path).size(), kConsentKeySize);
        // The bytes found in the refused file must not be taken over into the new one; otherwise
        // replacing the file would change nothing.
        EXPECT_NE(key->hash(consent_agent()), good_key.hash(consent_agent()));
        // Holds only in the link case, where the file outside must keep its bytes.
        if (fs::exists(dir.path() / "elsewhere" / "k")) {
            EXPECT_EQ(read_bytes(dir.path() / "elsewhere" / "k"), good) << "a link is replaced, not followed";
        }
        // The new key is the one kept.
        EXPECT_EQ(load_consent_key(dir.path())->hash(consent_agent()), key->hash(consent_agent()));
    }
}

// A key file that cannot be used (empty, not a key, not a file, another
// account's) is replaced, and one ERROR line says why, without the bytes that
// stood there.
TEST(ConsentKeyFile, AnUnusableFileIsNamedInOneErrorLine) {
    // Not 32 bytes long, so it is refused for its size. It starts with "SECRET" so that the log
    // can be searched for any trace of it.
    const std::string stood = "SECRET-BYTES-THAT-ARE-NO-KEY";
    const struct {
        const char* what;
        // Goes word for word into the expected log line below.
        const char* reason;
        std::function<void(const fs::path& key)> prepare;
    } cases[] = {
        {"empty", "not of 32 bytes", [](const fs::path& k) { write_bytes(k, "", fs::perms::owner_read); }},
        {"not a key", "not of 32 bytes", [&](const fs::path& k) { write_bytes(k, stood, fs::perms::owner_read); }},
        // Opening it would wait for a writer that never comes.
        {"a FIFO", "not a regular file", [](const fs::path& k) { ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0); }},
        {"another account's", "owned by another user",
         [&](const fs::path& k) {
             // The right size and mode, so only the owner is wrong. The run of "s" is what the
             // last check looks for in the log.
             write_bytes(k, std::string(kConsentKeySize, 's'), fs::perms::owner_read);
             // A group of -1 leaves the group as it is; only the owner changes.
             ASSERT_EQ(::chown(k.c_str(), 65534, static_cast<gid_t>(-1)), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file to another user takes root, so without it this one case is passed over and
        // the others still run.
        if (std::string_view(c.what) == "another account's" && ::geteuid() != 0) continue;  // needs root
        test::TempDir dir;
        const fs::path path = dir.path() / "consent.key";
        c.prepare(path);
        std::string log;
        {
            // Captures down to trace level, so the checks below for absent text also cover
            // messages that are normally filtered out.
            test::LogCapture capture("vrk_reg=trace");
            auto key = load_consent_key(dir.path());
            ASSERT_TRUE(key) << key.error();
            // Copied out before the capture ends with the block.
            log = capture.text();
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(read_bytes(path).size(), kConsentKeySize);
        const std::string line = "ERROR vrk_reg: Consent key not usable (" + path.string() + " is " + c.reason +
                                 "): replaced by a new key, consents issued before no longer validate\n";
        const auto at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        // The expected line itself begins with "ERROR", so the search starts one character further
        // on and finds only a second one.
        EXPECT_EQ(log.find("ERROR", at + 1), std::string::npos) << "one line: " << log;
        EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
        EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
        EXPECT_EQ(log.find("ssssssss"), std::string::npos) << log;
    }
}

// Where the key can be neither read nor stored, the registry goes on with a
// key of its own in memory, says so once at ERROR, and tries the file again
// at its next start.
TEST(ConsentKeyFile, AKeyThatCannotBeStoredIsHeldInMemoryUntilTheNextStart) {
    const struct {
        const char* what;
        std::function<fs::path(const fs::path& dir)> prepare;  // answers the folder
    } cases[] = {
        {"a folder in the key's place, which no file replaces",
         [](const fs::path& dir) {
             // The inner folder "x" means that the place of the key is taken by a folder that is
             // not empty.
             fs::create_directories(dir / "consent.key" / "x");
             return dir;
         }},
        {"a folder that does not exist", [](const fs::path& dir) { return dir / "missing"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path folder = c.prepare(dir.path());
        std::string log;
        {
            test::LogCapture capture("vrk_reg=trace");
            // Two loads in a row stand for two starts of the registry. Both must succeed although
            // neither can store anything.
            auto first = load_consent_key(folder);
            ASSERT_TRUE(first) << first.error();
            auto second = load_consent_key(folder);
            ASSERT_TRUE(second) << second.error();
            // Nothing kept: each start has a key of its own.
            EXPECT_NE(first->hash(consent_agent()), second->hash(consent_agent()));
            // The key in memory works in full for as long as it is held: what it hashes, it also
            // verifies.
            EXPECT_TRUE(first->verifies(consent_agent(), first->hash(consent_agent())));
            log = capture.text();
        }
        // Only the start of the line, up to the path, because the reason that follows differs
        // between the two cases. The end of the message is looked for separately.
        const std::string line =
            "ERROR vrk_reg: Consent key not usable (" + (folder / "consent.key").string();
        const auto at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find("): a key held in memory is used, consents issued now end when the Registry restarts",
                           at),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(line, at + 1), std::string::npos) << "one line per start: " << log;
        // The inner search finds the second start's line; past its first character there must be
        // no further ERROR.
        EXPECT_EQ(log.find("ERROR", log.find(line, at + 1) + 1), std::string::npos) << log;

        // The place is usable again: the next start stores its key there.
        fs::remove_all(dir.path() / "consent.key");
        // Each case needs just one of these two steps, and the other does nothing: the first has a
        // folder in the key's place to remove, the second a missing folder to create.
        fs::create_directories(folder);
        auto stored = load_consent_key(folder);
        ASSERT_TRUE(stored);
        EXPECT_EQ(read_bytes(folder / "consent.key").size(), kConsentKeySize);
        // A further load gives the same hash, so the key was stored this time and not just held in
        // memory.
        EXPECT_EQ(load_consent_key(folder)->hash(consent_agent()), stored->hash(consent_agent()));
    }
}

}  // namespace
}  // namespace vrk::registry
