/*
 * Checks the process-wide settings store: its starting values, the independence of what getters
 * return, the log text of the setters, and the device key cache under several threads. The
 * settings are shared by the whole process, so a test sets what it relies on, except the first,
 * which needs a process where no setter has run. The last two tests set two ways of writing the
 * key side by side: one that does not wait for the lock, and one whose value must not get lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commons/utils/settings.hpp"
#include "security/device_signer.hpp"
#include "support/log_capture.hpp"

namespace vrk::commons::utils {
namespace {

using security::get_device_certificate;
using security::set_device_certificate;
using security::store_device_certificate;

// Runs first in its own process (CTest starts one process per test).
TEST(SettingsStore, InitialValuesBeforeAnySetter) {
    EXPECT_EQ(get_dialog_timeout_i32(), 60);
    EXPECT_EQ(get_dialog_timeout_usize(), 60u);
    // The cycle is counted in seconds: 28800 / 3600 gives 8 hours.
    EXPECT_EQ(get_ds_cycle_u64(), 28800u);
    EXPECT_FALSE(get_jwt_enabled());
    EXPECT_FALSE(get_response_checksum());
    EXPECT_FALSE(get_ds_central_reg_enabled());
    EXPECT_EQ(get_ds_pub_key(), "");
    EXPECT_EQ(get_user_folder(), std::filesystem::path());
    EXPECT_EQ(get_device_certificate(), std::nullopt);
    EXPECT_EQ(get_agent_info(), AgentInfo{});
    EXPECT_EQ(get_grpc_url(), "localhost:56000");
    EXPECT_FALSE(get_ds().empty());
}

TEST(SettingsStore, GettersAnswerCopies) {
    AgentInfo info{"alice", "127.0.0.1", "55001", "42", "localhost", "55002", "43"};
    set_agent_info(info);
    auto copy = get_agent_info();
    copy.username = "mallory";
    EXPECT_EQ(get_agent_info(), info);

    set_device_certificate(std::string("S0VZ"));
    auto key = get_device_certificate();
    // Changing the returned text in place would show up in the next read if the getter handed out
    // the stored object.
    key->assign("changed");
    EXPECT_EQ(get_device_certificate(), "S0VZ");
    set_device_certificate(std::nullopt);
    EXPECT_EQ(get_device_certificate(), std::nullopt);
}

TEST(SettingsStore, SettersLogTheirEventsExactly) {
    // The capture has to exist before the first setter runs, or its event is missed.
    test::LogCapture capture;
    set_dialog_timeout(30, 30);
    set_jwt_enabled(true);
    set_ds_cycle_u64(3600);
    set_os("windows");
    set_version("3.7.9");
    set_user_folder("C:\\Users\\x");
    set_ds("https://ds.example.test/api");
    set_device_certificate(std::string("TOP-SECRET-KEY-TEXT"));
    const auto text = capture.text();

    EXPECT_EQ(get_dialog_timeout_i32(), 30);
    EXPECT_EQ(get_dialog_timeout_usize(), 30u);
    EXPECT_EQ(get_ds_cycle_u64(), 3600u);
    EXPECT_EQ(get_ds(), "https://ds.example.test/api");
    // Each text is searched for on its own, so order and surrounding fields do not matter. The
    // folder C:\Users\x is logged in quotes with doubled backslashes, and each of those is doubled
    // again in the literal.
    for (const char* expected : {"dialog timeout set: i32-30 and usize-30", "JWT enabled:true",
                                 "DS cycle set[mutex]: 3600 seconds, input: 3600", "Operating system:\"windows\"",
                                 "version:\"3.7.9\"", "User Folder:\"C:\\\\Users\\\\x\"", "DS url SET",
                                 "Set device certificate"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    EXPECT_EQ(text.find("TOP-SECRET-KEY-TEXT"), std::string::npos);
    // The DS address is carried by the span, never by the event message.
    EXPECT_EQ(text.find("DS url SET https"), std::string::npos);
}

TEST(SettingsStore, DeviceKeyCacheNeverWaitsForItsLock) {
    set_device_certificate(std::string("first"));
    // Hammer the cache from several threads; no thread may block, and every
    // answer is either absent (lock busy) or one of the stored texts.
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Threads 1 and 3 write "first" and "second"; threads 0 and 2 read.
                if (t % 2) {
                    set_device_certificate(std::string(t == 1 ? "first" : "second"));
                } else {
                    const auto v = get_device_certificate();
                    if (v && *v != "first" && *v != "second") wrong = true;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(wrong);
    // With the threads joined the lock is free, so an absent answer would now be a real loss.
    // Either text may have been written last, so only presence is checked.
    EXPECT_TRUE(get_device_certificate().has_value());
}

TEST(SettingsStore, RotationStoreNeverLosesItsKeyToContention) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) (void)get_device_certificate();
    });
    for (int i = 0; i < 2000; ++i) store_device_certificate("key-" + std::to_string(i));
    stop = true;
    // The reader must be gone before the final check, because a read that meets a busy lock
    // answers absent.
    reader.join();
    EXPECT_EQ(get_device_certificate(), "key-1999");
}

}  // namespace
}  // namespace vrk::commons::utils
