// A fresh folder for one test, removed when the test ends.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vrk::test {

class TempDir {
public:
    TempDir() : TempDir(default_root()) {}
    // A folder below `root` instead of the test run's own folder.
    explicit TempDir(const std::filesystem::path& root) {
        static std::atomic<int> counter{0};
        path_ = root / ("vrk-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // The test run's own folder (VRK_TEST_TMP), else the system's temporary folder.
    static std::filesystem::path default_root() {
        const char* base = std::getenv("VRK_TEST_TMP");
        return base && *base ? base : std::filesystem::temp_directory_path();
    }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file's content; throws when it cannot be written, so a test never runs on a half-made setup.
inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace vrk::test
