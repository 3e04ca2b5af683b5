// The scripted PKCS#11 module (tests/doubles/pkcs11) for one test: writes
// its script, points the module at it and at a fresh call log.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reader/library_file_check.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

class FakeModule {
public:
    explicit FakeModule(const nlohmann::json& script) {
        write_text(dir_ / "script.json", script.dump());
        ::setenv("VRK_FAKE_PKCS11_SCRIPT", (dir_ / "script.json").c_str(), 1);
        ::setenv("VRK_FAKE_PKCS11_LOG", (dir_ / "calls.log").c_str(), 1);
    }
    static std::string path() { return VRK_FAKE_PKCS11; }
    static std::string no_function_list_path() { return VRK_NO_FUNCTION_LIST; }
    // The folder of both: in the build tree, which may lie below a folder
    // others can write (/tmp), so a vrk-api that is to load them gets it with
    // --pkcs11.trusted-folder (and this test program trusts it from the start).
    static std::string folder() { return std::filesystem::path(VRK_FAKE_PKCS11).parent_path().string(); }
    const TempDir& dir() const { return dir_; }

    // The calls so far, one per line.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(dir_ / "calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The calls whose line starts with `prefix`.
    std::vector<std::string> calls_of(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& line : calls())
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

private:
    TempDir dir_;
};

// A test program loads the fake module as vrk-api started with
// --pkcs11.trusted-folder on its folder does.
inline const bool kFakeModuleFolderTrusted = [] {
    reader_lib::set_trusted_folders({FakeModule::folder()});
    return true;
}();

// One slot with a token and the usual flags.
inline nlohmann::json fake_slot(unsigned long id, const std::string& description) {
    return {{"id", id}, {"description", description}, {"token", true}};
}

}  // namespace vrk::test
