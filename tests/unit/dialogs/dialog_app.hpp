// The vrk-api application in process, with a chosen platform kind and
// environment, served on loopback over plain HTTP, for the Windows and macOS
// roads of the dialogs: the Windows road against the card-access simulator,
// the macOS road against the stand-in for "open" (first on PATH) and a
// clipboard kept in a file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/app.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"
#include "sys/clipboard.hpp"

namespace vrk::test::dialogs {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr const char* kMarker = "dialog-test-marker";

// The folders the whole test program shares (made before any test runs):
// HOME, and the stand-in's script, journal and clipboard file.
struct ProcessFolders {
    fs::path home;
    fs::path script;
    fs::path open_journal;
    fs::path clipboard;
    fs::path release;
};
const ProcessFolders& folders();

// A clipboard that is the whole content of a file; no file: no text.
class FileClipboard final : public sys::ClipboardBackend {
public:
    explicit FileClipboard(fs::path file) : file_(std::move(file)) {}
    std::optional<std::string> read_text() override {
        std::ifstream in(file_, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool set_text(std::string_view text) override {
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out << text;
        return static_cast<bool>(out);
    }

private:
    fs::path file_;
};

// What the stand-in does on its next runs.
struct OpenScript {
    std::optional<std::string> answer;  // written to the clipboard file; absent: nothing
    bool hold = false;                  // waits until release_open() once journaled
};
void script_open(const OpenScript& script);
// Lets held runs of the stand-in end.
void release_open();
// The stand-in's runs since the last script_open.
std::vector<json> open_runs();

// The clipboard file's text; absent when there is none.
std::optional<std::string> clipboard_text();
void set_clipboard_text(const std::string& text);

// The application of vrk-api with the dialogs module (and a root "/alive").
class DialogApp {
public:
    DialogApp(gen_api::PlatformKind platform, std::string environment, std::string grpc_url,
              std::size_t workers = 1);
    ~DialogApp();
    DialogApp(const DialogApp&) = delete;
    DialogApp& operator=(const DialogApp&) = delete;

    // The application's user folder (device keys, state files).
    const fs::path& user_folder() const { return user_folder_.path(); }

    // The address of `path` on this application's server.
    std::string url(const std::string& path) const;
    HttpAnswer get(const std::string& path, bool marker = true) const;
    // A JSON body, with the marker.
    HttpAnswer post(const std::string& path, const std::string& body) const;

private:
    // Its user folder (device keys, "ds-txs.json"): a temporary one.
    TempDir user_folder_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

// Runs one operation to its end on a fresh event loop.
template <class T>
T run_op(boost::asio::awaitable<T> op) {
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
        auto value = co_await std::move(inner);
        co_return std::optional<T>(std::move(value));
    };
    auto outer = wrapped(std::move(op));
    return std::move(*run_awaitable(std::move(outer)));
}

// Polls until `ready` holds (at most 30 s).
template <class F>
bool eventually(F ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The fields of an encoded protobuf message, in wire order: tag, and the value
// of a varint field or the bytes of a length-delimited one.
struct WireField {
    std::uint32_t tag = 0;
    std::uint64_t varint = 0;
    std::string bytes;
};
std::vector<WireField> wire_fields(const std::string& hex);
std::vector<std::uint32_t> wire_tags(const std::string& hex);
// The string inside a wrapper field (StringValue), or the number inside an Int32Value.
std::string wrapped_text(const std::vector<WireField>& fields, std::uint32_t tag);
std::int64_t wrapped_number(const std::vector<WireField>& fields, std::uint32_t tag);

}  // namespace vrk::test::dialogs
