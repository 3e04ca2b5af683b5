// The CONNECT proxy stand-in (tests/doubles/proxy) started for one test, and
// the zenity stand-in (tests/doubles/zenity) put first on PATH.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/built_paths.hpp"
#include "support/json_lines.hpp"
#include "support/python_standin.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

class ProxyStandIn {
public:
    std::string address() const { return standin_.address(); }
    void open() const { write_text(dir_ / "config.json", R"({"mode":"open"})"); }
    void closing() const { write_text(dir_ / "config.json", R"({"mode":"close"})"); }
    void basic(const std::string& user, const std::string& password) const {
        write_text(dir_ / "config.json",
                   nlohmann::json{{"mode", "basic"}, {"username", user}, {"password", password}}.dump());
    }
    // One entry per CONNECT: {"target", "credentials": "none"|"match"|"mismatch"}.
    std::vector<nlohmann::json> connects() const { return standin_.journal(); }
    void forget() const { standin_.forget_journal(); }

private:
    PythonStandIn standin_{VRK_PROXY_STANDIN, "proxy"};
    const TempDir& dir_ = standin_.folder();
};

// Sets an environment variable (or unsets it) and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The zenity stand-in first on PATH, a display named, its journal and its
// scripted answers in a folder of its own.
class ZenityStandIn {
public:
    // One answer per box, in order; "<cancel>" cancels.
    void answers(const std::vector<std::string>& lines) const {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        write_text(dir_.path() / "answers", text);
    }
    // The argument lists of the boxes shown.
    std::vector<nlohmann::json> boxes() const { return read_json_lines(dir_.path() / "journal"); }
    void forget() const { std::filesystem::remove(dir_.path() / "journal"); }

private:
    TempDir dir_;
    ScopedEnv path_{"PATH", std::string(VRK_ZENITY_STANDIN_DIR) + ":" + std::getenv("PATH")};
    ScopedEnv display_{"DISPLAY", ":99"};
    ScopedEnv journal_{"VRK_ZENITY_JOURNAL", (dir_.path() / "journal").string()};
    ScopedEnv answers_{"VRK_ZENITY_ANSWERS", (dir_.path() / "answers").string()};
};

}  // namespace vrk::test
