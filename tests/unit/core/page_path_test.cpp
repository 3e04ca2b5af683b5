#include "core/page_path.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vrk::core::page_path
