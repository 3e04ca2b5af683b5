/*
 * Sets up programs that uid 65534 can run, below one shared temporary folder that is made on first
 * use and removed at program end. Programs are copied there once, and a wrapper script gives up
 * root before it becomes the API copy. Callers ask why_not_unprivileged() first, since changing
 * user needs root and a temporary folder that account can enter.
 */
#include "support/unprivileged.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/api_process.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

namespace fs = std::filesystem;

namespace {

constexpr auto kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec;

// Removes the folder when the test program ends.
struct Root {
    fs::path path;
    Root() {
        std::string pattern = (fs::temp_directory_path() / "vrk-unprivileged-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
        path = pattern;
        // mkdtemp makes the folder with mode 0700, which would keep the other account out.
        fs::permissions(path, kOpen);
    }
    ~Root() {
        // The error_code overload does not throw on a failed removal, which would end the program
        // from a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

fs::path copy_program(const fs::path& program, const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, kOpen);
    const fs::path copy = folder / program.filename();
    // A copy from an earlier call is kept, as it may be running and could then not be written.
    if (!fs::exists(copy)) fs::copy_file(program, copy);
    fs::permissions(copy, kOpen);
    return copy;
}

}  // namespace

bool reachable_for_unprivileged(const fs::path& folder) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The group changes first: after setuid the child is no longer root and setgid would fail.
        // Any non-zero exit, here or below, reads as not reachable.
        if (::setgid(kUnprivilegedUid) != 0 || ::setuid(kUnprivilegedUid) != 0) ::_exit(3);
        ::_exit(::access(folder.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const fs::path& unprivileged_root() {
    static const Root root;
    return root.path;
}

std::optional<std::string> why_not_unprivileged() {
    if (::geteuid() != 0) return "needs root to change user";
    if (!reachable_for_unprivileged(unprivileged_root()))
        return "uid 65534 cannot enter the temporary folder " + unprivileged_root().string();
    return std::nullopt;
}

fs::path unprivileged_api_program() {
    const fs::path api = copy_program(api_program(), unprivileged_root() / "api");
    const fs::path wrapper = unprivileged_root() / "api" / "vrk-api-as-unprivileged";
    if (!fs::exists(wrapper)) {
        const std::string id = std::to_string(kUnprivilegedUid);
        // The chown of the working folder has to come while the script is still root. Both exec
        // steps keep the process id, so a signal sent to the started pid reaches vrk-api itself.
        write_text(wrapper, "#!/bin/sh\nchown -R " + id + ":" + id + " . || exit 1\n" +
                                "exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- \"" +
                                api.string() + "\" \"$@\"\n");
        fs::permissions(wrapper, kOpen);
    }
    return wrapper;
}

fs::path unprivileged_copy(const fs::path& program) {
    // A program named "tool" ends up as "tool-copy/tool" below the root.
    return copy_program(program, unprivileged_root() / program.filename().concat("-copy"));
}

fs::path unprivileged_simulator_folder() {
    return copy_program(simulator_program(), unprivileged_root() / "sim").parent_path();
}

}  // namespace vrk::test
