// The device keys held in memory: one parsed private key that every worker
// signs with, and the public key text that GET /device-key answers.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "security/device_keys.hpp"
#include "support/test_key.hpp"

namespace {

using vrk::VRKError;
using vrk::security::DeviceKeyRecord;
using vrk::security::device_key_sign;
using vrk::security::device_sign_private_key_raw;
using vrk::security::cached_device_pub_key;
using vrk::security::get_device_pub_key;
using vrk::security::make_device_key;

// Signing is deterministic here: the same key and message give the same signature each time. That
// lets the threads compare bytes with results made beforehand on one thread, instead of verifying
// each signature.
TEST(DeviceKeySigner, ThreadsSharingOneKeySignIdenticallyAndVerifiably) {
    const auto key = vrk::test::make_test_key();
    const auto record = make_device_key(key.private_b64);
    const std::vector<std::string> messages = {"\"a\\nb\"", "[]", "true", R"({"data":"x"})", std::string(5000, 'm')};
    std::vector<std::string> expected;
    for (const auto& m : messages) {
        auto sig = device_sign_private_key_raw(m, key.private_b64);
        ASSERT_TRUE(sig.has_value());
        ASSERT_TRUE(vrk::test::verifies(key, m, *sig));
        expected.push_back(*sig);
    }
    EXPECT_TRUE(vrk::test::openssl_verifies(key, messages[0], expected[0]));

    constexpr int kThreads = 8;
    constexpr int kRounds = 60;
    // Acts as a starting gate. Each thread adds one and then waits until all eight have, so that
    // the signing really overlaps.
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::atomic<int> signed_count{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing t. The rest is taken by
        // reference, which holds because the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // Shifts the starting message per thread: thread 3 signs messages 3, 4, 0 and so
                // on, so different messages go through the one shared key at the same moment.
                const std::size_t which = static_cast<std::size_t>(t + i) % messages.size();
                const auto sig = device_key_sign(*record, messages[which]);
                if (!sig || *sig != expected[which]) ++wrong;
                ++signed_count;
            }
            // The OpenSSL error queue belongs to the thread, so it has to be checked in here and
            // not after the join.
            if (ERR_peek_error() != 0) ++wrong;
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads of 60 rounds make 480, which shows that no round was skipped and zero mismatches
    // is a real result.
    EXPECT_EQ(signed_count.load(), kThreads * kRounds);
    EXPECT_EQ(wrong.load(), 0);
}

// The expected signature comes from the function that takes the key as text. The three records
// must match it whatever the moment of parsing or the encoding of the key.
TEST(DeviceKeySigner, ARecordSignsLikeItsKeyTextInEveryForm) {
    const auto key = vrk::test::make_test_key();
    const auto expected = device_sign_private_key_raw("message", key.private_b64);
    ASSERT_TRUE(expected.has_value());
    // Parsed when made, parsed on first use, and from a PKCS#8 text.
    const DeviceKeyRecord lazy(key.private_b64);
    const auto parsed = make_device_key(key.private_b64);
    const auto pkcs8 = make_device_key(key.private_pkcs8_b64);
    for (const auto* record : {parsed.get(), &lazy, pkcs8.get()}) {
        const auto sig = device_key_sign(*record, "message");
        ASSERT_TRUE(sig.has_value());
        EXPECT_EQ(*sig, *expected);
    }
}

// Making a record from a bad text does not fail; the record keeps the text, and the error appears
// only when signing.
TEST(DeviceKeySigner, ATextThatIsNoPrivateKeyIsEncryptionErrorEveryTime) {
    const auto key = vrk::test::make_test_key();
    for (const std::string& text : {std::string(), key.private_b64 + "\n", key.private_pem, key.public_b64}) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto made = make_device_key(text);
        EXPECT_EQ(made->text(), text);
        const DeviceKeyRecord lazy(text);
        for (const auto* record : {made.get(), &lazy}) {
            // Tried twice because a lazy record parses on first use: the failed attempt must not
            // change what the next call returns.
            for (int i = 0; i < 2; ++i) {
                const auto sig = device_key_sign(*record, "message");
                ASSERT_FALSE(sig.has_value());
                EXPECT_EQ(sig.error(), VRKError::EncryptionError);
            }
        }
        EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left filled";
    }
}

// The steps build on each other: nothing is held until the first read, then the text stays until a
// successful rotation replaces it.
TEST(DevicePubKeyMemory, HoldsTheTextLastReadOrWrittenForItsFolderOnly) {
    vrk::test::TempDir dir;
    vrk::test::TempDir other;
    const auto key = vrk::test::make_test_key();
    key.write_device_files(dir.path());
    vrk::test::write_text(dir / "device.pub", key.public_b64 + "\n");  // kept unchanged, not trimmed

    EXPECT_EQ(cached_device_pub_key(dir.path()), std::nullopt);
    ASSERT_TRUE(get_device_pub_key(dir.path()).has_value());
    EXPECT_EQ(cached_device_pub_key(dir.path()), key.public_b64 + "\n");
    // A lookup for another folder finds nothing, and it doesn't displace the text held for the
    // first one, as the check after the removal shows.
    EXPECT_EQ(cached_device_pub_key(other.path()), std::nullopt);

    // Held in memory: the file is not read again.
    std::filesystem::remove(dir / "device.pub");
    EXPECT_EQ(cached_device_pub_key(dir.path()), key.public_b64 + "\n");

    // A rotation replaces it with the new text; a failed one keeps it.
    ASSERT_TRUE(vrk::security::rotate_device_cert(dir.path()).has_value());
    const std::string rotated = vrk::test::read_text(dir / "device.pub");
    EXPECT_NE(rotated, key.public_b64);
    EXPECT_EQ(cached_device_pub_key(dir.path()), rotated);
    // The folder does not exist, so the rotation fails. It must neither touch the text held for
    // the first folder nor leave an entry for the missing one.
    ASSERT_FALSE(vrk::security::rotate_device_cert(dir / "missing").has_value());
    EXPECT_EQ(cached_device_pub_key(dir.path()), rotated);
    EXPECT_EQ(cached_device_pub_key(dir / "missing"), std::nullopt);

    // A rotation also caches the new private key for the signers.
    const auto cached = vrk::security::get_device_key();
    ASSERT_TRUE(cached);
    // get_device_key takes no folder, so comparing with "device.priv" shows that the cached key is
    // the one from the successful rotation.
    EXPECT_EQ(cached->text(), vrk::test::read_text(dir / "device.priv"));
    const auto sig = device_key_sign(*cached, "\"x\"");
    ASSERT_TRUE(sig.has_value());
    // Verified with the public text returned from memory, which ties the two cached halves
    // together as one key pair.
    EXPECT_TRUE(vrk::test::openssl_verifies(vrk::test::key_from_public_b64(rotated), "\"x\"", *sig));
}

}  // namespace
