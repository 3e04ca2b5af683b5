#include "dialogs/dialog_app.hpp"

#include <cstdlib>
#include <sstream>

#include "gen_api/route.hpp"
#include "support/built_paths.hpp"

namespace vrk::test::dialogs {

namespace {

// Made once, before any test runs (and so before any thread starts): the
// variables below are read by this process and the programs it starts.
class FoldersEnvironment : public testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        auto& f = state();
        f.home = dir_->path() / "home folder";
        fs::create_directories(f.home);
        f.script = dir_->path() / "open-script.json";
        f.open_journal = dir_->path() / "open-journal.jsonl";
        f.clipboard = dir_->path() / "clipboard.txt";
        f.release = dir_->path() / "open-release";
        ::setenv("HOME", f.home.c_str(), 1);
        ::setenv("VRK_OPEN_SCRIPT", f.script.c_str(), 1);
        const char* path = std::getenv("PATH");
        const std::string search = std::string(VRK_OPEN_STANDIN_DIR) + ":" + (path ? path : "/usr/bin:/bin");
        ::setenv("PATH", search.c_str(), 1);
        sys::set_clipboard_backend(std::make_shared<FileClipboard>(f.clipboard));
        script_open({});
    }
    void TearDown() override {
        // The backend refers to a file in dir_, so it is taken out before the folder is deleted.
        sys::set_clipboard_backend(nullptr);
        dir_.reset();
    }
    static ProcessFolders& state() {
        static ProcessFolders f;
        return f;
    }

private:
    std::unique_ptr<TempDir> dir_;
};

// Registration happens during static initialisation, which is before RUN_ALL_TESTS calls SetUp.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const kRegistered = testing::AddGlobalTestEnvironment(new FoldersEnvironment);

// The "/alive" of these tests: answers at once.
boost::asio::awaitable<Result<bool>> alive(gen_api::Ctx&) { co_return true; }
constexpr gen_api::Route kAliveRoutes[] = {gen_api::route<alive>("GET", "/alive", "alive")};
constexpr gen_api::Module kAlive{"", "vrk_api::dialog_test", gen_api::Mount::root, kAliveRoutes};

// The rename swaps the file in one step, so a reader sees the old text or the new one whole, never
// a half-written script. The temporary name is in the same folder because a rename cannot cross
// file systems.
void write_whole(const fs::path& file, const std::string& text) {
    const fs::path tmp = file.string() + ".tmp";
    write_text(tmp, text);
    fs::rename(tmp, file);
}

}  // namespace

const ProcessFolders& folders() { return FoldersEnvironment::state(); }

void script_open(const OpenScript& script) {
    const auto& f = folders();
    std::error_code ignored;
    // A release file left from an earlier test would let a held run end at once, so it goes before
    // the new script is in place.
    fs::remove(f.release, ignored);
    fs::remove(f.open_journal, ignored);
    json s = {{"journal", f.open_journal.string()}, {"clipboard", f.clipboard.string()}};
    if (script.answer) s["answer"] = *script.answer;
    if (script.hold) s["hold"] = f.release.string();
    write_whole(f.script, s.dump());
}

// The file's presence is the signal and its content is empty. It stays until the next script_open,
// so later runs under the same script are not held either.
void release_open() { write_text(folders().release, ""); }

// The journal holds one JSON object per line, in the order the runs were recorded.
std::vector<json> open_runs() {
    std::vector<json> runs;
    std::istringstream in(read_text(folders().open_journal));
    for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line));
    return runs;
}

std::optional<std::string> clipboard_text() {
    if (!fs::exists(folders().clipboard)) return std::nullopt;
    return read_text(folders().clipboard);
}

void set_clipboard_text(const std::string& text) { write_text(folders().clipboard, text); }

DialogApp::DialogApp(gen_api::PlatformKind platform, std::string environment, std::string grpc_url,
                     std::size_t workers) {
    auto data = std::make_shared<gen_api::AppData>(gen_api::AppData{
        std::make_shared<const gen_api::AppState>(gen_api::AppState{std::move(grpc_url), "", "", "", false}),
        std::make_shared<gen_api::SharedAppState>(), gen_api::JsonConfig{1024}});
    // get and post send this same value as X-CSRF-Token, so the two sides must stay equal.
    data->client_marker = kMarker;
    data->user_folder = user_folder_.path();
    data->platform = platform;
    data->environment = std::move(environment);
    // Built once, at the first construction, and used by each later DialogApp in the process.
    static std::vector<const gen_api::Module*> modules = [] {
        std::vector<const gen_api::Module*> all{&kAlive};
        for (const auto* m : api::api_modules()) all.push_back(m);
        return all;
    }();
    api::AppConfig config{false, false, data, modules};
    server_ = std::make_unique<http::Server>(
        http::ServerOptions{"127.0.0.1:0", workers, 1024, 1024, nullptr, api::app_factory(std::move(config)), false});
    // Binding comes before the thread starts: port 0 asks the system for a free port, and url
    // needs the real one. A failure throws while there is still no thread to join.
    if (auto failed = server_->bind()) throw std::runtime_error(*failed);
    thread_ = std::thread([this] { server_->run(); });
}

DialogApp::~DialogApp() {
    // A request may still be waiting on a held helper, so that helper is let go before the server
    // stops. The join must follow, as destroying a joinable std::thread ends the program.
    release_open();
    server_->stop();
    thread_.join();
}

std::string DialogApp::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
}

HttpAnswer DialogApp::get(const std::string& path, bool marker) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (marker) headers.emplace_back("X-CSRF-Token", kMarker);
    return http_request("GET", "http://127.0.0.1:" + std::to_string(server_->port()) + path, headers);
}

HttpAnswer DialogApp::post(const std::string& path, const std::string& body) const {
    const std::vector<std::pair<std::string, std::string>> headers{{"X-CSRF-Token", kMarker},
                                                                   {"Content-Type", "application/json"}};
    return http_request("POST", "http://127.0.0.1:" + std::to_string(server_->port()) + path, headers, body, true);
}

// Decodes hex into fields. For "12050a03313233" the key 0x12 gives tag 2 and wire type 2, then
// length 5 and the bytes 0a 03 31 32 33. Only varint and length-delimited fields are accepted;
// other wire types throw.
std::vector<WireField> wire_fields(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::vector<WireField> fields;
    std::size_t at = 0;
    // Seven bits per byte, lowest group first, until a byte without the high bit: ac 02 gives 0x2c
    // + (2 << 7) = 300.
    auto varint = [&] {
        std::uint64_t v = 0;
        for (int shift = 0; at < bytes.size(); shift += 7) {
            const auto b = static_cast<unsigned char>(bytes[at++]);
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) break;
        }
        return v;
    };
    while (at < bytes.size()) {
        const std::uint64_t key = varint();
        WireField field;
        field.tag = static_cast<std::uint32_t>(key >> 3);
        switch (key & 7) {
            case 0: field.varint = varint(); break;
            case 2: {
                const auto size = static_cast<std::size_t>(varint());
                field.bytes = bytes.substr(at, size);
                at += size;
                break;
            }
            default: throw std::runtime_error("unexpected wire type in a request");
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

std::vector<std::uint32_t> wire_tags(const std::string& hex) {
    std::vector<std::uint32_t> tags;
    for (const auto& f : wire_fields(hex)) tags.push_back(f.tag);
    return tags;
}

namespace {
const WireField* find(const std::vector<WireField>& fields, std::uint32_t tag) {
    for (const auto& f : fields)
        if (f.tag == tag) return &f;
    return nullptr;
}

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}
}  // namespace

// A wrapper is a message of its own, so its bytes are decoded once more: 0a 03 31 32 33 gives
// "123". An empty wrapper means the default value, since proto3 leaves defaults off the wire; a
// missing wrapper throws.
std::string wrapped_text(const std::vector<WireField>& fields, std::uint32_t tag) {
    const WireField* f = find(fields, tag);
    if (f == nullptr) throw std::runtime_error("no field " + std::to_string(tag));
    const auto inner = wire_fields(to_hex(f->bytes));
    return inner.empty() ? std::string() : inner.front().bytes;
}

std::int64_t wrapped_number(const std::vector<WireField>& fields, std::uint32_t tag) {
    const WireField* f = find(fields, tag);
    if (f == nullptr) throw std::runtime_error("no field " + std::to_string(tag));
    const auto inner = wire_fields(to_hex(f->bytes));
    // A negative int32 travels as a 64-bit sign-extended varint. Keeping the low 32 bits restores
    // it, so 2^64 - 1 becomes -1.
    return inner.empty() ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(inner.front().varint));
}

}  // namespace vrk::test::dialogs
