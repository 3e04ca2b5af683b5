#include "reader/library_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "reader/library_file_check.hpp"
#include "support/shared_object.hpp"
#include "support/temp_dir.hpp"

namespace vrk::reader_lib {
namespace {

namespace fs = std::filesystem;
using F = LibraryFileFault;
using S = SearchSource;

std::string shown(const std::vector<SearchFolder>& folders) {
    std::string out;
    for (const auto& f : folders) {
        const char* source = f.source == S::rpath ? "rpath" : f.source == S::library_path ? "env"
                             : f.source == S::runpath                                  ? "runpath"
                                                                                        : "system";
        out += std::string(source) + ":" + f.folder + (f.fault == F::none ? "" : "!") + " ";
    }
    return out;
}

// The loader's order for a name that the first object of the chain needs:
// DT_RPATH (its own, its loaders', the program's) only when it has no
// DT_RUNPATH, LD_LIBRARY_PATH before DT_RUNPATH, each with its own $ORIGIN.
TEST(LibrarySearch, FoldersInTheLoadersOrder) {
    LoaderSetting setting;
    setting.system_folders = {"/lib", "/usr/lib"};
    setting.program_rpaths = {"/prog"};
    setting.program_origin = "/opt/vrk";
    const ChainLink rpath_only{"/a", {"$ORIGIN/r"}, {}};
    const ChainLink runpath_only{"/b", {}, {"$ORIGIN/u"}};
    const ChainLink both{"/c", {"/c-rpath"}, {"/c-runpath"}};
    const ChainLink bare{"/d", {}, {}};
    const struct {
        std::vector<ChainLink> chain;
        std::optional<std::string> library_path;
        std::string folders;
    } cases[] = {
        {{runpath_only, rpath_only}, {}, "runpath:/b/u system:/lib system:/usr/lib "},
        {{runpath_only}, "/env", "env:/env runpath:/b/u system:/lib system:/usr/lib "},
        {{rpath_only}, "/env", "rpath:/a/r rpath:/prog env:/env system:/lib system:/usr/lib "},
        // The loaders' DT_RPATH too, except of one with a DT_RUNPATH.
        {{bare, both, rpath_only}, {}, "rpath:/a/r rpath:/prog system:/lib system:/usr/lib "},
        {{rpath_only, runpath_only, rpath_only}, {}, "rpath:/a/r rpath:/a/r rpath:/prog system:/lib system:/usr/lib "},
        {{both}, {}, "runpath:/c-runpath system:/lib system:/usr/lib "},
        // LD_LIBRARY_PATH splits at ':' and ';'; an empty or relative
        // element is the working folder, a variable is not guessed.
        {{runpath_only}, "/x;/y:", "env:/x env:/y env:! runpath:/b/u system:/lib system:/usr/lib "},
        {{runpath_only}, "lib", "env:lib! runpath:/b/u system:/lib system:/usr/lib "},
        {{runpath_only}, "$ORIGIN/lib", "env:$ORIGIN/lib! runpath:/b/u system:/lib system:/usr/lib "},
    };
    for (const auto& c : cases) {
        setting.library_path = c.library_path;
        EXPECT_EQ(shown(search_folders(c.chain, setting)), c.folders);
    }
}

TEST(LibrarySearch, TheCacheNamesEveryFileOfAName) {
    // A cache of two entries for one name and one for another, as ldconfig writes it.
    std::string cache = "glibc-ld.so.cache1.1";
    cache.resize(48, '\0');
    constexpr char kStrings[] = "libx.so.1\0/lib/libx.so.1\0/opt/libx.so.1\0liby.so\0/lib/liby.so";
    const std::string strings(kStrings, sizeof kStrings);  // each name with its NUL
    const std::uint32_t count = 3;
    std::memcpy(cache.data() + 20, &count, 4);
    const std::uint32_t base = 48 + 3 * 24;
    const std::uint32_t offsets[][2] = {{0, 10}, {0, 25}, {40, 48}};
    for (const auto& entry : offsets) {
        std::string row(24, '\0');
        const std::uint32_t key = base + entry[0], value = base + entry[1];
        std::memcpy(row.data() + 4, &key, 4);
        std::memcpy(row.data() + 8, &value, 4);
        cache += row;
    }
    cache += strings;
    EXPECT_EQ(cache_entries(cache, "libx.so.1"), (std::vector<std::string>{"/lib/libx.so.1", "/opt/libx.so.1"}));
    EXPECT_EQ(cache_entries(cache, "liby.so"), (std::vector<std::string>{"/lib/liby.so"}));
    EXPECT_EQ(cache_entries(cache, "libz.so"), std::vector<std::string>{});
    EXPECT_FALSE(cache_entries(cache.substr(0, 100), "libx.so.1"));  // entries cut off
    EXPECT_FALSE(cache_entries("not a cache at all, long enough to hold a header ...", "libx.so.1"));
    // This machine's own cache names its C library.
    if (const std::string real = test::read_text("/etc/ld.so.cache"); !real.empty()) {
        const auto libc = cache_entries(real, "libc.so.6");
        ASSERT_TRUE(libc);
        EXPECT_FALSE(libc->empty());
    }
}

// Libraries built here in a folder below folders root alone may change:
// every folder the loader would search for a library needed by name, and
// every file it could take for it, passes the rule, through the whole tree.
TEST(LibrarySearch, TheWholeTreeOfLibrariesIsJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "the layouts give folders to another user: needs root";
    if (test::root_only_folder().empty()) GTEST_SKIP() << "no folder here lies below folders root alone may change";
    test::TempDir dir(test::root_only_folder());
    const fs::path t = fs::canonical(dir.path());
    constexpr uid_t kNobody = 65534;
    const auto folder = [](const fs::path& path, unsigned mode, uid_t owner = 0) {
        fs::create_directories(path);
        fs::permissions(path, fs::perms(mode));
        if (::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown " << path;
        return path.string();
    };
    const std::string top = folder(t / "top", 0755);
    const std::string mid = folder(t / "mid", 0755);
    const std::string low = folder(t / "low", 0755);
    const std::string user = folder(t / "user", 0755, kNobody);
    const std::string open = folder(t / "open", 0777);
    const std::string entry = "extern \"C\" unsigned long C_GetFunctionList(void**) { return 5; }\n";
    const auto library = [&](const fs::path& out, const std::string& soname, std::vector<std::string> args) {
        args.insert(args.begin(), {"-nostdlib", "-Wl,--no-as-needed", "-Wl,-soname," + soname});
        return test::build_shared_object(out, entry, args).string();
    };
    // The leaf "libleaf.so": in "low" (root's), and the user's own copy.
    library(t / "low" / "libleaf.so", "libleaf.so", {});
    library(t / "user" / "libleaf.so", "libleaf.so", {});
    if (::chown((t / "user" / "libleaf.so").c_str(), kNobody, static_cast<gid_t>(-1)) != 0) ADD_FAILURE();
    // "libmid.so" needs the leaf by name, through its own run path.
    const auto middle = [&](const std::string& name, const std::string& run_path) {
        library(t / "mid" / name, name,
                {"-Wl,--enable-new-dtags", "-Wl,-rpath," + run_path, (t / "low" / "libleaf.so").string()});
    };
    middle("libmid-low.so", low);
    middle("libmid-user.so", user);
    middle("libmid-open.so", open);
    // The top library needs the middle one by name through its run path.
    int n = 0;
    const auto top_needing = [&](const std::string& middle_name, const std::string& run_path = "") {
        const fs::path out = t / "top" / ("libtop" + std::to_string(n++) + ".so");
        std::vector<std::string> args = {(t / "mid" / middle_name).string()};
        args.insert(args.begin(), {"-Wl,--enable-new-dtags", "-Wl,-rpath," + (run_path.empty() ? mid : run_path)});
        return library(out, out.filename().string(), args);
    };
    const std::string through_low = top_needing("libmid-low.so");
    const std::string through_user = top_needing("libmid-user.so");
    const std::string through_open = top_needing("libmid-open.so");

    LoaderSetting plain;
    plain.system_folders = {"/lib", "/usr/lib"};
    plain.cache_file = t / "no-cache";
    plain.capability_names = process_loader_setting().capability_names;
    LoaderSetting user_path = plain;
    user_path.library_path = user;
    LoaderSetting relative_path = plain;
    relative_path.library_path = "lib";
    LoaderSetting root_path = plain;
    root_path.library_path = low;
    LoaderSetting open_program = plain;
    open_program.program_rpaths = {open};

    const struct {
        std::string library;
        const LoaderSetting* setting;
        LibraryFileFault fault;
    } cases[] = {
        {through_low, &plain, F::none},
        {through_low, &root_path, F::none},
        // Two levels down: the middle library's own run path.
        {through_user, &plain, F::run_path_folder},
        {through_open, &plain, F::run_path_folder},
        // LD_LIBRARY_PATH is searched for every library needed by name.
        {through_low, &user_path, F::library_path_folder},
        {through_low, &relative_path, F::library_path_folder},
        // The program's own DT_RPATH is not searched past a DT_RUNPATH.
        {through_low, &open_program, F::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        EXPECT_EQ(fault_text(check_library_file(c.library, {}, *c.setting).fault), fault_text(c.fault));
    }

    // A folder the loader searches below a run path's folder, as it tries
    // "tls" before the folder itself, given to the user.
    folder(t / "low" / "tls", 0755, kNobody);
    EXPECT_EQ(fault_text(check_library_file(through_low, {}, plain).fault), fault_text(F::search_folder));
    fs::remove(t / "low" / "tls");
    // A file of that name in a folder searched, that the loader could take: the user's.
    fs::copy_file(t / "user" / "libleaf.so", t / "mid" / "libleaf.so");
    if (::chown((t / "mid" / "libleaf.so").c_str(), kNobody, static_cast<gid_t>(-1)) != 0) ADD_FAILURE();
    // libmid-low searches "low" only; the top library's "mid" is not its run path.
    EXPECT_EQ(fault_text(check_library_file(through_low, {}, plain).fault), fault_text(F::none));
    const std::string leaf_from_mid = library(t / "top" / "libleaf-mid.so", "libleaf-mid.so",
                                              {"-Wl,--enable-new-dtags", "-Wl,-rpath," + mid,
                                               (t / "low" / "libleaf.so").string()});
    EXPECT_EQ(fault_text(check_library_file(leaf_from_mid, {}, plain).fault), fault_text(F::dependency_file));
    // Without a DT_RUNPATH, the DT_RPATH of the library that loaded it counts too.
    const std::string rpath_middle = (t / "mid" / "libmid-bare.so").string();
    library(rpath_middle, "libmid-bare.so", {(t / "low" / "libleaf.so").string()});
    const std::string over_rpath =
        library(t / "top" / "libtop-rpath.so", "libtop-rpath.so",
                {"-Wl,--disable-new-dtags", "-Wl,-rpath," + mid + ":" + low, rpath_middle});
    EXPECT_EQ(fault_text(check_library_file(over_rpath, {}, plain).fault), fault_text(F::dependency_file));
    fs::remove(t / "mid" / "libleaf.so");
    EXPECT_EQ(fault_text(check_library_file(over_rpath, {}, plain).fault), fault_text(F::none));

    // A chain deeper than the check follows.
    std::string previous = (t / "low" / "libleaf.so").string();
    for (int level = 0; level < 10; ++level) {
        const std::string name = "libchain" + std::to_string(level) + ".so";
        previous = library(t / "low" / name, name, {"-Wl,--enable-new-dtags", "-Wl,-rpath," + low, previous});
    }
    EXPECT_EQ(fault_text(check_library_file(previous, {}, plain).fault), fault_text(F::too_many_libraries));
}

// The loader takes a library it pulls in by the path it opened (a folder
// searched and the name), and expands that library's $ORIGIN from there,
// links left as they stand: a dependency found through a link in "s1" to
// "s2/real" searches "s1/../w", not "s2/real/../w". With "w" the user's the
// library is refused, whether $ORIGIN comes in by DT_RUNPATH, DT_RPATH or a
// needed path; with "w" root's it passes. ("s2/w", where the resolved path
// would lead, is root's.)
TEST(LibrarySearch, OriginIsTheFolderTheLoaderOpenedALibraryBy) {
    if (::geteuid() != 0) GTEST_SKIP() << "the layouts give folders to another user: needs root";
    if (test::root_only_folder().empty()) GTEST_SKIP() << "no folder here lies below folders root alone may change";
    test::TempDir dir(test::root_only_folder());
    const fs::path t = fs::canonical(dir.path());
    if (!folder_may_hold_libraries(t, {})) GTEST_SKIP() << t << " lies below a folder others than root may change";
    constexpr uid_t kNobody = 65534;
    const auto folder = [](const fs::path& path, uid_t owner = 0) {
        fs::create_directories(path);
        fs::permissions(path, fs::perms(0755));
        if (::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown " << path;
        return path;
    };
    const std::string leaf = "extern \"C\" int vrk_leaf() { return 1; }\n";
    const std::string entry = "extern \"C\" unsigned long C_GetFunctionList(void**) { return 5; }\n";
    LoaderSetting plain;
    plain.system_folders = {"/lib", "/usr/lib"};
    plain.cache_file = t / "no-cache";
    plain.capability_names = process_loader_setting().capability_names;

    using F = LibraryFileFault;
    const struct {
        const char* way;
        std::vector<std::string> dependency_args;  // how "libdep" reaches "w"
        LibraryFileFault users_fault;
    } cases[] = {
        {"RUNPATH", {"-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/../w"}, F::run_path_folder},
        {"RPATH", {"-Wl,--disable-new-dtags", "-Wl,-rpath,$ORIGIN/../w"}, F::run_path_folder},
        {"needed path", {}, F::needed_file},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const uid_t owner : {kNobody, uid_t{0}}) {
            SCOPED_TRACE(std::string(c.way) + (owner == 0 ? ", w root's" : ", w the user's"));
            const fs::path r = folder(t / std::to_string(n++));
            folder(r / "s1");
            folder(r / "s2" / "real");
            folder(r / "top");
            folder(r / "w", owner);
            const fs::path leaf_file = r / "w" / "libleaf.so";
            test::build_shared_object(leaf_file, leaf, {"-nostdlib", "-Wl,-soname,libleaf.so"});
            if (::chown(leaf_file.c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE();
            // Root's, where "$ORIGIN/../w" would lead from the resolved path.
            test::build_shared_object(folder(r / "s2" / "w") / "libleaf.so", leaf,
                                      {"-nostdlib", "-Wl,-soname,libleaf.so"});
            std::vector<std::string> args = {"-nostdlib", "-Wl,--no-as-needed", "-Wl,-soname,libdep.so"};
            args.insert(args.end(), c.dependency_args.begin(), c.dependency_args.end());
            if (c.dependency_args.empty()) {
                // Needed by the path "$ORIGIN/../w/libleaf.so" (a library of that DT_SONAME linked in).
                const fs::path named = r / "s2" / "named.so";
                test::build_shared_object(named, leaf, {"-nostdlib", "-Wl,-soname,$ORIGIN/../w/libleaf.so"});
                args.push_back(named.string());
            } else {
                args.push_back(leaf_file.string());
            }
            const fs::path dependency = r / "s2" / "real" / "libdep.so";
            test::build_shared_object(dependency, leaf, args);
            fs::create_symlink("../s2/real/libdep.so", r / "s1" / "libdep.so");
            const fs::path top = test::build_shared_object(
                r / "top" / "libtop.so", entry,
                {"-nostdlib", "-Wl,--no-as-needed", "-Wl,--enable-new-dtags", "-Wl,-rpath," + (r / "s1").string(),
                 dependency.string()});
            EXPECT_EQ(fault_text(check_library_file(top.string(), {}, plain).fault),
                      fault_text(owner == 0 ? F::none : c.users_fault));
        }
    }

    // One file reached by two paths: the top library needs "liba.so" then
    // "libb.so"; "liba.so" needs "libc.so", which finds "libdep.so" in
    // "s2/real"; "libb.so" finds it through the link in "s1". The loader maps
    // the needed libraries level by level, so it opens "libdep.so" first by
    // the link, for "libb.so", and searches "s1/../w", the user's. Judged from
    // either path alone the tree would pass or fail by luck of order.
    const fs::path r = folder(t / "two-paths");
    folder(r / "s1");
    folder(r / "s2" / "real");
    folder(r / "s2" / "w");
    folder(r / "mid");
    folder(r / "w", kNobody);
    const fs::path users_leaf = r / "w" / "libleaf.so";
    test::build_shared_object(users_leaf, leaf, {"-nostdlib", "-Wl,-soname,libleaf.so"});
    if (::chown(users_leaf.c_str(), kNobody, static_cast<gid_t>(-1)) != 0) ADD_FAILURE();
    test::build_shared_object(r / "s2" / "w" / "libleaf.so", leaf, {"-nostdlib", "-Wl,-soname,libleaf.so"});
    const fs::path dependency = test::build_shared_object(
        r / "s2" / "real" / "libdep.so", leaf,
        {"-nostdlib", "-Wl,--no-as-needed", "-Wl,-soname,libdep.so", "-Wl,--enable-new-dtags",
         "-Wl,-rpath,$ORIGIN/../w", users_leaf.string()});
    fs::create_symlink("../s2/real/libdep.so", r / "s1" / "libdep.so");
    const auto needing = [&](const std::string& name, const fs::path& run_path, const fs::path& needed) {
        return test::build_shared_object(r / "mid" / name, leaf,
                                         {"-nostdlib", "-Wl,--no-as-needed", "-Wl,-soname," + name,
                                          "-Wl,--enable-new-dtags", "-Wl,-rpath," + run_path.string(),
                                          needed.string()});
    };
    const fs::path c_library = needing("libc-dep.so", r / "s2" / "real", dependency);
    const fs::path a_library = needing("liba.so", r / "mid", c_library);
    const fs::path b_library = needing("libb.so", r / "s1", dependency);
    const fs::path top = test::build_shared_object(
        r / "libtop.so", entry,
        {"-nostdlib", "-Wl,--no-as-needed", "-Wl,--enable-new-dtags", "-Wl,-rpath," + (r / "mid").string(),
         a_library.string(), b_library.string()});
    EXPECT_EQ(fault_text(check_library_file(top.string(), {}, plain).fault), fault_text(F::run_path_folder));
}

// A folder is trusted only when no account but root and ours can change it
// or a folder above it.
TEST(LibrarySearch, ATrustedFolderOthersCanChangeIsOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "the layouts give folders to another user: needs root";
    if (test::root_only_folder().empty()) GTEST_SKIP() << "no folder here lies below folders root alone may change";
    test::TempDir dir(test::root_only_folder());
    const fs::path t = fs::canonical(dir.path());
    const auto folder = [](const fs::path& path, unsigned mode, uid_t owner = 0) {
        fs::create_directories(path);
        fs::permissions(path, fs::perms(mode));
        if (::chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown " << path;
        return path;
    };
    const struct {
        fs::path folder;
        bool open;
    } cases[] = {
        {folder(t / "roots", 0755), false},
        {folder(t / "world", 0777), true},
        {folder(t / "sticky", 01777), true},
        {folder(t / "group", 0775), true},
        {folder(t / "sticky" / "inner", 0755), true},
        {folder(t / "users", 0755, 65534), true},
        {folder(folder(t / "users2", 0755, 65534) / "inner", 0755), true},
        {t / "missing", true},
    };
    for (const auto& c : cases) EXPECT_EQ(open_to_other_accounts(c.folder), c.open) << c.folder;
}

}  // namespace
}  // namespace vrk::reader_lib
