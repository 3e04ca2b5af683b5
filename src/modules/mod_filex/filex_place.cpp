#include "modules/mod_filex/filex_place.hpp"

#include <fcntl.h>

#include <system_error>
#include <vector>

#include "reader/library_file_check.hpp"

namespace vrk::modules::mod_filex {

namespace fs = std::filesystem;
using core::page_path::Closed;

Closed closed_trees(const fs::path& user_folder) {
    const std::vector<fs::path> trusted = reader_lib::trusted_folders();
    return Closed(user_folder, trusted);
}

bool may_write_into(int folder) {
    const auto place = core::page_path::place_of(folder);
    if (!place) return false;
    return !reader_lib::folder_may_hold_libraries(*place, reader_lib::trusted_folders());
}

bool making_refused(int base, std::span<const std::string> components, const Closed& closed) {
    core::page_path::Fd deepest(::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < components.size(); ++i) {
        auto next = core::page_path::open_beneath(base, components.first(i + 1), O_PATH | O_DIRECTORY, closed);
        if (!next) {
            // Missing: made in the deepest that exists. Any other fault is the making's to answer.
            if (next.error != std::errc::no_such_file_or_directory) return false;
            return !deepest || !may_write_into(deepest.get());
        }
        deepest = std::move(next.fd);
    }
    return false;
}

}  // namespace vrk::modules::mod_filex
