// The option table of a command (core/cli.hpp): the options, their value
// kinds and the command's name, description and version.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vrk::cli {

enum class Kind {
    Text,     // any UTF-8 text, the empty text included
    Path,     // any non-empty operating-system string
    Switch,   // no value; present means true
    Boolean,  // exactly "true" or "false"
    U16,      // decimal 0..=65535
    I32,      // decimal -2147483648..=2147483647
    U64,      // decimal 0..=18446744073709551615
    Enum,     // one of `Arg::values`, exact case
};

struct PossibleValue {
    std::string name;
    std::string help;  // shown in the long help only; empty for none
};

struct Arg {
    std::string id;               // key of the parsed value (the field name)
    std::string long_name;        // without "--"; empty for none
    char short_name = '\0';       // '\0' for none
    Kind kind = Kind::Text;
    std::string help;
    std::optional<std::string> default_text;  // parsed like a given value
    std::vector<PossibleValue> values;        // Kind::Enum: accepted names, in order
    std::string value_name;       // shown as <VALUE_NAME>; empty: `id` in capitals
    bool repeatable = false;      // may be given more than once (options with a value only)
};

struct Command {
    std::string name;
    std::string about;
    std::string version;  // empty: no -V/--version
    std::vector<Arg> args;
};

}  // namespace vrk::cli
