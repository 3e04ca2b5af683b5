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
#include "support/built_paths.hpp"
#include "support/root_only_folder.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

class FakeModule {
public:
    explicit FakeModule(const nlohmann::json& script) {
        write_text(dir_ / "script.json", script.dump());
        ::setenv("VRK_FAKE_PKCS11_SCRIPT", (dir_ / "script.json").c_str(), 1);
        ::setenv("VRK_FAKE_PKCS11_LOG", (dir_ / "calls.log").c_str(), 1);
    }
    static std::string path() { return (folder_path() / "libvrk-fake-pkcs11.so").string(); }
    static std::string no_function_list_path() { return (folder_path() / "libvrk-no-function-list.so").string(); }
    // The folder of both, which a vrk-api that is to load them gets with
    // --pkcs11.trusted-folder (and this test program trusts it from the
    // start). A trusted folder another account could change is trusted for
    // nothing, so when the build tree lies below one (a clone below /tmp),
    // the modules are copied once into a folder below folders root alone may
    // change.
    static std::string folder() { return folder_path().string(); }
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
    static const std::filesystem::path& folder_path() {
        static const std::filesystem::path folder = [] {
            namespace fs = std::filesystem;
            const fs::path built = fs::path(VRK_FAKE_PKCS11).parent_path();
            if (!reader_lib::open_to_other_accounts(built) || root_only_folder().empty()) return built;
            const fs::path copies = root_only_folder() / "fake-pkcs11";
            fs::create_directories(copies);
            fs::permissions(copies, fs::perms(0755));
            for (const fs::path& file : {fs::path(VRK_FAKE_PKCS11), fs::path(VRK_NO_FUNCTION_LIST)})
                fs::copy_file(file, copies / file.filename(), fs::copy_options::overwrite_existing);
            return copies;
        }();
        return folder;
    }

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
