// A recording stand-in for the macOS command "open" and for the launcher
// "vrk-launch" (see README.md).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing variable, an unreadable file, malformed JSON and a top-level value that is no object
// all give an empty object. main then finds no keys, writes nothing, waits for nothing and exits
// with 0.
json read_script() {
    const char* name = std::getenv(VRK_STANDIN_SCRIPT_VARIABLE);
    if (name == nullptr || *name == '\0') return json::object();
    std::ifstream in(name, std::ios::binary);
    if (!in) return json::object();
    std::ostringstream text;
    text << in.rdbuf();
    json script = json::parse(text.str(), nullptr, false);
    return script.is_object() ? script : json::object();
}

// Whole, then renamed into place, so a reader never sees half a text.
void write_whole(const fs::path& file, const std::string& text) {
    // Beside the target, so the rename stays in one directory and replaces the old text in one
    // step.
    const fs::path tmp = file.string() + ".open-tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, file);
}

}  // namespace

int main(int argc, char** argv) {
    const json script = read_script();
    // Journalled before the hold below, so a test can see that the helper has started while it is
    // still held.
    if (script.contains("journal") && script["journal"].is_string()) {
        json line = {{"argv", json::array()}, {"cwd", fs::current_path().string()}, {"pid", ::getpid()}};
        // From 1, so the program's own name is left out.
        for (int i = 1; i < argc; ++i) line["argv"].push_back(argv[i]);
        // What the clipboard held when the helper started (null: no clipboard text).
        if (script.contains("clipboard") && script["clipboard"].is_string()) {
            std::ifstream clip(script["clipboard"].get<std::string>(), std::ios::binary);
            if (clip) {
                std::ostringstream held;
                held << clip.rdbuf();
                line["clipboard_at_start"] = held.str();
            } else {
                line["clipboard_at_start"] = nullptr;
            }
        }
        // Appended, so several runs can share a journal. dump() without an indent escapes line
        // breaks inside strings, which keeps one run to one line.
        std::ofstream out(script["journal"].get<std::string>(), std::ios::binary | std::ios::app);
        out << line.dump() << '\n';
        out.flush();
    }
    if (script.contains("hold") && script["hold"].is_string()) {
        const fs::path release = script["hold"].get<std::string>();
        // After 120 s without the release file the run goes on as if released.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fs::exists(release) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Done after the hold, so the clipboard keeps its earlier text until the release.
    if (script.contains("answer") && script["answer"].is_string() && script.contains("clipboard") &&
        script["clipboard"].is_string())
        write_whole(script["clipboard"].get<std::string>(), script["answer"].get<std::string>());
    return script.value("exit_code", 0);
}
