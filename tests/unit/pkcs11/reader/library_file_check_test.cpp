#include "reader/library_file_check.hpp"

#include <elf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pkcs11/fake_module.hpp"
#include "pkcs11/softhsm.hpp"
#include "support/root_only_folder.hpp"
#include "support/shared_object.hpp"
#include "support/temp_dir.hpp"

namespace vrk::reader_lib {
namespace {

namespace fs = std::filesystem;
using test::FakeModule;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A copy of `from` at `to` with `edit` applied to its bytes, mode 0755.
fs::path copy_with(const fs::path& from, const fs::path& to, void (*edit)(std::string&) = nullptr) {
    std::string bytes = read_bytes(from);
    if (edit) edit(bytes);
    std::ofstream(to, std::ios::binary) << bytes;
    fs::permissions(to, fs::perms(0755));
    return to;
}

// The checks of the file itself, in trusted folders (the temporary folder
// and the fake module's) so that each file reaches them.
TEST(LibraryFileCheck, OnlyAnExportingSharedObjectOfThisMachineThatOnlyTheOwnerCanChangePasses) {
    test::TempDir dir;
    const fs::path d = dir.path();
    const fs::path fake = FakeModule::path();

    const fs::path group_writable = copy_with(fake, d / "group.so");
    fs::permissions(group_writable, fs::perms(0775));
    const fs::path other_writable = copy_with(fake, d / "other.so");
    fs::permissions(other_writable, fs::perms(0757));
    fs::create_directory(d / "open");
    fs::permissions(d / "open", fs::perms(0777));
    const fs::path in_open_folder = copy_with(fake, d / "open" / "lib.so");
    fs::create_symlink(fake, d / "link.so");
    fs::create_symlink(in_open_folder, d / "link-to-open.so");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);

    // The entry point's name changed in every table: the file is an ELF
    // shared object still, but exports no C_GetFunctionList.
    const fs::path renamed = copy_with(fake, d / "renamed.so", [](std::string& b) {
        for (auto at = b.find("C_GetFunctionList"); at != std::string::npos; at = b.find("C_GetFunctionList", at))
            b[at + 16] = 'X';
    });
    const fs::path other_machine =
        copy_with(fake, d / "machine.so", [](std::string& b) { b[offsetof(Elf64_Ehdr, e_machine)] ^= 0x40; });
    const fs::path other_class = copy_with(fake, d / "class.so", [](std::string& b) { b[EI_CLASS] = ELFCLASS32; });
    const fs::path executable_type =
        copy_with(fake, d / "exec.so", [](std::string& b) { b[offsetof(Elf64_Ehdr, e_type)] = ET_EXEC; });
    const fs::path truncated = copy_with(fake, d / "truncated.so", [](std::string& b) { b.resize(4096); });
    const fs::path header_only =
        copy_with(fake, d / "header.so", [](std::string& b) { b.resize(sizeof(Elf64_Ehdr) - 1); });
    const fs::path wild_sections = copy_with(fake, d / "wild.so", [](std::string& b) {
        Elf64_Ehdr header;
        std::memcpy(&header, b.data(), sizeof header);
        header.e_shoff = ~Elf64_Off{0} - 8;
        std::memcpy(b.data(), &header, sizeof header);
    });

    using F = LibraryFileFault;
    const struct {
        std::string path;
        LibraryFileFault fault;
    } cases[] = {
        {fake.string(), F::none},
        {test::kSoftHsmLibrary, F::none},
        {(d / "link.so").string(), F::none},
        {FakeModule::no_function_list_path(), F::no_function_list},
        {"/lib/x86_64-linux-gnu/libc.so.6", F::no_function_list},
        {"/usr/bin/ls", F::no_function_list},
        {renamed.string(), F::no_function_list},
        {"/etc/hostname", F::not_a_shared_object},
        {other_machine.string(), F::not_a_shared_object},
        {other_class.string(), F::not_a_shared_object},
        {executable_type.string(), F::not_a_shared_object},
        {truncated.string(), F::not_a_shared_object},
        {header_only.string(), F::not_a_shared_object},
        {wild_sections.string(), F::not_a_shared_object},
        {group_writable.string(), F::writable_by_others},
        {other_writable.string(), F::writable_by_others},
        {in_open_folder.string(), F::open_folder},
        {(d / "link-to-open.so").string(), F::open_folder},
        {d.string(), F::not_a_regular_file},
        {"/dev/null", F::not_a_regular_file},
        {(d / "fifo").string(), F::not_a_regular_file},
        {(d / "missing.so").string(), F::unreadable},
        {"", F::unreadable},
        {fake.string() + std::string(1, '\0') + "junk", F::control_character},
        {fake.string() + "\n", F::control_character},
        {fake.string() + "\x7f", F::control_character},
    };
    const std::vector<fs::path> trusted = {d, d / "open", FakeModule::folder()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fault_text(check_library_file(c.path, trusted_as_now(trusted)).fault), fault_text(c.fault));
    }
}

TEST(LibraryFileCheck, AFileOfAnotherUserIsRefused) {
    test::TempDir dir;
    const fs::path copy = copy_with(FakeModule::path(), dir.path() / "lib.so");
    const uid_t other = ::geteuid() == 0 ? 65534 : 0;
    if (::chown(copy.c_str(), other, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give a file away here";
    EXPECT_EQ(check_library_file(copy.string(), trusted_as_now({dir.path()})).fault, LibraryFileFault::foreign_owner);
}

// Outside the trusted folders only root may be able to change the library or
// any folder on the way to it; a trusted folder's own files need only be the
// user's or root's. Links are judged by what they lead to.
TEST(LibraryFileCheck, OwnershipOfTheFileAndEveryFolderAboveIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "the layouts give folders to another user: needs root";
    test::TempDir dir;
    const fs::path t = dir.path();
    constexpr uid_t kNobody = 65534;
    const auto folder = [](const fs::path& path, unsigned mode, uid_t owner = 0) {
        fs::create_directory(path);
        fs::permissions(path, fs::perms(mode));
        if (::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown " << path;
        return path;
    };
    const auto library = [](const fs::path& path, unsigned mode = 0755, uid_t owner = 0) {
        copy_with(FakeModule::path(), path);
        fs::permissions(path, fs::perms(mode));
        if (::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown " << path;
        return path.string();
    };
    const fs::path softhsm_folder = fs::path(test::kSoftHsmLibrary).parent_path();
    fs::create_symlink(test::kSoftHsmLibrary, t / "softhsm-link.so");
    fs::create_symlink(softhsm_folder, t / "softhsm-folder");
    // A user's folder (standing in for a home), with a subfolder.
    const fs::path home = folder(t / "home", 0755, kNobody);
    const std::string in_home = library(home / "libtoken.so");
    const std::string users_own = library(home / "own.so", 0755, kNobody);
    folder(home / "sub", 0755, kNobody);
    const std::string in_home_sub = library(home / "sub" / "libtoken.so");
    fs::create_symlink(home, t / "home-link");
    // Root's folders below a sticky world-writable one, as below /tmp.
    const fs::path sticky = folder(t / "sticky", 01777);
    const std::string under_sticky = library(folder(sticky / "root", 0755) / "lib.so");
    const std::string in_sticky = library(sticky / "lib.so");
    fs::create_symlink(under_sticky, home / "link-out.so");
    // A group-writable folder in the chain.
    const std::string under_group = library(folder(folder(t / "group", 0775) / "inner", 0755) / "lib.so");
    const fs::path plain = folder(t / "plain", 0755);
    const std::string not_roots = library(plain / "user.so", 0755, kNobody);
    const std::string group_writable = library(plain / "group.so", 0775);

    using F = LibraryFileFault;
    const std::vector<fs::path> none;
    const struct {
        std::string path;
        std::vector<fs::path> trusted;
        LibraryFileFault fault;
    } cases[] = {
        {test::kSoftHsmLibrary, none, F::none},
        {(t / "softhsm-link.so").string(), none, F::none},
        {(t / "softhsm-folder" / "libsofthsm2.so").string(), none, F::none},
        {in_home, none, F::folder_not_owned_by_root},
        {in_home, {home}, F::none},
        {in_home, {t / "home-link"}, F::none},
        {(t / "home-link" / "libtoken.so").string(), {home}, F::none},
        {users_own, {home}, F::foreign_owner},
        {in_home_sub, {home}, F::folder_not_owned_by_root},
        {(home / "link-out.so").string(), {home}, F::folder_writable_by_others},
        {under_sticky, none, F::folder_writable_by_others},
        {in_sticky, none, F::folder_writable_by_others},
        {under_sticky, {sticky}, F::folder_writable_by_others},
        {under_group, none, F::folder_writable_by_others},
        {not_roots, none, F::not_owned_by_root},
        {group_writable, none, F::writable_by_others},
        {group_writable, {plain}, F::writable_by_others},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.trusted.empty() ? "" : " trusting " + c.trusted.front().string()));
        const auto checked = check_library_file(c.path, trusted_as_now(c.trusted));
        EXPECT_EQ(fault_text(checked.fault), fault_text(c.fault));
        if (c.fault == F::none) {
            EXPECT_EQ(checked.real_path, fs::canonical(c.path).string());
        }
    }
}

// A trusted folder is the folder that was trusted when it was recorded:
// later, the folder its path reaches must be that same object, reached
// through the same folders. Each case changes the layout after the record,
// as a program of the user could (a page through file exchange, say): the
// library is then judged by the root rule, which it fails, and the folder is
// named as moved; the same layout recorded afresh passes, so the record alone
// makes the difference.
TEST(LibraryFileCheck, ATrustedFolderIsTheFolderThatWasTrusted) {
    test::TempDir dir;
    const fs::path t = fs::canonical(dir.path());
    // Not root's, so that outside the trusted rule the library is refused
    // even where the temporary folder is root's alone.
    const auto made = [](const fs::path& folder) {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0755));
        if (::geteuid() == 0 && ::chown(folder.c_str(), 65534, static_cast<gid_t>(-1)) != 0)
            ADD_FAILURE() << "chown " << folder;
        return folder;
    };
    const struct {
        const char* name;
        void (*change)(const fs::path& a, decltype(made)& made);
        const char* checked;  // the library's path, below the case's folder
        bool trusted;
    } cases[] = {
        {"untouched", [](const fs::path&, decltype(made)&) {}, "a/pk/lib.so", true},
        {"a parent renamed and the path made again",
         [](const fs::path& a, decltype(made)& made) {
             fs::rename(a, a.parent_path() / "b");
             copy_with(FakeModule::path(), made(made(a) / "pk") / "lib.so");
         },
         "a/pk/lib.so", false},
        {"the folder where the parent's rename took it",
         [](const fs::path& a, decltype(made)& made) {
             fs::rename(a, a.parent_path() / "b");
             made(made(a) / "pk");
         },
         "b/pk/lib.so", false},
        {"replaced by a link to itself",
         [](const fs::path& a, decltype(made)&) {
             fs::rename(a / "pk", a / "moved");
             fs::create_directory_symlink("moved", a / "pk");
         },
         "a/pk/lib.so", false},
        {"replaced by another folder",
         [](const fs::path& a, decltype(made)& made) {
             fs::rename(a / "pk", a / "pk-old");
             copy_with(FakeModule::path(), made(a / "pk") / "lib.so");
         },
         "a/pk/lib.so", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = made(t / std::to_string(n++));
        const fs::path pk = made(made(at / "a") / "pk");
        copy_with(FakeModule::path(), pk / "lib.so");
        const auto recorded = record_trusted_folder(pk);
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->path, pk);
        c.change(at / "a", made);

        const std::string library = (at / c.checked).string();
        const auto checked = check_library_file(library, {*recorded});
        if (c.trusted) {
            EXPECT_EQ(fault_text(checked.fault), fault_text(LibraryFileFault::none));
            EXPECT_TRUE(checked.moved_trusted.empty());
        } else {
            EXPECT_NE(fault_text(checked.fault), fault_text(LibraryFileFault::none));
            EXPECT_EQ(checked.moved_trusted, std::vector<fs::path>{pk});
            const fs::path folder = fs::path(library).parent_path();
            EXPECT_EQ(fault_text(check_library_file(library, trusted_as_now({folder})).fault),
                      fault_text(LibraryFileFault::none));
        }
    }
    // A folder that does not exist is recorded as nothing.
    EXPECT_FALSE(record_trusted_folder(t / "missing"));
    EXPECT_TRUE(trusted_as_now({t / "missing"}).empty());
}

// The folder part of the rule on its own, as the places that must never be
// written by a page ask it.
TEST(LibraryFileCheck, AFolderMayHoldLibrariesWhenRootAloneCanChangeItOrItIsTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "the layouts give folders to another user: needs root";
    test::TempDir dir;
    const fs::path t = dir.path();
    const fs::path users = t / "users";
    fs::create_directory(users);
    if (::chown(users.c_str(), 65534, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown " << users;
    const fs::path softhsm_folder = fs::path(test::kSoftHsmLibrary).parent_path();
    fs::create_symlink(softhsm_folder, t / "softhsm-folder");
    fs::create_symlink(users, t / "users-link");
    const fs::path open = t / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0777));
    fs::create_directory(open / "inner");
    const struct {
        fs::path folder;
        std::vector<fs::path> trusted;
        bool passes;
    } cases[] = {
        {softhsm_folder, {}, true},
        {t / "softhsm-folder", {}, true},  // judged by what the link leads to
        {users, {}, false},
        {open, {}, false},
        {open / "inner", {}, false},  // below a folder anybody may change
        {users, {users}, true},
        {users, {t / "users-link"}, true},
        {users / "sub", {users}, false},  // a trusted folder trusts its own files only
        {t / "missing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        EXPECT_EQ(folder_may_hold_libraries(c.folder, c.trusted), c.passes);
    }
}

// A run path element names the folder it stands for once $ORIGIN is the
// library's folder; anything else the loader would expand, and any folder it
// would take from where vrk-api stands, is refused.
TEST(LibraryFileCheck, RunPathElementsExpandOnlyOrigin) {
    using F = LibraryFileFault;
    const fs::path origin = "/usr/lib/vendor";
    const struct {
        std::string element;
        LibraryFileFault fault;
        std::string folder;
    } cases[] = {
        {"/opt/lib", F::none, "/opt/lib"},
        {"$ORIGIN", F::none, "/usr/lib/vendor"},
        {"$ORIGIN/../lib", F::none, "/usr/lib/vendor/../lib"},
        {"${ORIGIN}/x", F::none, "/usr/lib/vendor/x"},
        {"$ORIGIN-2/x", F::none, "/usr/lib/vendor-2/x"},
        {"/a/$ORIGIN", F::none, "/a//usr/lib/vendor"},
        {"$ORIGINX", F::run_path_variable, ""},
        {"$ORIGIN_1", F::run_path_variable, ""},
        {"$LIB", F::run_path_variable, ""},
        {"/opt/${LIB}", F::run_path_variable, ""},
        {"/opt/$PLATFORM/x", F::run_path_variable, ""},
        {"${PLATFORM}", F::run_path_variable, ""},
        {"${ORIGIN", F::run_path_variable, ""},
        {"/opt/$", F::run_path_variable, ""},
        {"/opt/$HOME", F::run_path_variable, ""},
        {"", F::run_path_relative, ""},
        {"lib", F::run_path_relative, ""},
        {"./lib", F::run_path_relative, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const auto expanded = expand_run_path_element(c.element, origin);
        EXPECT_EQ(fault_text(expanded.fault), fault_text(c.fault));
        EXPECT_EQ(expanded.folder, c.folder);
    }
}

// Libraries built here, root's in a folder of root's, each with the run path
// or the needed names of a case: every folder the loader would search for a
// dependency, and every dependency it would open by path, passes the same
// rule as the library's own folder, or the library is refused.
TEST(LibraryFileCheck, ARunPathOrANeededPathOthersCanChangeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "the layouts give folders to another user: needs root";
    if (test::root_only_folder().empty()) GTEST_SKIP() << "no folder here lies below folders root alone may change";
    test::TempDir dir(test::root_only_folder());
    const fs::path t = fs::canonical(dir.path());
    if (!folder_may_hold_libraries(t, {})) GTEST_SKIP() << t << " lies below a folder others than root may change";
    constexpr uid_t kNobody = 65534;
    const auto folder = [](const fs::path& path, unsigned mode, uid_t owner = 0) {
        fs::create_directory(path);
        fs::permissions(path, fs::perms(mode));
        if (::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown " << path;
        return path.string();
    };
    const std::string root = folder(t / "root", 0755);
    const std::string deps = folder(t / "root" / "deps", 0755);
    const std::string user = folder(t / "user", 0755, kNobody);
    const std::string trusted = folder(t / "trusted", 0755, kNobody);
    const std::string sticky = folder(t / "sticky", 01777);
    fs::create_symlink(user, t / "root" / "to-user");
    fs::create_symlink(t / "user" / "not-yet", t / "root" / "dangling");
    const std::string entry = "extern \"C\" unsigned long C_GetFunctionList(void**) { return 5; }\n";
    const std::string dependency = "extern \"C\" int vrk_dependency() { return 1; }\n";
    test::build_shared_object(t / "root" / "dep.so", dependency, {"-nostdlib"});
    test::build_shared_object(t / "user" / "dep.so", dependency, {"-nostdlib"});

    using F = LibraryFileFault;
    constexpr Elf64_Sxword kNoTag = DT_NULL;
    const struct {
        std::string run_path;         // passed with -rpath
        bool new_tags;                // DT_RUNPATH (else DT_RPATH)
        std::string second = {};      // a second entry of tag `second_tag`
        Elf64_Sxword second_tag = kNoTag;
        std::string needed = {};      // the name of a needed library
        LibraryFileFault fault = F::none;
    } cases[] = {
        {deps, true},
        {deps, false},
        {user, true, {}, kNoTag, {}, F::run_path_folder},
        {user, false, {}, kNoTag, {}, F::run_path_folder},
        {deps + ":" + user, true, {}, kNoTag, {}, F::run_path_folder},
        {sticky, true, {}, kNoTag, {}, F::run_path_folder},
        // Both kinds, and two run paths of one kind: each is judged.
        {deps, false, deps, DT_RUNPATH},
        {deps, false, user, DT_RUNPATH, {}, F::run_path_folder},
        {user, false, deps, DT_RUNPATH, {}, F::run_path_folder},
        {deps, true, user, DT_RUNPATH, {}, F::run_path_folder},
        // Folders that do not exist yet: only root may create them under root's.
        {root + "/missing/sub", true},
        {user + "/missing", true, {}, kNoTag, {}, F::run_path_folder},
        {sticky + "/missing", true, {}, kNoTag, {}, F::run_path_folder},
        {trusted + "/missing", true, {}, kNoTag, {}, F::run_path_folder},
        // Judged where they lead: $ORIGIN is the library's own folder, links
        // and ".." resolved as the kernel resolves them.
        {"$ORIGIN/deps", true},
        {"${ORIGIN}/deps:$ORIGIN", true},
        {"$ORIGIN/../user", true, {}, kNoTag, {}, F::run_path_folder},
        {root + "/to-user", true, {}, kNoTag, {}, F::run_path_folder},
        {root + "/dangling", true, {}, kNoTag, {}, F::run_path_folder},
        {deps + "/../../user", true, {}, kNoTag, {}, F::run_path_folder},
        {root + "/missing/../../user", true, {}, kNoTag, {}, F::run_path_folder},
        {root + "/to-user/../root/deps", true},
        {trusted, true},
        // What the loader would expand otherwise, or take from the working folder.
        {"$LIB", true, {}, kNoTag, {}, F::run_path_variable},
        {root + "/${PLATFORM}", false, {}, kNoTag, {}, F::run_path_variable},
        {deps + "::" + deps, true, {}, kNoTag, {}, F::run_path_relative},
        {"deps", true, {}, kNoTag, {}, F::run_path_relative},
        // Needed by path: the file rule, a slash being what makes a path.
        {deps, true, {}, kNoTag, root + "/dep.so"},
        {deps, true, {}, kNoTag, "$ORIGIN/dep.so"},
        {deps, true, {}, kNoTag, "libplain-dependency.so"},
        {deps, true, {}, kNoTag, user + "/dep.so", F::needed_file},
        {deps, true, {}, kNoTag, "$ORIGIN/../user/dep.so", F::needed_file},
        {deps, true, {}, kNoTag, root + "/missing.so", F::needed_file},
        {deps, true, {}, kNoTag, "deps/dep.so", F::needed_relative},
        {deps, true, {}, kNoTag, "$LIB/dep.so", F::needed_relative},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run_path + (c.new_tags ? " (RUNPATH)" : " (RPATH)") +
                     (c.second.empty() ? "" : " + " + c.second) + (c.needed.empty() ? "" : " needing " + c.needed));
        const fs::path library = t / "root" / ("lib" + std::to_string(n) + ".so");
        std::vector<std::string> args = {"-nostdlib", c.new_tags ? "-Wl,--enable-new-dtags" : "-Wl,--disable-new-dtags",
                                         "-Wl,-rpath," + c.run_path};
        if (!c.second.empty()) args.push_back("-Wl,-soname," + c.second);
        if (!c.needed.empty()) {
            const fs::path named = t / "root" / ("named" + std::to_string(n) + ".so");
            test::build_shared_object(named, dependency, {"-nostdlib", "-Wl,-soname," + c.needed});
            args.insert(args.end(), {"-Wl,--no-as-needed", named.string()});
        }
        ++n;
        test::build_shared_object(library, entry, args);
        if (!c.second.empty()) test::retag_dynamic_entry(library, DT_SONAME, c.second_tag);
        const auto checked = check_library_file(library.string(), trusted_as_now({trusted}));
        EXPECT_EQ(fault_text(checked.fault), fault_text(c.fault));
    }

    // Reached through a link from the user's folder, $ORIGIN is still the
    // folder of the file the link leads to (the user's "deps" is not searched).
    folder(t / "user" / "deps", 0755, kNobody);
    const fs::path library = test::build_shared_object(
        t / "root" / "origin.so", entry, {"-nostdlib", "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/deps"});
    fs::create_symlink(library, t / "user" / "origin.so");
    EXPECT_EQ(fault_text(check_library_file((t / "user" / "origin.so").string(), {}).fault),
              fault_text(F::none));
}

// Overlays judged by their layers as this namespace opens them now, in a
// child with a mount namespace of its own: the answers come back as lines
// "<case> <fault text>".
std::string judged_in_namespace(const fs::path& t) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        std::string out;
        const auto overlay = [&](const std::string& lower, const std::string& point) {
            // Root's empty folder on top: the overlay's own folder shows its owner and mode.
            const std::string options = "lowerdir=" + (t / "empty").string() + ":" + lower;
            return ::mount("overlay", (t / point).c_str(), "overlay", 0, options.c_str()) == 0;
        };
        const auto writable = [&](const std::string& lower, const std::string& point) {
            const std::string options = "lowerdir=" + lower + ",upperdir=" + (t / "up").string() +
                                        ",workdir=" + (t / "work").string();
            return ::mount("overlay", (t / point).c_str(), "overlay", 0, options.c_str()) == 0;
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !overlay((t / "roots").string(), "ov-roots") || !overlay((t / "users").string(), "ov-users") ||
            !overlay((t / "open").string(), "ov-open") || !overlay((t / "ov-roots").string(), "ov-over-roots") ||
            !overlay((t / "ov-users").string(), "ov-over-users") || !overlay((t / "moved").string(), "ov-moved") ||
            !overlay((t / "users" / "inner").string(), "ov-moved-users") ||
            !writable((t / "moved-rw").string(), "ov-moved-rw")) {
            out = "unmounted";
        } else {
            // Layers renamed once the overlays stand: their paths show nothing now.
            fs::rename(t / "moved", t / "moved-away");
            fs::rename(t / "users" / "inner", t / "users" / "inner-away");
            fs::rename(t / "moved-rw", t / "moved-rw-away");
            const struct {
                const char* name;
                fs::path library;
                std::vector<fs::path> trusted;
            } cases[] = {
                {"roots", t / "ov-roots" / "lib.so", {}},
                {"users", t / "ov-users" / "lib.so", {}},
                {"open", t / "ov-open" / "lib.so", {}},
                {"over-roots", t / "ov-over-roots" / "lib.so", {}},
                {"over-users", t / "ov-over-users" / "lib.so", {}},
                {"moved", t / "ov-moved" / "lib.so", {}},
                {"moved-users", t / "ov-moved-users" / "lib.so", {}},
                {"moved-rw", t / "ov-moved-rw" / "lib.so", {}},
                {"trusted-users", t / "ov-users" / "lib.so", {t / "ov-users"}},
                {"trusted-roots", t / "ov-roots" / "lib.so", {t / "ov-roots"}},
            };
            for (const auto& c : cases) {
                const CheckedLibrary checked = check_library_file(c.library.string(), trusted_as_now(c.trusted));
                out += std::string(c.name) + " " + std::string(fault_text(checked.fault)) +
                       (checked.through_overlay ? " (overlay)" : "") + "\n";
            }
        }
        const ssize_t written = ::write(pipe_ends[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, std::size_t(n));
    ::close(pipe_ends[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return "no child";
    return answer;
}

// A library on an overlay other than the root file system's passes only when
// every layer, as opened now, is a folder of root's that nobody else may
// write (and that on an overlay of overlays too); a layer of another
// account's or one others may write refuses it, in a trusted folder as well.
// A layer whose path shows nothing now (as a system extension's, named in a
// namespace of its own) counts on a read-only overlay where the nearest
// folder of its path passes: not in another account's folder, nor below an
// upper layer.
TEST(LibraryFileCheck, AnOverlayCountsOnlyWhereEveryLayerIsRootsAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    if (test::root_only_folder().empty()) GTEST_SKIP() << "no folder here lies below folders root alone may change";
    test::TempDir dir(test::root_only_folder());
    const fs::path t = fs::canonical(dir.path());
    for (const char* name : {"roots", "users", "open", "moved", "moved-rw", "up", "work", "empty", "ov-roots",
                             "ov-users", "ov-open", "ov-over-roots", "ov-over-users", "ov-moved", "ov-moved-users",
                             "ov-moved-rw", "users/inner"}) {
        fs::create_directory(t / name);
        fs::permissions(t / name, fs::perms(0755));
    }
    fs::permissions(t / "open", fs::perms(0777));
    ASSERT_EQ(::chown((t / "users").c_str(), 65534, 65534), 0);
    for (const char* name : {"roots", "users", "open", "moved", "moved-rw", "users/inner"})
        copy_with(FakeModule::path(), t / name / "lib.so");
    const std::string answer = judged_in_namespace(t);
    if (answer == "unmounted") GTEST_SKIP() << "the kernel made no overlay here";
    const std::string refused = std::string(fault_text(LibraryFileFault::on_overlay)) + " (overlay)";
    const std::string passes(fault_text(LibraryFileFault::none));
    EXPECT_EQ(answer, "roots " + passes + "\nusers " + refused + "\nopen " + refused + "\nover-roots " + passes +
                          "\nover-users " + refused + "\nmoved " + passes + "\nmoved-users " + refused +
                          "\nmoved-rw " + refused + "\ntrusted-users " + refused +
                          "\ntrusted-roots " + passes + "\n");
}

TEST(LibraryFileCheck, ControlCharactersAreC0AndDelete) {
    for (std::string text : {std::string("a\0b", 3), std::string("\x01"), std::string("\x1f"), std::string("\x7f"),
                             std::string("tab\there")})
        EXPECT_TRUE(has_control_character(text)) << text;
    for (std::string text : {"", "/usr/lib/x.so", "C:\\Program Files\\x.dll", "/opt/caf\xc3\xa9/x.so", " ~!"})
        EXPECT_FALSE(has_control_character(text)) << text;
}

}  // namespace
}  // namespace vrk::reader_lib
