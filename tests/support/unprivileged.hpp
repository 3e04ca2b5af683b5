// vrk-api as an unprivileged account (uid and gid 65534), for the tests where
// the kernel's own access checks must answer. That account cannot reach a
// clone that lives under a private folder (a 0700 home, a `mktemp -d` folder),
// so it runs copies of vrk-api and the simulator from a folder below the
// system's temporary folder, in a user folder there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vrk::test {

inline constexpr uid_t kUnprivilegedUid = 65534;

// Why vrk-api cannot be run unprivileged here (not root, or the temporary
// folder is closed to that account); nothing when it can.
std::optional<std::string> why_not_unprivileged();

// Whether the unprivileged account can enter `folder`, asked in a child that
// becomes it (as root).
bool reachable_for_unprivileged(const std::filesystem::path& folder);

// Below the system's temporary folder, open to the unprivileged account;
// made once per test program and removed when it ends.
const std::filesystem::path& unprivileged_root();
// A program that gives its working folder (the user folder) to the account
// and runs the copy of vrk-api as it.
std::filesystem::path unprivileged_api_program();
// The copy of the simulator, alone in its folder (vrk-api's `-r`).
std::filesystem::path unprivileged_simulator_folder();
// A copy of `program` that every account can run, alone in its folder.
std::filesystem::path unprivileged_copy(const std::filesystem::path& program);

}  // namespace vrk::test
