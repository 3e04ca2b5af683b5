/*
 * Feeds command lines to vrk::cli::parse and checks the result, which is either a Values with
 * typed option values or an Exit with a code and the texts for stdout and stderr. The shared
 * option table from demo() goes through argv(), which puts a program path in front, and then
 * through ok() or fails(), which unwrap the side of the variant a test expects. Tests that need
 * other options build their own Command and call the library directly.
 */
#include "core/cli.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vrk::cli::Arg;
using vrk::cli::Choice;
using vrk::cli::Command;
using vrk::cli::Exit;
using vrk::cli::Kind;
using vrk::cli::Values;

// Builds one option description. An empty long_name leaves just the short letter, as with 'fast',
// and '\0' as short_name leaves just the long form, as with 'offset'. Without default_text an
// option holds nothing until it is given, except that a switch reads as false.
Arg arg(std::string id, std::string long_name, char short_name, Kind kind, std::string help,
        std::optional<std::string> default_text = std::nullopt) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.kind = kind;
    a.help = std::move(help);
    a.default_text = std::move(default_text);
    return a;
}

// Option table shared by ok(), fails() and kShortHelp. The order of the entries matters: the help
// text lists them in this order, and two of them are addressed by position below.
Command demo() {
    Command c;
    c.name = "Demo";
    c.about = "A demo tool";
    c.version = "1.2.3";
    c.args = {
        arg("name", "name", 'n', Kind::Text, "Name to greet", "anon"),
        arg("dir", "dir", 'D', Kind::Path, "Working folder"),
        arg("count", "count", 'c', Kind::U16, "How many times", "3"),
        arg("offset", "offset", '\0', Kind::I32, "Shift"),
        arg("size", "size", '\0', Kind::U64, "Size in bytes"),
        arg("fast", "", 'f', Kind::Switch, "Fast mode"),
        arg("quiet", "quiet", 'q', Kind::Switch, "Less output"),
        arg("checksum", "checksum", '\0', Kind::Switch, "Checksum (always on)", "true"),
        arg("strict", "strict", '\0', Kind::Boolean, "Strict checks"),
        arg("mode", "mode", '\0', Kind::Enum, "Mode"),
        arg("fmt", "fmt", '\0', Kind::Enum, "Format"),
    };
    // Positions count from 0, so 9 is 'mode' and 10 is 'fmt'; an entry inserted before them would
    // put the values on the wrong option. Each pair is a value name and its description.
    c.args[9].values = {{"a", "alpha"}, {"b", "beta"}};
    c.args[10].values = {{"x", ""}, {"y", ""}};
    return c;
}

// Element 0 is the program path, so tests list just what a user would type. Its last component
// appears in usage lines, which is why usage_error() expects 'demo' and not 'Demo'.
std::vector<std::string> argv(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/usr/local/bin/demo");
    return rest;
}

// Parses arguments that have to succeed. On an Exit it records a failure and returns the values of
// an empty command line, so the calling test can go on to its other rows. That fallback needs
// demo() to parse without arguments; otherwise std::get would throw std::bad_variant_access.
Values ok(const std::vector<std::string>& rest) {
    auto result = vrk::cli::parse(demo(), argv(rest));
    if (auto* exit = std::get_if<Exit>(&result)) {
        ADD_FAILURE() << "unexpected exit " << exit->code << ": " << exit->stderr_text;
        return std::get<Values>(vrk::cli::parse(demo(), argv({})));
    }
    return std::get<Values>(std::move(result));
}

// Counterpart of ok() for command lines that end in an Exit, which includes help and version
// requests with code 0. If parsing succeeds after all, the failure is recorded and a default Exit
// lets the caller's comparisons run.
Exit fails(const std::vector<std::string>& rest) {
    auto result = vrk::cli::parse(demo(), argv(rest));
    if (!std::holds_alternative<Exit>(result)) {
        ADD_FAILURE() << "parsed although an exit was expected";
        return {};
    }
    return std::get<Exit>(std::move(result));
}

// Frame for errors about the shape of the command line, such as unknown or repeated arguments and
// values given to switches. Unlike plain_error() it carries the usage line.
std::string usage_error(const std::string& message) {
    return "error: " + message + "\n\nUsage: demo [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// Frame for errors about a missing or unacceptable value of a known option. A list of possible
// values is passed inside message, after a line break.
std::string plain_error(const std::string& message) {
    return "error: " + message + "\n\nFor more information, try '--help'.\n";
}

// A default fills the value but leaves given() false, a missing default gives std::nullopt, and a
// switch without one reads as false. The 'checksum' switch has the default text 'true', so its
// flag is set without being typed.
TEST(CliParserDefaults, EveryOptionHoldsItsDefaultOrNothing) {
    const Values v = ok({});
    EXPECT_EQ(v.get<std::string>("name"), "anon");
    EXPECT_EQ(v.get<std::int64_t>("count"), 3);
    EXPECT_FALSE(v.given("name"));
    EXPECT_EQ(v.get<std::filesystem::path>("dir"), std::nullopt);
    EXPECT_EQ(v.get<std::int64_t>("offset"), std::nullopt);
    EXPECT_EQ(v.get<std::uint64_t>("size"), std::nullopt);
    EXPECT_EQ(v.get<bool>("strict"), std::nullopt);
    EXPECT_EQ(v.get<Choice>("mode"), std::nullopt);
    EXPECT_FALSE(v.flag("fast"));
    EXPECT_EQ(v.get<bool>("quiet"), false);
    EXPECT_TRUE(v.flag("checksum"));
}

// The wrong type throws even when the number would fit: 'count' holds 3, but a U16 option is
// stored as std::int64_t, so reading std::uint64_t is refused. A misspelt id throws too and cannot
// pass for an option that was not given.
TEST(CliParserValues, WrongTypeOrUnknownIdIsAProgrammingError) {
    const Values v = ok({});
    EXPECT_THROW((void)v.get<std::uint64_t>("count"), std::logic_error);
    EXPECT_THROW((void)v.get<std::string>("nothing"), std::logic_error);
    EXPECT_THROW((void)v.given("nothing"), std::logic_error);
}

struct FormCase {
    std::vector<std::string> args;
    std::function<void(const Values&)> check;
};

// Different spellings must give the same value. Only the first '=' separates, so '--name=a=b'
// yields 'a=b', and an attached value may begin with a hyphen, as in '-n-x'. As a separate
// argument a lone '-' counts as a value, and so does an empty string for text. Paths keep bytes
// that are not UTF-8.
TEST(CliParserForms, AcceptsEveryWrittenForm) {
    // The inner lambda captures expected by value because the loop calls it later, when the outer
    // parameter no longer exists.
    const auto name_is = [](std::string expected) {
        return [expected](const Values& v) {
            EXPECT_EQ(v.get<std::string>("name"), expected);
            EXPECT_TRUE(v.given("name"));
        };
    };
    const std::vector<FormCase> cases = {
        {{"--name", "bob"}, name_is("bob")},
        {{"--name=bob"}, name_is("bob")},
        {{"--name=a=b"}, name_is("a=b")},
        {{"-n", "bob"}, name_is("bob")},
        {{"-nbob"}, name_is("bob")},
        {{"-n=bob"}, name_is("bob")},
        {{"--name=-x"}, name_is("-x")},
        {{"-n=-x"}, name_is("-x")},
        {{"-n-x"}, name_is("-x")},
        {{"--name="}, name_is("")},
        {{"-n="}, name_is("")},
        {{"--name", ""}, name_is("")},
        {{"--name", "-"}, name_is("-")},
        {{"--name", "\xC3\xA9t\xC3\xA9"}, name_is("\xC3\xA9t\xC3\xA9")},
        {{"--", }, [](const Values& v) { EXPECT_FALSE(v.given("name")); }},
        {{"-fq"},
         [](const Values& v) {
             EXPECT_TRUE(v.flag("fast"));
             EXPECT_TRUE(v.flag("quiet"));
             EXPECT_TRUE(v.given("fast"));
         }},
        {{"-fqnbob"},
         [](const Values& v) {
             // Switches take no value, so reading goes on to 'n', which takes the rest of the
             // argument: '-fqnbob' splits into f, q and n with 'bob'.
             EXPECT_TRUE(v.flag("fast"));
             EXPECT_TRUE(v.flag("quiet"));
             EXPECT_EQ(v.get<std::string>("name"), "bob");
         }},
        {{"-fn", "bob", "--quiet"},
         [](const Values& v) {
             EXPECT_TRUE(v.flag("fast"));
             EXPECT_TRUE(v.flag("quiet"));
             EXPECT_EQ(v.get<std::string>("name"), "bob");
         }},
        {{"--checksum"}, [](const Values& v) { EXPECT_TRUE(v.flag("checksum")); }},
        {{"-D", "/tmp/x"}, [](const Values& v) { EXPECT_EQ(v.get<std::filesystem::path>("dir"), "/tmp/x"); }},
        {{"--dir", "\xFF"}, [](const Values& v) { EXPECT_EQ(v.get<std::filesystem::path>("dir"), "\xFF"); }},
        {{"--strict", "false"}, [](const Values& v) { EXPECT_EQ(v.get<bool>("strict"), false); }},
        {{"--strict=true"}, [](const Values& v) { EXPECT_EQ(v.get<bool>("strict"), true); }},
        {{"--mode", "b"}, [](const Values& v) { EXPECT_EQ(v.get<Choice>("mode"), Choice{1}); }},
        {{"--fmt=x"}, [](const Values& v) { EXPECT_EQ(v.get<Choice>("fmt"), Choice{0}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        c.check(ok(c.args));
    }
}

// An option marked repeatable keeps every value in order; the others are
// still refused a second time.
TEST(CliParserRepeatable, KeepsEveryValueInOrder) {
    Command c;
    c.name = "Demo";
    c.args = {arg("dir", "dir", 'D', Kind::Path, "A folder"), arg("port", "port", 'p', Kind::U16, "A port"),
              arg("name", "name", 'n', Kind::Text, "A name")};
    c.args[0].repeatable = true;
    c.args[1].repeatable = true;
    const auto parse = [&](std::vector<std::string> rest) { return vrk::cli::parse(c, argv(std::move(rest))); };

    // The different forms feed one list: '--dir /a', '-D/b' and '--dir=/a' give three paths. Equal
    // values are not merged, and options in between do not disturb the order.
    const auto given = parse({"--dir", "/a", "-D/b", "--name", "x", "--dir=/a", "-p", "1", "--port=2"});
    // The streamed std::get<Exit> is evaluated only when the assertion fails, and then the variant
    // does hold an Exit.
    ASSERT_TRUE(std::holds_alternative<Values>(given)) << std::get<Exit>(given).stderr_text;
    const Values& v = std::get<Values>(given);
    EXPECT_EQ(v.all<std::filesystem::path>("dir"), (std::vector<std::filesystem::path>{"/a", "/b", "/a"}));
    // get() on a repeatable option gives the first value, while all() also works for an ordinary
    // option and gives a list of one.
    EXPECT_EQ(v.get<std::filesystem::path>("dir"), "/a");
    EXPECT_EQ(v.all<std::int64_t>("port"), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(v.all<std::string>("name"), std::vector<std::string>{"x"});
    EXPECT_THROW((void)v.all<std::string>("dir"), std::logic_error);
    EXPECT_THROW((void)v.all<std::string>("nothing"), std::logic_error);

    const auto none = parse({});
    ASSERT_TRUE(std::holds_alternative<Values>(none));
    EXPECT_TRUE(std::get<Values>(none).all<std::filesystem::path>("dir").empty());
    EXPECT_FALSE(std::get<Values>(none).given("dir"));

    // An earlier good value does not excuse a later bad one: port 1 is accepted, and 70000 is
    // still checked against 0 to 65535. The repeat of 'name' is reported by its long name although
    // it was written '-n'.
    const struct {
        std::vector<std::string> args;
        std::string stderr_text;
    } refused[] = {
        {{"--name", "x", "-n", "y"}, usage_error("the argument '--name' cannot be used multiple times")},
        {{"--dir", "/a", "--dir="}, plain_error("a value is required for '--dir <DIR>' but none was supplied")},
        {{"--dir", "/a", "--dir"}, plain_error("a value is required for '--dir <DIR>' but none was supplied")},
        {{"-p", "1", "-p", "70000"}, plain_error("invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535")},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        const auto result = parse(r.args);
        ASSERT_TRUE(std::holds_alternative<Exit>(result));
        EXPECT_EQ(std::get<Exit>(result).code, 2);
        EXPECT_EQ(std::get<Exit>(result).stderr_text, r.stderr_text);
    }
}

struct NumberCase {
    std::vector<std::string> args;
    std::string id;
    std::int64_t expected;
};

TEST(CliParserNumbers, AcceptsDecimalIntegersInRange) {
    // The rows include both ends of the U16 and I32 ranges. Leading zeros do not switch to octal,
    // so '007' is 7. The lowest offset is written with '=' because a separate argument starting
    // with '-' and a digit is not taken as the value, as '--offset -5' in the error table shows.
    const std::vector<NumberCase> cases = {
        {{"--count", "0"}, "count", 0},
        {{"--count", "65535"}, "count", 65535},
        {{"--count", "+7"}, "count", 7},
        {{"--count", "007"}, "count", 7},
        {{"-c28800"}, "count", 28800},
        {{"--offset=-2147483648"}, "offset", -2147483648LL},
        {{"--offset", "2147483647"}, "offset", 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(ok(c.args).get<std::int64_t>(c.id), c.expected);
    }
    EXPECT_EQ(ok({"--size", "18446744073709551615"}).get<std::uint64_t>("size"), 18446744073709551615ULL);
    EXPECT_EQ(ok({"--size", "+0"}).get<std::uint64_t>("size"), 0U);
}

struct ErrorCase {
    std::vector<std::string> args;
    std::string stderr_text;
};

// For 'count', 70000 is reported as outside 0..=65535, whereas a twenty-digit number does not fit
// the type it is parsed into and gets another message. The range message prints the number and not
// the typed text, so '+070000' is echoed as '70000'. For the unsigned 'size', '-1' is a bad digit,
// but for 'count' it is a range error.
TEST(CliParserErrors, UsageErrorsHaveExactTextsAndCodeTwo) {
    // After '--name', a known option or '--' is not taken as the value, so the value counts as
    // missing. An empty value is missing for paths and enumerations too, though text accepts it.
    // Messages use the long name if there is one: '-q=yes' reports '--quiet', while '-fqf' reports
    // '-f'. Bytes that are not UTF-8 show as U+FFFD, encoded EF BF BD. With two errors on one
    // line, the leftmost is reported.
    const std::vector<ErrorCase> cases = {
        // Numbers.
        {{"--count", "abc"}, plain_error("invalid value 'abc' for '--count <COUNT>': invalid digit found in string")},
        {{"--count="}, plain_error("invalid value '' for '--count <COUNT>': cannot parse integer from empty string")},
        {{"--count", " 5"}, plain_error("invalid value ' 5' for '--count <COUNT>': invalid digit found in string")},
        {{"--count", "+"}, plain_error("invalid value '+' for '--count <COUNT>': invalid digit found in string")},
        {{"--count", "70000"}, plain_error("invalid value '70000' for '--count <COUNT>': 70000 is not in 0..=65535")},
        {{"--count", "+070000"},
         plain_error("invalid value '70000' for '--count <COUNT>': 70000 is not in 0..=65535")},
        {{"--count=-1"}, plain_error("invalid value '-1' for '--count <COUNT>': -1 is not in 0..=65535")},
        {{"--count", "99999999999999999999"},
         plain_error("invalid value '99999999999999999999' for '--count <COUNT>': number too large to fit in target "
                     "type")},
        {{"--offset", "2147483648"},
         plain_error("invalid value '2147483648' for '--offset <OFFSET>': 2147483648 is not in "
                     "-2147483648..=2147483647")},
        {{"--offset=-99999999999999999999"},
         plain_error("invalid value '-99999999999999999999' for '--offset <OFFSET>': number too small to fit in "
                     "target type")},
        {{"--size=-1"}, plain_error("invalid value '-1' for '--size <SIZE>': invalid digit found in string")},
        {{"--size", "18446744073709551616"},
         plain_error("invalid value '18446744073709551616' for '--size <SIZE>': number too large to fit in target "
                     "type")},
        // Booleans and enumerations.
        {{"--strict", "yes"}, plain_error("invalid value 'yes' for '--strict <STRICT>'\n  [possible values: true, false]")},
        {{"--strict", "TRUE"},
         plain_error("invalid value 'TRUE' for '--strict <STRICT>'\n  [possible values: true, false]")},
        {{"--strict"},
         plain_error("a value is required for '--strict <STRICT>' but none was supplied\n  [possible values: true, "
                     "false]")},
        {{"--mode", "alpha"},
         "error: invalid value 'alpha' for '--mode <MODE>'\n  [possible values: a, b]\n\n  tip: a similar value "
         "exists: 'a'\n\nFor more information, try '--help'.\n"},
        {{"--fmt", "X"}, plain_error("invalid value 'X' for '--fmt <FMT>'\n  [possible values: x, y]")},
        {{"--fmt="}, plain_error("a value is required for '--fmt <FMT>' but none was supplied\n  [possible values: x, y]")},
        {{"--strict", "ture"},
         "error: invalid value 'ture' for '--strict <STRICT>'\n  [possible values: true, false]\n\n  tip: a similar "
         "value exists: 'true'\n\nFor more information, try '--help'.\n"},
        // Missing values.
        {{"--name"}, plain_error("a value is required for '--name <NAME>' but none was supplied")},
        {{"-n"}, plain_error("a value is required for '--name <NAME>' but none was supplied")},
        {{"--name", "--quiet"}, plain_error("a value is required for '--name <NAME>' but none was supplied")},
        {{"--name", "-fq"}, plain_error("a value is required for '--name <NAME>' but none was supplied")},
        {{"--name", "--"}, plain_error("a value is required for '--name <NAME>' but none was supplied")},
        {{"--dir="}, plain_error("a value is required for '--dir <DIR>' but none was supplied")},
        {{"-D", ""}, plain_error("a value is required for '--dir <DIR>' but none was supplied")},
        // Repeats.
        {{"--count", "2", "--count", "3"}, usage_error("the argument '--count' cannot be used multiple times")},
        {{"-c2", "--count=3"}, usage_error("the argument '--count' cannot be used multiple times")},
        {{"-q", "--quiet"}, usage_error("the argument '--quiet' cannot be used multiple times")},
        {{"-fqf"}, usage_error("the argument '-f' cannot be used multiple times")},
        // Values for switches.
        {{"--quiet=true"}, usage_error("unexpected value 'true' for '--quiet' found; no more were expected")},
        {{"--checksum="}, usage_error("unexpected value '' for '--checksum' found; no more were expected")},
        {{"-q=yes"}, usage_error("unexpected value 'yes' for '--quiet' found; no more were expected")},
        // Unknown arguments.
        {{"--bogus"}, usage_error("unexpected argument '--bogus' found")},
        {{"--bogus=1"}, usage_error("unexpected argument '--bogus' found")},
        {{"-X"}, usage_error("unexpected argument '-X' found")},
        {{"-fX"}, usage_error("unexpected argument '-X' found")},
        {{"-\xC3\xA9"}, usage_error("unexpected argument '-\xC3\xA9' found")},
        {{"-f\xFF"}, usage_error("unexpected argument '-\xEF\xBF\xBD' found")},
        {{"stray"}, usage_error("unexpected argument 'stray' found")},
        {{"-"}, usage_error("unexpected argument '-' found")},
        {{"--", "--quiet"}, usage_error("unexpected argument '--quiet' found")},
        {{"--offset", "-5"}, usage_error("unexpected argument '-5' found")},
        {{"--qiuet"},
         "error: unexpected argument '--qiuet' found\n\n  tip: a similar argument exists: '--quiet'\n\nUsage: demo "
         "[OPTIONS]\n\nFor more information, try '--help'.\n"},
        {{"--vresion"},
         "error: unexpected argument '--vresion' found\n\n  tip: a similar argument exists: '--version'\n\nUsage: demo "
         "[OPTIONS]\n\nFor more information, try '--help'.\n"},
        // Invalid UTF-8 where text is required.
        {{"--name", "a\xFF"}, usage_error("invalid UTF-8 was detected in one or more arguments")},
        {{"--count", "\xFF"}, usage_error("invalid UTF-8 was detected in one or more arguments")},
        {{"--mode", "\xFF"},
         plain_error("invalid value '\xEF\xBF\xBD' for '--mode <MODE>'\n  [possible values: a, b]")},
        // The first failure wins.
        {{"--bogus", "--count", "x"}, usage_error("unexpected argument '--bogus' found")},
        {{"--count", "x", "--bogus"},
         plain_error("invalid value 'x' for '--count <COUNT>': invalid digit found in string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Exit e = fails(c.args);
        EXPECT_EQ(e.code, 2);
        EXPECT_EQ(e.stdout_text, "");
        // Comparing the whole text also pins the tips: 'ture' leads to 'true', while 'TRUE' and
        // '--bogus' must get none.
        EXPECT_EQ(e.stderr_text, c.stderr_text);
    }
}

// '-fV' asks for the version at the end of a group of short letters. The output uses the command
// name, not the program file name.
TEST(CliParserHelp, VersionPrintsNameAndVersion) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"-V"}, {"--version"}, {"-fV"}}) {
        const Exit e = fails(args);
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.stdout_text, "Demo 1.2.3\n");
        EXPECT_EQ(e.stderr_text, "");
    }
}

// The widest entries, such as '--offset <OFFSET>', set the column: 6 characters of indent and
// short name, 17 of option and 2 of gap put the descriptions at offset 25. The default of the
// 'checksum' switch is not printed, descriptions such as 'alpha' are left to the long help, and
// the '-h' and '-V' rows come in addition to the entries of demo().
const char* const kShortHelp =
    "A demo tool\n"
    "\n"
    "Usage: demo [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -n, --name <NAME>      Name to greet [default: anon]\n"
    "  -D, --dir <DIR>        Working folder\n"
    "  -c, --count <COUNT>    How many times [default: 3]\n"
    "      --offset <OFFSET>  Shift\n"
    "      --size <SIZE>      Size in bytes\n"
    "  -f                     Fast mode\n"
    "  -q, --quiet            Less output\n"
    "      --checksum         Checksum (always on)\n"
    "      --strict <STRICT>  Strict checks [possible values: true, false]\n"
    "      --mode <MODE>      Mode [possible values: a, b]\n"
    "      --fmt <FMT>        Format [possible values: x, y]\n"
    "  -h, --help             Print help (see more with '--help')\n"
    "  -V, --version          Print version\n";

TEST(CliParserHelp, ShortHelpAlignsOptionsInColumns) {
    const Exit e = fails({"-h"});
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.stderr_text, "");
    EXPECT_EQ(e.stdout_text, kShortHelp);
}

// A default or value holding white space is shown quoted and escaped; one
// without is shown bare.
TEST(CliParserHelp, SpacedDefaultsAndValuesAreQuoted) {
    Command c;
    c.name = "Spaced";
    c.args = {
        arg("title", "title", '\0', Kind::Text, "Title", "say \"hi\"\tthere"),
        arg("plain", "plain", '\0', Kind::Text, "Plain", "a\"b"),
        arg("pick", "pick", '\0', Kind::Enum, "Pick"),
    };
    c.args[2].values = {{"one word", ""}, {"two", ""}};
    auto result = vrk::cli::parse(c, {"spaced", "--help"});
    ASSERT_TRUE(std::holds_alternative<Exit>(result));
    const std::string help = std::get<Exit>(result).stdout_text;
    // Without the C++ escapes, the expected default stands in quotes, with a backslash before each
    // inner quote and the tab written as a backslash and a 't'.
    EXPECT_NE(help.find("[default: \"say \\\"hi\\\"\\tthere\"]"), std::string::npos) << help;
    EXPECT_NE(help.find("[default: a\"b]"), std::string::npos) << help;
    EXPECT_NE(help.find("[possible values: \"one word\", two]"), std::string::npos) << help;
}

TEST(CliParserHelp, LongHelpListsValueDescriptions) {
    Command c;
    c.name = "Tiny";
    c.about = "A tiny tool";
    c.version = "0.1";
    c.args = {arg("count", "count", 'c', Kind::U16, "How many times", "3"),
              arg("mode", "mode", '\0', Kind::Enum, "Mode"), arg("fmt", "fmt", '\0', Kind::Enum, "Format"),
              arg("fast", "", 'f', Kind::Switch, "Fast mode")};
    // 'mode' has descriptions and gets a list, with the texts aligned behind the longest name:
    // 'a:' is followed by two spaces and 'bb:' by one. 'fmt' has empty ones and keeps the
    // bracketed form of the short help.
    c.args[1].values = {{"a", "alpha"}, {"bb", "beta"}};
    c.args[2].values = {{"x", ""}, {"y", ""}};
    const auto result = vrk::cli::parse(c, {"tiny", "--help"});
    ASSERT_TRUE(std::holds_alternative<Exit>(result));
    const Exit& e = std::get<Exit>(result);
    EXPECT_EQ(e.code, 0);
    // The comparison is exact: a line of ten spaces stands between a help text and its bracketed
    // note, but an empty line between entries.
    EXPECT_EQ(e.stdout_text,
              "A tiny tool\n"
              "\n"
              "Usage: tiny [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -c, --count <COUNT>\n"
              "          How many times\n"
              "          \n"
              "          [default: 3]\n"
              "\n"
              "      --mode <MODE>\n"
              "          Mode\n"
              "\n"
              "          Possible values:\n"
              "          - a:  alpha\n"
              "          - bb: beta\n"
              "\n"
              "      --fmt <FMT>\n"
              "          Format\n"
              "          \n"
              "          [possible values: x, y]\n"
              "\n"
              "  -f\n"
              "          Fast mode\n"
              "\n"
              "  -h, --help\n"
              "          Print help (see a summary with '-h')\n"
              "\n"
              "  -V, --version\n"
              "          Print version\n");
}

// With a single plain switch both forms are the same text, and the '-h' row drops the pointer to
// '--help' that kShortHelp carries. An empty about leaves out the heading, so the text starts with
// the usage line.
TEST(CliParserHelp, LongHelpIsTheShortOneWhenNothingMoreIsToBeSaid) {
    Command c;
    c.name = "Tiny";
    c.version = "0.1";
    c.args = {arg("fast", "", 'f', Kind::Switch, "Fast mode")};
    const auto short_help = vrk::cli::render_help(c, "tiny", false);
    EXPECT_EQ(short_help,
              "Usage: tiny [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -f             Fast mode\n"
              "  -h, --help     Print help\n"
              "  -V, --version  Print version\n");
    EXPECT_EQ(vrk::cli::render_help(c, "tiny", true), short_help);
}

// Arguments act from left to right: help met before '--bogus' ends with success, while an error
// met first is reported instead. '--help' right after '--count' is not taken as its value, so the
// value is missing.
TEST(CliParserHelp, HelpAndVersionActWhereTheyAreMet) {
    EXPECT_EQ(fails({"-h", "--bogus"}).stdout_text, kShortHelp);
    EXPECT_EQ(fails({"--quiet", "-fh"}).stdout_text, kShortHelp);
    EXPECT_EQ(fails({"--bogus", "-h"}).code, 2);
    EXPECT_EQ(fails({"--count", "x", "--help"}).stderr_text,
              plain_error("invalid value 'x' for '--count <COUNT>': invalid digit found in string"));
    EXPECT_EQ(fails({"--count", "--help"}).stderr_text,
              plain_error("a value is required for '--count <COUNT>' but none was supplied"));
    EXPECT_EQ(fails({"--help=yes"}).stderr_text,
              usage_error("unexpected value 'yes' for '--help' found; no more were expected"));
}

// The name is the last component of element 0, and the trailing slash of './dir/' is ignored. An
// empty name or one that is not UTF-8 falls back to the name of the command.
TEST(CliParserUsage, NamesTheProgramFileOrTheCommand) {
    const auto usage_line = [](std::vector<std::string> args) {
        // The unknown option forces an error that contains a usage line, which is then cut out up
        // to its line break.
        args.push_back("--bogus");
        const auto result = vrk::cli::parse(demo(), args);
        const std::string& text = std::get<Exit>(result).stderr_text;
        const auto start = text.find("Usage: ");
        return text.substr(start, text.find('\n', start) - start);
    };
    EXPECT_EQ(usage_line({"/opt/vrk/bin/vrk-tool"}), "Usage: vrk-tool [OPTIONS]");
    EXPECT_EQ(usage_line({"vrk-tool"}), "Usage: vrk-tool [OPTIONS]");
    EXPECT_EQ(usage_line({"./dir/"}), "Usage: dir [OPTIONS]");
    EXPECT_EQ(usage_line({""}), "Usage: Demo [OPTIONS]");
    EXPECT_EQ(usage_line({"bad\xFF"}), "Usage: Demo [OPTIONS]");

    const auto no_args = vrk::cli::parse(demo(), {});
    ASSERT_TRUE(std::holds_alternative<Values>(no_args));
}

// A default is checked even when the option is not given. 'lots' is no U16 number, so parse
// returns an Exit instead of values that lack 'count'.
TEST(CliParserDefaults, BadDefaultIsReportedNotSwallowed) {
    Command c;
    c.name = "Broken";
    c.args = {arg("count", "count", '\0', Kind::U16, "How many", "lots")};
    const auto result = vrk::cli::parse(c, {"broken"});
    ASSERT_TRUE(std::holds_alternative<Exit>(result));
    EXPECT_EQ(std::get<Exit>(result).code, 2);
}

}  // namespace
