/*
 * Checks how get_pace_info turns the X-Pace-Pin and X-Pace-Can headers into a secret type and a
 * secret. The fixture builds a request from a header list and calls get_pace_info with a key
 * directory written anew for each test. In insecure mode a header's value is the secret itself;
 * otherwise it is decrypted with the device key. Unreadable or missing headers give an error,
 * whereas a value that fails to decrypt still succeeds, with the secret absent.
 */
#include <gtest/gtest.h>

#include "gen_api/pace.hpp"
#include "support/test_key.hpp"

namespace vrk::gen_api {
namespace {

class PaceSecret : public testing::Test {
protected:
    // The key files must be in place before read is called, since get_pace_info is given only the
    // directory.
    void SetUp() override { key_.write_device_files(dir_.path()); }

    Result<PaceInfo> read(std::initializer_list<http::Header> headers, bool insecure) {
        http::Request r;
        for (const auto& h : headers) r.headers.add(h.name, h.value);
        const AppState app{"http://localhost:1", "https://localhost:2", "sandbox", "reg", insecure};
        return get_pace_info(r, app, dir_.path());
    }

    // Keeps three outcomes apart: an empty secret gives "", while a failed result and a result
    // without a secret both give "<absent>".
    static std::string secret_of(const Result<PaceInfo>& info) {
        return info && info->secret ? std::string(info->secret->view()) : std::string("<absent>");
    }

    test::TempDir dir_;
    test::TestKey key_ = test::make_test_key();
};

TEST_F(PaceSecret, HeaderChoiceInInsecureMode) {
    // The PIN wins over the CAN wherever it stands, header names match in any case, and the first
    // of two equal headers counts. An empty PIN header is still chosen, so it hides the CAN.
    const struct {
        std::initializer_list<http::Header> headers;
        PaceSecretType type;
        const char* secret;
    } cases[] = {
        {{{"X-Pace-Can", "123456"}}, PaceSecretType::Can, "123456"},
        {{{"X-Pace-Can", "999"}, {"X-Pace-Pin", "1234"}}, PaceSecretType::Pin, "1234"},
        {{{"x-pace-pin", "1234"}}, PaceSecretType::Pin, "1234"},
        {{{"X-Pace-Pin", "first"}, {"X-Pace-Pin", "second"}}, PaceSecretType::Pin, "first"},
        {{{"X-Pace-Pin", ""}, {"X-Pace-Can", "123456"}}, PaceSecretType::Pin, ""},
    };
    for (const auto& c : cases) {
        const auto info = read(c.headers, true);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->secret_type, c.type);
        EXPECT_EQ(secret_of(info), c.secret);
    }
}

// Some literals are split after the hex escape because it would otherwise take in the digits that
// follow: "\x0134" is one escape, not the byte 1 followed by "34".
TEST_F(PaceSecret, HeaderThatIsNoVisibleAsciiIsThePaceLayerError) {
    // Either header, chosen or not: a broken "X-Pace-Pin" never falls back to "X-Pace-Can".
    const std::initializer_list<http::Header> cases[] = {
        {{"X-Pace-Pin", "\xC3\xA9"}, {"X-Pace-Can", "123456"}},
        {{"X-Pace-Pin", "12\x01" "34"}},
        {{"X-Pace-Can", "\x80" "1"}},
        {{"X-Pace-Pin", "1234"}, {"X-Pace-Can", "\x7F"}},
        // A tab is no visible ASCII either.
        {{"X-Pace-Pin", "12\t34"}},
        {{"X-Pace-Can", "123456"}, {"X-Pace-Pin", "\t"}},
    };
    for (const auto& headers : cases) {
        const auto info = read(headers, true);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), VRKError::PaceLayerException);
    }
}

TEST_F(PaceSecret, NoHeaderIsThePaceLayerError) {
    // Secure mode, yet the outcome is an error and not an absent secret: with no header there is
    // no type to report.
    const auto info = read({{"X-Other", "1"}}, false);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), VRKError::PaceLayerException);
    EXPECT_EQ(error_response(info.error()).status, 400u);
}

TEST_F(PaceSecret, SecretsAreDecryptedUnlessInsecure) {
    const auto encrypted = test::encrypt_b64(key_, "123456");
    auto info = read({{"X-Pace-Can", encrypted}}, false);
    ASSERT_TRUE(info);
    EXPECT_EQ(secret_of(info), "123456");

    // Undecryptable values are no error: the type stays, the secret is absent.
    for (const std::string& bad : std::vector<std::string>{std::string(""), std::string("abc"), test::encrypt_b64(test::make_test_key(1024), "1")}) {
        // The values are empty, too short, and encrypted under another key. The valid CAN beside
        // them is not used instead, so the type stays Pin.
        info = read({{"X-Pace-Pin", bad}, {"X-Pace-Can", encrypted}}, false);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->secret_type, PaceSecretType::Pin);
        EXPECT_FALSE(info->secret.has_value());
    }

    // In insecure mode even a valid ciphertext is passed on as it is, without an attempt to
    // decrypt it.
    info = read({{"X-Pace-Pin", encrypted}}, true);
    EXPECT_EQ(secret_of(info), encrypted);
}

TEST_F(PaceSecret, PrintableFormNeverShowsTheSecret) {
    const auto info = read({{"X-Pace-Pin", "8642"}}, true);
    ASSERT_TRUE(info);
    // The type is printed, but of the secret only its presence.
    EXPECT_EQ(printable(*info), "PaceInfo { secret_type: Some(Pin), secret: <present> }");
    EXPECT_EQ(printable(PaceInfo{}), "PaceInfo { secret_type: None, secret: None }");
}

}  // namespace
}  // namespace vrk::gen_api
