// A folder below folders root alone can change, for test layouts the
// PKCS#11 library rule must pass.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "reader/library_file_check.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

// A folder for layouts that must lie below folders root alone can change (a
// library's own folder, its run path): the test run's temporary folder when it
// does, else, as root, a folder of this program's in /run, removed when the
// program ends (a clone below /tmp, whose sticky folder every account may
// write into, would otherwise leave those cases unrun). Empty when neither
// serves.
inline const std::filesystem::path& root_only_folder() {
    struct Folder {
        Folder() {
            namespace fs = std::filesystem;
            const fs::path run = fs::canonical(TempDir::default_root());
            if (reader_lib::folder_may_hold_libraries(run, {})) {
                path = run;
                return;
            }
            if (::geteuid() != 0) return;
            fs::path own = fs::path("/run") / ("vrk-test-" + std::to_string(::getpid()));
            std::error_code failed;
            fs::create_directory(own, failed);
            if (failed || !reader_lib::folder_may_hold_libraries(own, {})) return;
            path = own;
            made = true;
        }
        ~Folder() {
            std::error_code ignored;
            if (made) std::filesystem::remove_all(path, ignored);
        }
        std::filesystem::path path;
        bool made = false;
    };
    static const Folder folder;
    return folder.path;
}

}  // namespace vrk::test
