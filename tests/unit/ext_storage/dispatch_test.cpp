// The external-storage dispatch: what it logs for each setting, and that it
// never fails its caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ext_storage/ext_storage_client.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vrk::ext_storage;

// Runs dispatch_export_fs_all_data once per row of a settings table and counts fixed log lines in
// the captured text. The settings are not passed to the call but installed beforehand, so a row
// installs its own before the capture starts, and the test ends by installing an empty
// configuration. A row passes when its expected lines appear exactly once and its unwanted lines
// not at all.
const std::string kCheck = "DEBUG dispatch_export_fs_all_data: vrk_api::ext_storage::ext_storage_client: Check if token info must be dispatched and exported to external storage";
const std::string kEvent = "INFO dispatch_export_fs_all_data: vrk_api::ext_storage::ext_storage_client: External storage event received, dispatching to external storage";
const std::string kClient = "DEBUG dispatch_export_fs_all_data: vrk_api::ext_storage::ext_storage_client: ===> we have a storage client";
const std::string kDropped = "INFO dispatch_export_fs_all_data: vrk_api::ext_storage::ext_storage_client: No valid external storage type, dropping the export event";

// Counts rather than tests for presence, so that a line logged twice gives 2 and fails the
// comparison with 1.
std::size_t count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Off and an unknown mode look alike in the log: the check line alone. Vault and none get as far
// as the event line and then end in the dropped line, without a client.
TEST(ExternalStorageDispatch, LinesFollowTheSettings) {
    // Mode "fs" writes its export here.
    const vrk::test::TempDir folder;
    const std::string out = folder.path().string();
    const struct {
        const char* name;
        ExtStorageConfig config;
        std::vector<std::string> logged;
        std::vector<std::string> not_logged;
    } cases[] = {
        {"off", {}, {kCheck}, {kEvent, kClient, kDropped}},
        {"unknown mode", {true, "ftp", "/tmp", false, "json", 5}, {kCheck}, {kEvent, kClient, kDropped}},
        {"fs", {true, "fs", out, false, "json", 5}, {kCheck, kEvent, kClient}, {kDropped}},
        {"vault", {true, "vault", "/tmp", false, "json", 5}, {kCheck, kEvent, kDropped}, {kClient}},
        {"none", {true, "none", "/tmp", false, "json", 5}, {kCheck, kEvent, kDropped}, {kClient}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_ext_storage_config(c.config);
        vrk::test::LogCapture capture;
        vrk::commons::AllData data;
        data.address = vrk::commons::AddressData{};
        // The closure is a temporary that lives until the end of this full expression, so its
        // reference captures hold only because run_awaitable finishes the coroutine before it
        // returns.
        vrk::test::run_awaitable([&]() -> boost::asio::awaitable<int> {
            auto dispatching = dispatch_export_fs_all_data(data);
            co_await std::move(dispatching);
            co_return 0;
        }());
        const std::string text = capture.text();
        for (const auto& line : c.logged) EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
        for (const auto& line : c.not_logged) EXPECT_EQ(count(text, line), 0u) << line;
    }
    // Keeps the settings of the last row from reaching tests that run later in the same process.
    set_ext_storage_config({});
}

}  // namespace
