// The folders of --pkcs11.trusted-folder, as start-up sets them.
#include "reader/library_file_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace vrk::reader_lib {

namespace {

std::mutex& trusted_mutex() {
    static std::mutex mutex;
    return mutex;
}

struct TrustedFolders {
    std::vector<std::filesystem::path> named;
    std::vector<std::filesystem::path> trusted;
};

TrustedFolders& trusted_store() {
    static TrustedFolders folders;
    return folders;
}

}  // namespace

void set_trusted_folders(std::vector<std::filesystem::path> named, std::vector<std::filesystem::path> trusted) {
    std::lock_guard lock(trusted_mutex());
    trusted_store() = {std::move(named), std::move(trusted)};
}

void set_trusted_folders(std::vector<std::filesystem::path> folders) {
    auto trusted = folders;
    set_trusted_folders(std::move(folders), std::move(trusted));
}

std::vector<std::filesystem::path> trusted_folders() {
    std::lock_guard lock(trusted_mutex());
    return trusted_store().named;
}

std::vector<std::filesystem::path> folders_trusted_for_loading() {
    std::lock_guard lock(trusted_mutex());
    return trusted_store().trusted;
}

bool open_to_other_accounts(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(folder, ec);
    if (ec) return true;
    for (std::filesystem::path at = real;; at = at.parent_path()) {
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return true;
        if (status.st_uid != 0 && status.st_uid != ::geteuid()) return true;
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
        if (!at.has_relative_path()) return false;  // the root folder
    }
}

}  // namespace vrk::reader_lib
