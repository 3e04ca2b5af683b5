// A test folder as a user's own folder is: owned by an account other than
// root. The PKCS#11 library rule never passes a folder below it, so file
// exchange writes there even when vrk-api runs as root (it never writes where
// a library may be loaded from: a folder root alone may change all the way up).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace vrk::test {

inline constexpr uid_t kUsersFolderOwner = 65534;

// Hands `folder` to uid and gid 65534 when the tests run as root; else it is
// the running user's already.
inline void hand_to_user(const std::filesystem::path& folder) {
    if (::geteuid() != 0) return;
    if (::chown(folder.c_str(), kUsersFolderOwner, kUsersFolderOwner) != 0)
        throw std::runtime_error("cannot hand " + folder.string() + " to uid 65534");
}

}  // namespace vrk::test
