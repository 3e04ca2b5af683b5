/*
 * Fetches the account name and the machine identifier through two atomic function pointers that
 * start at the system readers. Nothing is cached, so each request runs its reader again.
 */
#include "platform/host_identity.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/unicode.hpp"

namespace vrk::platform {

namespace {

std::optional<std::string> read_user_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both must be tested.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return std::nullopt;
    }
    // pw_name points into buffer, which dies on return, so the text has to leave as a string of
    // its own.
    return unicode::to_valid_utf8(found->pw_name);
}

std::optional<std::string> read_machine_guid() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path, std::ios::binary);
        // Only a file that cannot be opened leads on to the second path; one that opens is the
        // answer, even when empty.
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return std::nullopt;
}

std::atomic<decltype(HostIdentityReaders::user_name)> g_user_name{&read_user_name};
std::atomic<decltype(HostIdentityReaders::machine_guid)> g_machine_guid{&read_machine_guid};

}  // namespace

std::optional<std::string> current_user_name() { return g_user_name.load()(); }

std::optional<std::string> machine_guid() { return g_machine_guid.load()(); }

// Neither pointer may be null, since the getters call them unchecked. Each exchange is atomic but
// the pair is not.
HostIdentityReaders set_host_identity_readers(HostIdentityReaders readers) {
    return {g_user_name.exchange(readers.user_name), g_machine_guid.exchange(readers.machine_guid)};
}

}  // namespace vrk::platform
