#include "core/page_path.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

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
  const std::vector<std::string> list{"a", "b/c"};
  EXPECT_EQ(split_relative(std::span<const std::string>(list)), Parts({"a", "b", "c"}));
  const std::vector<std::string> bad{"a", ".."};
  EXPECT_EQ(split_relative(std::span<const std::string>(bad)), std::nullopt);
  EXPECT_EQ(split_relative(std::span<const std::string>()), Parts(std::vector<std::string>{}));
}

TEST(PagePath, CanonicalAbsolutePaths) {
  vrk::test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const auto real = std::filesystem::canonical(dir / "real");
  EXPECT_EQ(canonical_absolute(dir / "link"), real);
  EXPECT_EQ(canonical_absolute(dir.path() / "real" / ".." / "link"), real);
  EXPECT_EQ(canonical_absolute("real"), std::nullopt) << "relative";
  EXPECT_EQ(canonical_absolute(""), std::nullopt);
  EXPECT_EQ(canonical_absolute(dir / "missing"), std::nullopt);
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
  std::filesystem::create_directory_symlink("sub", top / "inner");
  std::filesystem::create_directory_symlink("../outside", top / "out");
  std::filesystem::create_directory_symlink(dir / "outside", top / "absolute");
  std::filesystem::create_symlink("../../outside/secret", top / "sub" / "leak");
  std::filesystem::create_symlink("nowhere", top / "dangling");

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
    const auto opened = open_beneath(folder.fd.get(), c.components, O_PATH, Closed());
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

}  // namespace
}  // namespace vrk::core::page_path
