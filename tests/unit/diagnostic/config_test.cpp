/*
 * Checks how the YAML configuration is read from text and how its file is found on disk.
 * parse_config and load_config both return a variant with the configuration at index 0 and an
 * error text at index 1, so the tests look at the index before they take a value. The text tests
 * cover types, absent members and refusal messages. The file test builds a temporary folder and
 * tells by proc_reg whether a file was read or the defaults were used.
 */
#include "diagnostic/cli_params_diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/debug_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using vrk::diagnostic::parse_config;
using vrk::diagnostic::YamlConfig;

// A complete text with the four optional members left out. It ends with a newline, so a test can
// append further lines to it.
constexpr std::string_view kRequired =
    "proc_api: vrk-api\n"
    "dns: [a.example, b.example]\n"
    "cors: ['']\n"
    "reg_ports: [51883, 51983]\n"
    "local_reg_port: 51883\n";

// Gives the error text, or "(accepted)" when the text parses, so that the table of refusals can
// also hold a row that must pass.
std::string refusal(std::string_view text) {
    auto parsed = parse_config(text);
    return parsed.index() == 1 ? std::get<1>(parsed) : std::string("(accepted)");
}

TEST(DiagConfigTest, ReadsEveryMemberByItsType) {
    // Quoting decides the type: "5" in quotes is a text, while a bare 5 is refused below. Ports
    // may be hexadecimal or octal, so 0x50 gives 80 and 0o17 gives 15. "~" is null and leaves
    // local_dns absent. The last key is unknown, and its nested value is ignored with it.
    const auto parsed = parse_config(
        "# comment\n"
        "proc_api: \"5\"\n"
        "proc_reg: vrk-reg\n"
        "proc_sandbox: '<b>sb&\"q\"\xC3\xA9</b>'\n"
        "dns:\n  - localhost\n  - 127.0.0.1\n"
        "cors: [\"https://a.example\", '']\n"
        "reg_ports: [0, 65535, 0x50, 0o17]\n"
        "local_uri_protocol: https\n"
        "local_dns: ~\n"
        "local_reg_port: 51883\n"
        "misspelt_proc_sandbox: [whatever, {x: 1}]\n");
    // std::get<1> runs just when the assertion fails; on a good result it would throw
    // std::bad_variant_access.
    ASSERT_EQ(parsed.index(), 0u) << std::get<1>(parsed);
    const auto& c = std::get<0>(parsed);
    EXPECT_EQ(vrk::debug_text::of(c),
              "YamlConfig { proc_api: \"5\", proc_reg: Some(\"vrk-reg\"), "
              "proc_sandbox: Some(\"<b>sb&\\\"q\\\"\xC3\xA9</b>\"), dns: [\"localhost\", \"127.0.0.1\"], "
              "cors: [\"https://a.example\", \"\"], reg_ports: [0, 65535, 80, 15], "
              "local_uri_protocol: Some(\"https\"), local_dns: None, local_reg_port: 51883 }");
}

TEST(DiagConfigTest, OptionalMembersLeftOutStayAbsent) {
    const auto parsed = parse_config(kRequired);
    ASSERT_EQ(parsed.index(), 0u) << std::get<1>(parsed);
    const auto& c = std::get<0>(parsed);
    EXPECT_EQ(c.proc_api, "vrk-api");
    EXPECT_FALSE(c.proc_reg);
    EXPECT_FALSE(c.proc_sandbox);
    EXPECT_FALSE(c.local_uri_protocol);
    EXPECT_FALSE(c.local_dns);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(c.reg_ports, (std::vector<std::uint16_t>{51883, 51983}));
}

// Messages are compared in full, with the member's path in backquotes. List positions count from
// 0, so the 7 in "dns: [a, 7]" is `dns[1]`. A whole number outside 0 to 65535 is an invalid value,
// but 80.5 is an invalid type. The long row of nines is too large for 64 bits and must still be
// echoed digit by digit.
TEST(DiagConfigTest, RefusesMalformedFiles) {
    const std::string required(kRequired);
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "expected one YAML document, found 0"},
        {"# only a comment\n", "expected one YAML document, found 0"},
        {required + "---\n" + required, "expected one YAML document, found 2"},
        {required + "proc_api: again\n", "duplicate key `proc_api`"},
        {required + "extra: 1\nextra: 2\n", "(accepted)"},  // unknown keys are ignored, twice too
        {"proc_api: vrk-api\ndns: []\nreg_ports: []\nlocal_reg_port: 1\n", "missing field `cors`"},
        {"proc_api: vrk-api\ndns: []\ncors: []\nreg_ports: []\n", "missing field `local_reg_port`"},
        {"proc_api: 5\ndns: []\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n",
         "`proc_api`: invalid type: a number, expected a text"},
        {"proc_api: true\ndns: []\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n",
         "`proc_api`: invalid type: a boolean, expected a text"},
        {"proc_api: 1.5e3\ndns: []\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n",
         "`proc_api`: invalid type: a number, expected a text"},
        {"proc_api: ~\ndns: []\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n",
         "`proc_api`: invalid type: null, expected a text"},
        {"proc_api: a\nproc_reg: [x]\ndns: []\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n",
         "`proc_reg`: invalid type: a sequence, expected a text"},
        {"proc_api: a\ndns: a.example\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n",
         "`dns`: invalid type: a text, expected a sequence"},
        {"proc_api: a\ndns: [a, 7]\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n",
         "`dns[1]`: invalid type: a number, expected a text"},
        {"proc_api: a\ndns: []\ncors: []\nreg_ports: [70000]\nlocal_reg_port: 1\n",
         "`reg_ports[0]`: invalid value: 70000, expected a port number (0 to 65535)"},
        {"proc_api: a\ndns: []\ncors: []\nreg_ports: [-1]\nlocal_reg_port: 1\n",
         "`reg_ports[0]`: invalid value: -1, expected a port number (0 to 65535)"},
        {"proc_api: a\ndns: []\ncors: []\nreg_ports: ['80']\nlocal_reg_port: 1\n",
         "`reg_ports[0]`: invalid type: a text, expected a port number"},
        {"proc_api: a\ndns: []\ncors: []\nreg_ports: [80.5]\nlocal_reg_port: 1\n",
         "`reg_ports[0]`: invalid type: a number, expected a port number"},
        {"proc_api: a\ndns: []\ncors: []\nreg_ports: []\nlocal_reg_port: 99999999999999999999999\n",
         "`local_reg_port`: invalid value: 99999999999999999999999, expected a port number (0 to 65535)"},
        {"- proc_api\n- dns\n", "invalid type: a sequence, expected a mapping"},
        {"just text\n", "invalid type: a text, expected a mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(c.text), c.reason);
    }
    // A syntax error carries the parser's own description.
    EXPECT_NE(refusal("proc_api: [unclosed\n").find("line"), std::string::npos);
}

}  // namespace

namespace {

using vrk::diagnostic::Cli;
using vrk::diagnostic::default_config;
using vrk::diagnostic::load_config;

TEST(DiagConfigTest, FindsTheFileByFolderAndNameOrFallsBackToTheDefaults) {
    vrk::test::TempDir dir;
    std::filesystem::create_directories(dir / "conf");
    // A directory that bears the file's name: the path exists but is no regular file.
    std::filesystem::create_directories(dir / "folder-named" / "diag-config.yaml");
    // This file has no proc_reg, so an absent value proves that it was read; the defaults have
    // "vrk-reg".
    vrk::test::write_text(dir / "conf" / "other.yaml", std::string(kRequired));
    vrk::test::write_text(dir / "elsewhere.yaml", std::string(kRequired) + "proc_reg: absolute\n");
    const struct {
        const char* name;
        // The second and third values are the folder and the file name. An absolute name wins over
        // the folder, as when std::filesystem paths are joined, so "elsewhere.yaml" is found
        // although it is not in "conf".
        Cli cli;
        std::optional<std::string> proc_reg;  // of the file read; the defaults' when none
    } cases[] = {
        {"a missing folder", {"", dir / "missing", "diag-config.yaml"}, "vrk-reg"},
        {"a folder where the file should be", {"", dir / "folder-named", "diag-config.yaml"}, "vrk-reg"},
        {"a file of another name", {"", dir / "conf", "other.yaml"}, std::nullopt},
        {"an absolute file name replaces the folder",
         {"", dir / "conf", (dir / "elsewhere.yaml").string()},
         "absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = load_config(c.cli);
        ASSERT_EQ(loaded.index(), 0u) << std::get<1>(loaded);
        const auto& config = std::get<0>(loaded);
        EXPECT_EQ(config.proc_reg, c.proc_reg);
        // In this table "vrk-reg" stands for the defaults, and then the whole configuration is
        // compared. A new row that reads a file needs another proc_reg, or it would be held to the
        // defaults too.
        if (c.proc_reg == "vrk-reg") {
            EXPECT_EQ(config, default_config());
        }
    }
}

}  // namespace
