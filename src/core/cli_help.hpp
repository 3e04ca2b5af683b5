// The help text of the command-line parser and the option names its messages
// show, shared by the parser (core/cli.cpp) and the help writer
// (core/cli_help.cpp). Not for use outside the parser.
#pragma once

#include "core/cli_args.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vrk::cli::detail {

inline bool takes_value(const Arg& a) { return a.kind != Kind::Switch; }

// "--long <NAME>", "-s <NAME>", "--long" or "-s".
std::string display(const Arg& a);
// "--long" or "-s": the name without its value.
std::string display_name(const Arg& a);
// The accepted values of a Boolean or Enum option, in order; empty for others.
std::vector<std::string> value_names(const Arg& a);
// `text` in double quotation marks, escaped, when it holds white space.
std::string quote_if_spaced(const std::string& text);

// The built-in -h/--help and -V/--version switches.
Arg help_arg();
Arg version_arg();

// The help text as -h (long_help false) or --help prints it, for program `bin`.
std::string help_for(const Command& command, std::string_view bin, bool long_help);

}  // namespace vrk::cli::detail
