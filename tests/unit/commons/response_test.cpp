/*
 * Checks the success envelope: how its data becomes JSON, when a signature over that JSON is added
 * or left out, and how the device key gets from the user folder into the process-wide cache. The
 * fixture prepares the folder and turns signing on; a test then builds an envelope and looks at
 * its text, its signature or the cache. Signatures are verified against the JSON text of the data
 * alone, not against the whole body.
 */
#include <gtest/gtest.h>

#include <vector>

#include "commons/response.hpp"
#include "commons/utils/settings.hpp"
#include "support/test_key.hpp"

namespace vrk::commons {
namespace {

// Each test starts with an empty key cache and a user folder holding a fresh key.
class Envelope : public testing::Test {
protected:
    // The cache and the checksum switch outlive a test, while the key is made anew for each one. A
    // key left in the cache would sign the next envelope with the wrong key.
    void SetUp() override {
        utils::set_device_certificate(std::nullopt);
        utils::set_user_folder(dir_.path());
        key_.write_device_files(dir_.path());
        utils::set_response_checksum(true);
    }
    void TearDown() override {
        utils::set_response_checksum(false);
        utils::set_device_certificate(std::nullopt);
    }

    // The exact text after "data": in an envelope body whose data is last but the signature.
    static std::string data_text(const std::string& body) {
        // The 7 is the length of "data": with its quotes and colon. The signature is searched from
        // the back, so data that holds the same text is not cut short. Both members must be
        // present in the body.
        const auto start = body.find("\"data\":") + 7;
        const auto end = body.rfind(",\"signature\":");
        return body.substr(start, end - start);
    }

    test::TempDir dir_;
    test::TestKey key_ = test::make_test_key();
};

TEST_F(Envelope, ChecksumOffWritesNoSignatureAndLeavesTheKeyAlone) {
    utils::set_response_checksum(false);
    std::filesystem::remove(dir_ / "device.priv");
    const auto r = create_signature_data_response(std::optional<std::string>("x"));
    EXPECT_EQ(json::to_string(r), R"({"success":true,"data":"x"})");
    EXPECT_EQ(utils::get_device_certificate(), std::nullopt);
}

TEST_F(Envelope, TextWithALineBreakIsSignedOverItsEscapedJson) {
    const auto r = create_signature_data_response(std::optional<std::string>("a\nb"));
    const auto body = json_response(r).body;
    ASSERT_TRUE(r.signature);
    // 256 signature bytes make 86 base64 groups of 4 characters, hence 344.
    EXPECT_EQ(r.signature->size(), 344u);
    EXPECT_EQ(body, R"({"success":true,"data":"a\nb","signature":")" + *r.signature + "\"}");
    EXPECT_EQ(data_text(body), "\"a\\nb\"");
    EXPECT_TRUE(test::openssl_verifies(key_, data_text(body), *r.signature));
    // The signed text spells the break as a backslash and an n, 6 characters in all; the 5
    // characters with a real line break must not verify.
    EXPECT_FALSE(test::openssl_verifies(key_, "\"a\nb\"", *r.signature));
}

TEST_F(Envelope, ListsAreSignedWhole) {
    const auto empty = create_signature_data_response(std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    ASSERT_TRUE(empty.signature);
    EXPECT_EQ(data_text(json::to_string(empty)), "[]");
    EXPECT_TRUE(test::openssl_verifies(key_, "[]", *empty.signature));

    const auto flags = create_signature_data_response(std::optional<bool>(true));
    EXPECT_TRUE(test::openssl_verifies(key_, "true", *flags.signature));
}

TEST_F(Envelope, WithoutDataTheKeyIsStillReadAndCached) {
    // A bare nullopt gives the compiler no type to deduce, so the template argument is spelled
    // out.
    const auto r = create_signature_data_response<std::string>(std::nullopt);
    EXPECT_EQ(json::to_string(r), R"({"success":true})");
    EXPECT_EQ(utils::get_device_certificate(), key_.private_b64);
}

TEST_F(Envelope, CachedKeyKeepsSigningAfterTheFileIsGone) {
    ASSERT_TRUE(create_signature_data_response(std::optional<std::string>("one")).signature);
    std::filesystem::remove(dir_ / "device.priv");
    const auto r = create_signature_data_response(std::optional<std::string>("two"));
    ASSERT_TRUE(r.signature);
    EXPECT_TRUE(test::openssl_verifies(key_, "\"two\"", *r.signature));
}

TEST_F(Envelope, KeyProblemsLeaveTheSignatureOutAndNothingFails) {
    std::filesystem::remove(dir_ / "device.priv");
    auto r = create_signature_data_response(std::optional<std::string>("x"));
    EXPECT_EQ(json::to_string(r), R"({"success":true,"data":"x"})");
    EXPECT_EQ(utils::get_device_certificate(), std::nullopt);

    // A trailing line break is not canonical base64: the text is cached but never signs.
    test::write_text(dir_ / "device.priv", key_.private_b64 + "\n");
    // The failed read above cached nothing, so this call goes back to the file. The call for "y"
    // then meets the unusable text in the cache.
    r = create_signature_data_response(std::optional<std::string>("x"));
    EXPECT_FALSE(r.signature);
    EXPECT_EQ(utils::get_device_certificate(), key_.private_b64 + "\n");
    EXPECT_FALSE(create_signature_data_response(std::optional<std::string>("y")).signature);
}

TEST_F(Envelope, AnswerIsJsonWithStatus200) {
    utils::set_response_checksum(false);
    // A false value is still data and must be written, unlike an absent one.
    const auto answer = json_response(create_signature_data_response(std::optional<bool>(false)));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers.first("content-type"), "application/json");
    EXPECT_EQ(answer.body, R"({"success":true,"data":false})");
}

}  // namespace
}  // namespace vrk::commons
