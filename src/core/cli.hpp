// A table-driven command-line parser for the vrk programs.
//
// A command is a name, a description, a version and a table of options. Each
// option has a long name ("--reg.cycle"), a short letter ("-t") or both, a value
// kind, a help text and an optional default text that is parsed exactly like a
// given value. The parser adds -h/--help and -V/--version.
//
// Accepted forms: --name value, --name=value, -l value, -lvalue, -l=value, a
// switch alone (--http, -k) and combined short switches (-fqz). A value that
// begins with "-" must be attached ("--dialogs.timeout=-1"); as a separate
// argument it is read as an option. Each option may be given at most once,
// unless it is marked repeatable: then every value is kept, in order.
//
// `parse` never prints and never ends the process: help, version and usage
// errors come back as an `Exit` holding the exit code (0, or 2 for a usage
// error) and the texts for standard output and standard error. `parse_or_exit`
// is the thin wrapper a program's main uses.
#pragma once

#include "core/cli_args.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vrk::cli {

// The end of a run that did not yield values: help, version or a usage error.
struct Exit {
    int code = 0;
    std::string stdout_text;
    std::string stderr_text;
};

// The index of the chosen name in `Arg::values`.
struct Choice {
    std::size_t index = 0;
    bool operator==(const Choice&) const = default;
};

// Text for Text, path for Path, bool for Switch and Boolean, int64 for U16 and
// I32 (already range-checked), uint64 for U64, Choice for Enum.
using Value = std::variant<std::string, std::filesystem::path, bool, std::int64_t, std::uint64_t, Choice>;

// The parsed values: for every option either the given value, its default, or
// nothing. A switch always has a value (its default, else false).
class Values {
public:
    // Whether the option was on the command line (not just defaulted).
    bool given(std::string_view id) const;

    // The value of option `id`, empty when it has none. Throws
    // std::logic_error for an id the command does not have or a type that
    // does not match the option's kind.
    template <class T>
    std::optional<T> get(std::string_view id) const {
        const Value* v = find(id);
        if (v == nullptr) return std::nullopt;
        if (const T* t = std::get_if<T>(v)) return *t;
        throw_type_mismatch(id);
    }

    bool flag(std::string_view id) const { return get<bool>(id).value_or(false); }

    // Every value given for option `id`, in command-line order (`get` answers
    // the last); empty when it was not given. Throws like `get`.
    template <class T>
    std::vector<T> all(std::string_view id) const {
        std::vector<T> out;
        for (const Value& v : given_values(id)) {
            const T* t = std::get_if<T>(&v);
            if (t == nullptr) throw_type_mismatch(id);
            out.push_back(*t);
        }
        return out;
    }

private:
    friend class Parser;
    struct Entry {
        Value value;
        bool given = false;
        std::vector<Value> given_values;  // every value given, in order
    };
    const Value* find(std::string_view id) const;
    const std::vector<Value>& given_values(std::string_view id) const;
    [[noreturn]] static void throw_type_mismatch(std::string_view id);

    std::set<std::string, std::less<>> ids_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// `args` are the process arguments; the first is the program's path, whose
// file name is shown in usage lines (the command name when it is missing).
std::variant<Values, Exit> parse(const Command& command, const std::vector<std::string>& args);

// Parses, or prints the Exit's texts and ends the process with its code.
Values parse_or_exit(const Command& command, int argc, char** argv);

// The help text as -h (long_help false) or --help prints it.
std::string render_help(const Command& command, std::string_view bin_name, bool long_help);

}  // namespace vrk::cli
