/*
 * These tests build real folders, links and mounts in a temporary place and ask which paths and
 * descriptors may be reached. Names and relative pieces are first checked as text alone. After
 * that, open_folder yields a descriptor, open_beneath walks components down from it, and a Closed
 * object passed to both decides what is held back; leads_out and out_of_reach sort the errors. The
 * mount tests need root and do their work in a forked child with its own mount namespace. That
 * child cannot report through gtest, so it ends with a numbered exit code that the parent turns
 * into a pass, a skip or a failure.
 */
#include "core/page_path.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vrk::core::page_path {
namespace {

TEST(PagePath, PlainNames) {
  struct Case {
    std::string name;
    bool plain;
  };
  // A name is judged by its characters, not by what exists on disk. Only "." and ".." fail for
  // their dots, so "..." is plain. The string with a NUL is built with an explicit length of 3,
  // because a bare literal would end after "a" and test a different, acceptable name.
  const Case cases[] = {
      {"report.pdf", true},        {"eidcard_12.json", true}, {"...", true},
      {"é été", true},             {"", false},               {".", false},
      {"..", false},               {"a/b", false},            {"a\\..\\b", false},
      {"C:x", false},              {"/etc/x", false},         {std::string("a\0b", 3), false},
      {"a\nb", false},             {"tab\there", false},      {"del\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_name(c.name), c.plain) << '"' << c.name << '"';
  }
}

// Unlike plain names, pieces may hold a newline, but a component that begins with a dot refuses
// the whole piece wherever it stands: "a/.git/config" gives nothing, while "x..y" passes because
// its dots are inside the name. An empty component, as in "a//b" or "a/", refuses the piece too.
TEST(PagePath, RelativePiecesSplitAtBothSeparators) {
  using Parts = std::optional<std::vector<std::string>>;
  const struct {
    std::string piece;
    Parts parts;
  } cases[] = {
      {"in", Parts({"in"})},
      {"a/b", Parts({"a", "b"})},
      {"a\\b", Parts({"a", "b"})},
      {"..x", std::nullopt},
      {".ssh", std::nullopt},
      {"a/.git/config", std::nullopt},
      {"a\\.b", std::nullopt},
      {"x..y", Parts({"x..y"})},
      {"a b", Parts({"a b"})},
      {"a\nb", Parts({"a\nb"})},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"/etc/x", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"a//b", std::nullopt},
      {"a/", std::nullopt},
      {"C:x", std::nullopt},
      {"C:\\x", std::nullopt},
      {"file.txt:stream", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_relative(c.piece), c.parts) << '"' << c.piece << '"';
  }
  // Items of a list are split in their turn, so {"a", "b/c"} becomes three components, not two.
  const std::vector<std::string> list{"a", "b/c"};
  EXPECT_EQ(split_relative(std::span<const std::string>(list)), Parts({"a", "b", "c"}));
  // One bad item refuses the whole list; the good "a" before it is not returned on its own.
  const std::vector<std::string> bad{"a", ".."};
  EXPECT_EQ(split_relative(std::span<const std::string>(bad)), std::nullopt);
  // An empty list is accepted and gives no components, which open_beneath takes as the folder
  // itself. An empty string is refused instead, so the two must not be treated alike.
  EXPECT_EQ(split_relative(std::span<const std::string>()), Parts(std::vector<std::string>{}));
}

TEST(PagePath, CanonicalAbsolutePaths) {
  vrk::test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // The expected value is made canonical too, since the temporary folder may itself be reached
  // through a link.
  const auto real = std::filesystem::canonical(dir / "real");
  EXPECT_EQ(canonical_absolute(dir / "link"), real);
  EXPECT_EQ(canonical_absolute(dir.path() / "real" / ".." / "link"), real);
  EXPECT_EQ(canonical_absolute("real"), std::nullopt) << "relative";
  EXPECT_EQ(canonical_absolute(""), std::nullopt);
  EXPECT_EQ(canonical_absolute(dir / "missing"), std::nullopt);
  // The path is an existing folder followed by a NUL and "/x". Passed on as a C string it would
  // end at the NUL and resolve to "real", so the path judged would not be the path given.
  EXPECT_EQ(canonical_absolute(std::filesystem::path((dir / "real").string() + std::string("\0/x", 3))),
            std::nullopt);
}

// Links below a folder are followed while they stay beneath it.
TEST(PagePath, OpenBeneathNeverLeavesTheFolder) {
  vrk::test::TempDir dir;
  const auto top = dir / "top";
  std::filesystem::create_directories(top / "sub");
  std::filesystem::create_directories(dir / "outside");
  std::ofstream(top / "sub" / "f.txt") << "x";
  std::ofstream(dir / "outside" / "secret") << "s";
  // Link targets are resolved from the folder that holds the link. "inner" leads to top/sub and
  // stays beneath; "out" climbs to the sibling folder; "leak" sits one level deeper, so it needs
  // two ".." to arrive at outside/secret.
  std::filesystem::create_directory_symlink("sub", top / "inner");
  std::filesystem::create_directory_symlink("../outside", top / "out");
  std::filesystem::create_directory_symlink(dir / "outside", top / "absolute");
  std::filesystem::create_symlink("../../outside/secret", top / "sub" / "leak");
  std::filesystem::create_symlink("nowhere", top / "dangling");

  // Closed() is given no user folder, so the outcomes below come from staying beneath the folder
  // and not from a closed tree in the test's own files.
  const auto folder = open_folder(top, Closed());
  ASSERT_TRUE(folder) << folder.error.message();
  enum Outcome { opens, missing, out };
  const struct {
    std::vector<std::string> components;
    Outcome outcome;
  } cases[] = {
      {{}, opens},
      {{"sub", "f.txt"}, opens},
      {{"inner", "f.txt"}, opens},
      {{"sub", "nope"}, missing},
      {{"dangling"}, missing},
      {{"out"}, out},
      {{"out", "secret"}, out},
      {{"absolute"}, out},
      {{"sub", "leak"}, out},
  };
  for (const auto& c : cases) {
    // O_PATH without O_NOFOLLOW still follows a link in last place. That is why {"out"} alone is
    // refused, although the link itself lies inside the folder.
    const auto opened = open_beneath(folder.fd.get(), c.components, O_PATH, Closed());
    // Any failure that leads_out does not recognise counts as missing, so a link to nowhere ends
    // up with a name that does not exist.
    const Outcome got = opened ? opens : leads_out(opened.error) ? out : missing;
    std::string joined;
    for (const auto& component : c.components) joined += "/" + component;
    EXPECT_EQ(got, c.outcome) << joined << ": " << opened.error.message();
  }
  // The bound folder itself may have become a link: it is made canonical first.
  std::filesystem::create_directory_symlink(top, dir / "top-link");
  EXPECT_TRUE(open_folder(dir / "top-link", Closed()));
  EXPECT_FALSE(open_folder(dir / "missing", Closed()));
}

// This check reads only the text, with both separators, and the paths need not exist. A "." or
// ".." component counts as hidden, so "/home/u/../u" is refused even though it resolves to a
// visible folder. The root, an empty path and a trailing slash add no hidden component.
TEST(PagePath, HiddenComponentsOfAPathFromTheRoot) {
  const struct {
    std::string path;
    bool hidden;
  } cases[] = {
      {"/home/u/docs", false},    {"/home/u/.ssh", true},   {"/home/u/.ssh/id_rsa", true},
      {"C:\\Users\\u\\.gnupg", true}, {"/home/u/../u", true}, {"/home/u/./docs", true},
      {"/", false},               {"", false},              {"/home/u/a.b", false},
      {"/home/u/docs/", false},   {".", true},              {"..", true},
  };
  for (const auto& c : cases) EXPECT_EQ(shows_hidden(c.path), c.hidden) << '"' << c.path << '"';
  EXPECT_TRUE(is_hidden(".profile"));
  EXPECT_FALSE(is_hidden("profile."));
  EXPECT_FALSE(is_hidden(""));
}

// The user folder, /proc, /sys and /dev are out of reach whatever folder a
// type is bound to: a bound folder inside them is not opened, nor is anything
// inside them below a folder bound above them.
TEST(PagePath, ClosedTreesAreOutOfReachFromAnyBoundFolder) {
  namespace fs = std::filesystem;
  vrk::test::TempDir dir;
  const auto home = dir / "home";
  const auto user = home / "vrk";
  fs::create_directories(user / "logs");
  fs::create_directories(home / "docs");
  // This neighbour shares its first letters with the user folder "vrk". It shows that paths are
  // compared by whole components and not by a string prefix.
  fs::create_directories(home / "vrk-not");
  std::ofstream(user / "device.priv") << "key";
  std::ofstream(home / "docs" / "a.txt") << "a";
  std::ofstream(home / "vrk-not" / "x") << "x";
  fs::create_directory_symlink("vrk", home / "alias");
  fs::create_directory_symlink(user, dir / "to-user");
  const Closed closed(user);

  // Paths as the validator compares them (canonical).
  const auto canonical_user = fs::canonical(user);
  // The holds calls here are given canonical paths, while holds_path further down takes a path
  // with links and resolves it first.
  EXPECT_TRUE(closed.holds(canonical_user));
  EXPECT_TRUE(closed.holds(canonical_user / "device.priv"));
  EXPECT_FALSE(closed.holds(fs::canonical(home / "vrk-not"))) << "a name that only begins like the user folder";
  EXPECT_FALSE(closed.holds(fs::canonical(home)));
  EXPECT_TRUE(closed.holds(fs::path("/proc/self/environ")));
  EXPECT_TRUE(closed.holds(fs::path("/dev")));
  EXPECT_FALSE(closed.holds(fs::path("/procx")));
  EXPECT_FALSE(closed.holds(fs::path("/")));
  EXPECT_TRUE(closed.holds_path(dir / "to-user")) << "links resolved";
  EXPECT_FALSE(Closed().holds_path(user)) << "without a user folder only the kernel's trees";

  enum Outcome { opens, missing, out, closed_tree };
  // The order of the checks matters. An error for a closed tree also satisfies leads_out, as the
  // bound-folder loop asserts, so testing leads_out first would report each closed tree as plain
  // "out".
  auto outcome = [](const Opened& opened) {
    if (opened) return opens;
    if (out_of_reach(opened.error)) return closed_tree;
    return leads_out(opened.error) ? out : missing;
  };
  // Bound folders.
  const struct {
    fs::path folder;
    Outcome outcome;
  } bound[] = {
      {home, opens},          {user, closed_tree},        {user / "logs", closed_tree},
      {dir / "to-user", closed_tree}, {"/proc", closed_tree}, {"/proc/self", closed_tree},
      {"/sys/kernel", closed_tree},   {"/dev", closed_tree},  {"/", opens},
  };
  for (const auto& b : bound) {
    const auto opened = open_folder(b.folder, closed);
    EXPECT_EQ(outcome(opened), b.outcome) << b.folder;
    // This reads as an implication: if the row expects closed_tree, the error must also satisfy
    // leads_out. A caller that checks only leads_out therefore refuses closed trees as well. Rows
    // that open pass by the second half.
    EXPECT_TRUE(leads_out(opened.error) || b.outcome != closed_tree) << "refused as a path that leads out";
  }
  // Paths below a folder bound above them.
  std::vector<std::string> to_docs;
  // relative_path drops the leading "/", so the parts can be walked from a descriptor of the root
  // folder. The path is made canonical first, which leaves no link among the components.
  for (const auto& part : fs::canonical(home / "docs").relative_path()) to_docs.push_back(part.string());
  const struct {
    fs::path folder;
    std::vector<std::string> components;
    int flags;
    Outcome outcome;
  } below[] = {
      {home, {"docs", "a.txt"}, O_RDONLY, opens},
      {home, {"vrk-not", "x"}, O_RDONLY, opens},
      {home, {"vrk"}, O_PATH | O_DIRECTORY, closed_tree},
      {home, {"vrk", "device.priv"}, O_RDONLY, closed_tree},
      {home, {"vrk", "logs"}, O_PATH, closed_tree},
      {home, {"alias", "device.priv"}, O_RDONLY, closed_tree},
      {home, {"alias"}, O_PATH | O_NOFOLLOW, opens},  // the link itself lies in the home folder
      {"/", {"proc", "self", "environ"}, O_RDONLY, closed_tree},
      {"/", {"proc"}, O_PATH | O_DIRECTORY, closed_tree},
      {"/", {"sys", "kernel"}, O_PATH, closed_tree},
      {"/", {"dev", "null"}, O_RDONLY, closed_tree},
      {"/", to_docs, O_PATH | O_DIRECTORY, opens},
      {"/", {"nope-not-there"}, O_PATH, missing},
  };
  for (const auto& b : below) {
    std::string joined = b.folder.string();
    for (const auto& component : b.components) joined += "/" + component;
    // Binding "/" succeeds although closed trees lie below it, so the refusal has to come from
    // open_beneath. The same closed object is passed to both steps, and the descriptor must stay
    // open until the second one returns.
    const auto folder = open_folder(b.folder, closed);
    ASSERT_TRUE(folder) << b.folder;
    EXPECT_EQ(outcome(open_beneath(folder.fd.get(), b.components, b.flags, closed)), b.outcome) << joined;
  }
}

// A tree that does not exist yet is kept by its path (and by the path a link
// above it leads to): nothing may be made there or below it, nor a folder
// moved to a path above it; its neighbours stay free.
TEST(PagePath, ATreeThatDoesNotExistIsKeptByItsPath) {
  namespace fs = std::filesystem;
  vrk::test::TempDir dir;
  const auto root = fs::canonical(dir.path());
  const auto home = root / "home";
  fs::create_directories(home / "docs");
  fs::create_directory_symlink(home, root / "alias");
  // Neither tree exists yet. The second is named through the link "alias", which leads to home, so
  // it must also be recognised as home/other/pk.
  const std::vector<fs::path> trusted{home / "vendor" / "pk", root / "alias" / "other" / "pk"};
  const Closed closed(root / "user", trusted);
  EXPECT_TRUE(closed.holds(home / "vendor" / "pk"));
  EXPECT_TRUE(closed.holds(home / "vendor" / "pk" / "lib.so"));
  EXPECT_FALSE(closed.holds(home / "vendor"));
  EXPECT_TRUE(closed.holds(home / "other" / "pk")) << "through the link above it";

  const Fd at(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  // The folder flag says whether the new thing is a folder, which could bring contents with it.
  // With "vendor" a plain file may be made, but a folder is held because home/vendor lies above
  // home/vendor/pk. "vendor-pk" only begins alike and stays free.
  const struct {
    std::vector<std::string> names;
    bool folder;
    bool held;
  } cases[] = {
      {{"vendor"}, false, false},        {{"vendor"}, true, true},
      {{"vendor", "pk"}, false, true},   {{"vendor", "pk", "lib.so"}, false, true},
      {{"vendor", "other"}, true, false}, {{"vendor-pk"}, true, false},
      {{"other", "pk"}, false, true},    {{"docs"}, true, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& name : c.names) joined += "/" + name;
    EXPECT_EQ(closed.holds_new(at.get(), c.names, c.folder), c.held) << joined << (c.folder ? " (a folder)" : "");
  }
  // Judged again once the folder above it exists.
  fs::create_directory(home / "vendor");
  // The names are now counted from the new folder and not from home, so {"pk"} here must get the
  // same answer as {"vendor", "pk"} got above.
  const Fd vendor(::open((home / "vendor").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(vendor);
  EXPECT_TRUE(closed.holds_new(vendor.get(), std::vector<std::string>{"pk"}, false));
  EXPECT_FALSE(closed.holds_new(vendor.get(), std::vector<std::string>{"other"}, true));
  EXPECT_TRUE(closed.holds_beneath(vendor.get())) << "the folder above it is not moved";
}

// What is opened is judged as the kernel opened it: a hidden place by any
// spelling or link, the XDG runtime folder and the trees a caller adds, and
// the file systems of /dev and /dev/shm wherever they are reached.
TEST(PagePath, OpenedObjectsAreJudgedAsTheKernelOpenedThem) {
  namespace fs = std::filesystem;
  vrk::test::TempDir dir;
  const auto home = fs::path(dir.path()) / "home";
  for (const char* folder : {"docs", ".ssh", "run", "trusted", "user"}) fs::create_directories(home / folder);
  std::ofstream(home / ".ssh" / "id_rsa") << "key";
  std::ofstream(home / "docs" / "a.txt") << "a";
  fs::create_directory_symlink(".ssh", home / "keys");
  fs::create_directory_symlink(home / ".ssh", dir / "abs-keys");
  fs::create_directory_symlink("run", home / "to-run");
  const char* earlier = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied into a string before setenv runs, because the pointer from getenv may no
  // longer be valid once the environment changes.
  const std::optional<std::string> saved = earlier ? std::optional<std::string>(earlier) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  const std::vector<fs::path> trusted{home / "trusted"};
  // The variable is put back right after this line, yet "run" must still be refused below. So
  // Closed has to take the runtime folder when it is built, and building it after the restore
  // would make those rows fail.
  const Closed closed(home / "user", trusted);
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  const struct {
    fs::path folder;
    bool opens;
  } bound[] = {
      {home, true},
      {home / "docs", true},
      {home / ".ssh", false},
      {home / "keys", false},
      {dir / "abs-keys", false},
      {home / "docs" / ".." / ".ssh", false},
      {home / "run", false},
      {home / "to-run", false},
      {home / "trusted", false},
      {home / "user", false},
      {"/dev/shm", false},
  };
  // Opening a folder and asking about its path must agree for every row. A folder that open_folder
  // refuses is one that holds_path holds, and the other way round, whichever link or ".." spells
  // it.
  for (const auto& b : bound) {
    const auto opened = open_folder(b.folder, closed);
    EXPECT_EQ(static_cast<bool>(opened), b.opens) << b.folder;
    if (!b.opens) {
      EXPECT_TRUE(out_of_reach(opened.error)) << b.folder << ": " << opened.error.message();
    }
    EXPECT_EQ(closed.holds_path(b.folder), !b.opens) << b.folder;
  }
  const auto folder = open_folder(home, closed);
  ASSERT_TRUE(folder);
  const struct {
    std::vector<std::string> components;
    int flags;
    bool opens;
  } below[] = {
      {{"docs", "a.txt"}, O_RDONLY, true},
      {{"keys"}, O_PATH | O_NOFOLLOW, true},  // the link itself lies in the home folder
      {{"keys"}, O_PATH | O_DIRECTORY, false},
      {{"keys", "id_rsa"}, O_RDONLY, false},
      {{"to-run"}, O_PATH, false},
      {{"trusted"}, O_PATH, false},
  };
  for (const auto& b : below) {
    std::string joined;
    for (const auto& component : b.components) joined += "/" + component;
    const auto opened = open_beneath(folder.fd.get(), b.components, b.flags, closed);
    EXPECT_EQ(static_cast<bool>(opened), b.opens) << joined;
    if (!b.opens) {
      EXPECT_TRUE(out_of_reach(opened.error)) << joined << ": " << opened.error.message();
    }
  }
  // Where the kernel opened it, links resolved.
  const auto docs = open_beneath(folder.fd.get(), std::vector<std::string>{"docs"}, O_PATH, closed);
  ASSERT_TRUE(docs);
  // The descriptor is turned back into a path. The expected side is made canonical because the
  // temporary folder's own path may contain links.
  EXPECT_EQ(place_of(docs.fd.get()), fs::canonical(home / "docs"));
  // The file systems of /dev and /dev/shm, whatever path reaches them.
  for (const char* path : {"/dev/null", "/dev/shm", "/dev/mqueue", "/dev/pts"}) {
    // Not every system mounts all of these, so absent ones are skipped.
    if (fs::exists(path)) {
      EXPECT_TRUE(Closed().holds_path(path)) << path;
    }
  }
}

// A place pairs a file system with a path inside it, and both must match. "/home/u/.vrkx" is not
// held by "/home/u/.vrk" because the match has to end at a separator. The tree "/" already ends in
// one and holds everything on its own file system, but nothing on another.
TEST(PagePath, PlacesWithinAFileSystemHoldWhatLiesBelowThem) {
  const struct {
    FsPlace tree;
    FsPlace object;
    bool held;
  } cases[] = {
      {{1, "/home/u/.vrk"}, {1, "/home/u/.vrk"}, true},
      {{1, "/home/u/.vrk"}, {1, "/home/u/.vrk/inner/device.priv"}, true},
      {{1, "/home/u/.vrk"}, {1, "/home/u/.vrkx"}, false},
      {{1, "/home/u/.vrk"}, {1, "/home/u"}, false},
      {{1, "/home/u/.vrk"}, {2, "/home/u/.vrk/inner"}, false},  // another file system
      {{1, "/"}, {1, "/anything"}, true},
      {{1, "/"}, {2, "/anything"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.tree.holds(c.object), c.held) << c.tree.path << " " << c.object.path;
}

TEST(PagePath, AnUnmountedFolderIsSeenOnlyWhereItIs) {
  vrk::test::TempDir temp;
  const auto folder = std::filesystem::canonical(temp.path());
  Fd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  // The first view must be the path itself. Others depend on how the machine is mounted, so they
  // are only required to be the same folder.
  const auto views = views_of(opened.get());
  ASSERT_TRUE(views);
  ASSERT_FALSE(views->empty());
  EXPECT_EQ(views->front(), folder);
  for (const auto& view : *views) EXPECT_TRUE(std::filesystem::equivalent(view, folder)) << view;
  const auto within = fs_place_of(opened.get(), folder);
  ASSERT_TRUE(within);
  // Only the last name is compared. If the temporary folder lies on a mount of its own, the path
  // within that file system is shorter than the path from the root.
  EXPECT_TRUE(within->path.ends_with(folder.filename().string())) << within->path;
}

// In a child of its own mount namespace: a folder inside a closed tree bound
// elsewhere (to a mount point whose name needs mountinfo's escapes) is held,
// and the bound folder is seen under both paths.
TEST(PagePath, ABindMountOfAFolderInsideATreeIsInTheTree) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  vrk::test::TempDir temp;
  const auto root = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(root / "tree" / "inner" / "deeper");
  std::filesystem::create_directories(root / "a view\tof it");
  std::filesystem::create_directories(root / "plain");
  // The child leaves through _exit, which runs no destructors or exit handlers, so the temporary
  // folder is left to the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto view = root / "a view\tof it";
    // The steps run in order and stop at the first failure. Making the mounts private comes before
    // the bind mount, since a new namespace keeps shared propagation and the mount could otherwise
    // appear in the parent's namespace too.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((root / "tree" / "inner").c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(10);
    const std::filesystem::path trees[] = {root / "tree"};
    const Closed closed(root / "elsewhere", trees);
    // The descriptors are opened after the bind mount. Opened earlier, this one would refer to the
    // empty folder underneath it.
    Fd bound(::open(view.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd deeper(::open((view / "deeper").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd plain(::open((root / "plain").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!bound || !deeper || !plain) ::_exit(11);
    if (!closed.holds(bound.get()) || !closed.holds(deeper.get())) ::_exit(12);
    if (closed.holds(plain.get())) ::_exit(13);
    const auto views = views_of(bound.get());
    // Exactly two views are expected, in this order: the path the folder was opened by, then its
    // source inside the tree.
    if (!views || views->size() != 2 || views->front() != view || (*views)[1] != root / "tree" / "inner") ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no namespace, 11: not opened, 12: not held, 13: held, 14: views";
}

// In a child of its own mount namespace: a mount is judged by what lies
// beneath it. A bind mount of a hidden folder is hidden; an overlay (but the
// root file system) is held, whatever its layers' paths show now: one whose
// layer was a bind mount of a hidden folder, unmounted since, as well as one
// of plain folders. Its writes land in its upper layer; a folder holding a
// tree holds it under every view.
TEST(PagePath, MountsAreJudgedByWhatLiesBeneathThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  vrk::test::TempDir temp;
  const auto root = std::filesystem::canonical(temp.path());
  for (const char* folder : {"tree", ".hidden", "plain/sub", "outer/tree", "outer/open", "up", "work", "up3", "work3",
                             "tree/up", "tree/work", "hview", "ov hidden", "ov-closed", "ov-outer", "ov-plain", "oview",
                             "ov-relative", "gone", "up4", "work4", "ov-gone"})
    std::filesystem::create_directories(root / folder);
  std::ofstream(root / ".hidden" / "key") << "key";
  std::ofstream(root / "plain" / "file") << "file";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // This returns a string by value. Calling c_str() on it within a mount call is fine, because
    // the temporary lives until the whole expression ends.
    const auto at = [&root](const char* name) { return (root / name).string(); };
    const auto overlay = [&](const std::string& options, const char* point) {
      return ::mount("overlay", at(point).c_str(), "overlay", 0, options.c_str()) == 0;
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(at(".hidden").c_str(), at("hview").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(at("outer").c_str(), at("oview").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(10);
    // Writable overlays get an upper and a work folder each, and overlayfs wants such a pair on
    // one file system. "ov-closed" writes into a closed tree while its lower layer is plain.
    // "ov-relative" is mounted from root so that its relative layers resolve; after the chdir to
    // "/" those names no longer lead to them.
    if (!overlay("lowerdir=" + at(".hidden") + ":" + at("plain"), "ov hidden") ||
        !overlay("lowerdir=" + at("plain") + ",upperdir=" + at("tree/up") + ",workdir=" + at("tree/work"),
                 "ov-closed") ||
        !overlay("lowerdir=" + at("outer") + ",upperdir=" + at("up3") + ",workdir=" + at("work3"), "ov-outer") ||
        !overlay("lowerdir=" + at("plain") + ",upperdir=" + at("up") + ",workdir=" + at("work"), "ov-plain") ||
        ::chdir(root.c_str()) != 0 || !overlay("lowerdir=plain:outer/open", "ov-relative") || ::chdir("/") != 0)
      ::_exit(11);
    // The layer's path shows an empty folder once the bind mount is gone.
    if (::mount(at(".hidden").c_str(), at("gone").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        !overlay("lowerdir=" + at("gone") + ",upperdir=" + at("up4") + ",workdir=" + at("work4"), "ov-gone") ||
        ::umount(at("gone").c_str()) != 0 || !std::filesystem::is_empty(root / "gone") ||
        !std::filesystem::exists(root / "ov-gone" / "key"))
      ::_exit(11);
    const std::filesystem::path trees[] = {root / "tree", root / "outer" / "tree"};
    const Closed closed(root / "elsewhere", trees);
    // A path that cannot be opened counts as held, so a missing folder in the list of free ones
    // ends the child with 13.
    const auto held = [&](const std::string& path) {
      Fd fd(::open((root / path).c_str(), O_PATH | O_CLOEXEC));
      return !fd || closed.holds(fd.get());
    };
    for (const char* path : {"hview", "hview/key", "ov hidden", "ov hidden/key", "ov hidden/file", "ov-closed",
                             "ov-closed/file", "ov-outer/tree", "ov-relative", "ov-relative/file", "ov-gone",
                             "ov-gone/key", "ov-outer", "ov-outer/open", "ov-plain", "ov-plain/sub", "ov-plain/file"})
      if (!held(path)) ::_exit(12);
    // "gone" is free again because after the unmount it is just an empty folder. "oview/open" is
    // reached through a bind mount, but what lies beneath it is an open neighbour of the tree.
    for (const char* path : {"gone", "plain", "plain/sub", "plain/file", "outer/open", "oview/open"})
      if (held(path)) ::_exit(13);
    // The result has three forms: no value if the folder cannot be opened or judged, an empty list
    // for a folder outside any overlay, and otherwise the folders that writes land in.
    const auto lands = [&](const char* path) {
      Fd fd(::open((root / path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      return fd ? write_layers_of(fd.get()) : std::nullopt;
    };
    // A folder only in the lower layer is copied up below the upper layer's root.
    const auto plain = lands("ov-plain");
    const auto sub = lands("ov-plain/sub");
    const auto elsewhere = lands("plain");
    if (!plain || *plain != std::vector{root / "up"} || !sub || *sub != std::vector{root / "up"} || !elsewhere ||
        !elsewhere->empty())
      ::_exit(14);
    std::filesystem::create_directories(root / "up" / "sub");
    // The folder is opened anew after "up/sub" has been made. The answer moves from the upper
    // layer's root to that folder, since "sub" now exists in the upper layer as well.
    const auto copied = lands("ov-plain/sub");
    if (!copied || *copied != std::vector{root / "up" / "sub"}) ::_exit(14);
    const auto beneath = [&](const char* path) {
      Fd fd(::open((root / path).c_str(), O_PATH | O_CLOEXEC));
      return !fd || closed.holds_beneath(fd.get());
    };
    // A tree counts as beneath itself, so "tree" and "outer/tree" are listed beside "outer".
    // "oview" shows that the tree is also found when its parent is opened through a bind mount.
    for (const char* path : {"outer", "oview", "tree", "outer/tree"})
      if (!beneath(path)) ::_exit(15);
    for (const char* path : {"plain", "outer/open", "oview/open", "plain/file"})
      if (beneath(path)) ::_exit(16);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Whether an overlay can be mounted depends on the kernel and on the file system below, so code
  // 11 skips the test while other codes fail it.
  if (WEXITSTATUS(status) == 11) GTEST_SKIP() << "the kernel made no overlay in " << root;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no namespace, 12: not held, 13: held, 14: write layers, "
                                       "15: no tree beneath, 16: a tree beneath";
}

// In a child of its own mount namespace whose root folder is an overlay (as a
// container's is): that overlay is the one taken, judged by its layers, while
// an overlay mounted inside it is held as any other is.
TEST(PagePath, TheRootFileSystemIsTheOneOverlayTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  vrk::test::TempDir temp;
  const auto root = std::filesystem::canonical(temp.path());
  for (const char* folder : {"lower/proc", "lower/plain/sub", "lower/.hidden", "lower/nested", "upper", "work",
                             "lower/up", "merged"})
    std::filesystem::create_directories(root / folder);
  std::ofstream(root / "lower" / "plain" / "file") << "file";
  std::ofstream(root / "lower" / ".hidden" / "key") << "key";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto at = [&root](const char* name) { return (root / name).string(); };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(10);
    const std::string layers = "lowerdir=" + at("lower") + ",upperdir=" + at("upper") + ",workdir=" + at("work");
    if (::mount("overlay", at("merged").c_str(), "overlay", 0, layers.c_str()) != 0) ::_exit(11);
    // /proc is mounted inside the new root before chroot, so that /proc/self exists there. The
    // chdir moves the working folder into the new root, which chroot alone does not do. From here
    // on "/plain" means the folder made as lower/plain.
    if (::mount("proc", (root / "merged" / "proc").c_str(), "proc", 0, nullptr) != 0 ||
        ::chroot(at("merged").c_str()) != 0 || ::chdir("/") != 0)
      ::_exit(10);
    // Both layers are plain folders and there is no upper layer, so "/nested" can only be held for
    // being an overlay that is not the root.
    if (::mount("overlay", "/nested", "overlay", 0, "lowerdir=/up:/plain") != 0) ::_exit(11);
    const Closed closed;
    const auto held = [&](const char* path) {
      Fd fd(::open(path, O_PATH | O_CLOEXEC));
      return !fd || closed.holds(fd.get());
    };
    // The codes have the opposite sense to the test before: 12 means a free path was held, and 13
    // that a closed one was not.
    for (const char* path : {"/plain", "/plain/sub", "/plain/file"})
      if (held(path)) ::_exit(12);
    for (const char* path : {"/.hidden", "/.hidden/key", "/nested", "/nested/file", "/proc/self"})
      if (!held(path)) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 11) GTEST_SKIP() << "the kernel made no overlay in " << root;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no namespace, 12: held, 13: not held";
}

}  // namespace
}  // namespace vrk::core::page_path
