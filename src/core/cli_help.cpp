/*
 * Builds the help text of a command and the option and value names it is made of. `help_for` makes
 * the two built-in switches, decides between the short and the long form and hands both to a
 * `HelpWriter`, which lays out one row per option. All rows share one column width and one layout,
 * so the whole table is measured before the first row is written. The text is returned, not
 * printed.
 */
#include "core/cli_help.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace vrk::cli::detail {

namespace {

constexpr std::size_t kTermWidth = 100;   // help lines are laid out for this width
constexpr std::string_view kTab = "  ";
constexpr std::size_t kNextLineIndent = 10;  // help below its option, indented this far

// Only ASCII letters are raised, whatever the locale: the id "card_id" is shown as "CARD_ID", and
// other bytes stay as they are.
std::string value_name(const Arg& a) {
    if (!a.value_name.empty()) return a.value_name;
    std::string name = a.id;
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
}

// Columns are counted in Unicode scalars, so a two-byte "é" takes one column. Text that is not
// valid UTF-8 counts its bytes instead.
std::size_t width(std::string_view text) {
    return unicode::is_valid_utf8(text) ? unicode::count_scalars(text) : text.size();
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Replaces every line break by a line break and `indent`.
std::string indent_lines(const std::string& text, std::size_t indent) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += spaces(indent);
    }
    return out;
}

}  // namespace

// The long name wins when both are set. The column width in `write_args` and the padding in
// `write_arg` are both measured on this text, so it must match what `write_arg` prints after the
// short-name column.
std::string display(const Arg& a) {
    std::string out = !a.long_name.empty() ? "--" + a.long_name : std::string("-") + a.short_name;
    if (takes_value(a)) out += " <" + value_name(a) + ">";
    return out;
}

std::string display_name(const Arg& a) {
    return !a.long_name.empty() ? "--" + a.long_name : std::string("-") + a.short_name;
}

std::vector<std::string> value_names(const Arg& a) {
    if (a.kind == Kind::Boolean) return {"true", "false"};
    std::vector<std::string> names;
    if (a.kind == Kind::Enum) {
        for (const auto& v : a.values) names.push_back(v.name);
    }
    return names;
}

std::string quote_if_spaced(const std::string& text) {
    const bool spaced = std::any_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
    return spaced ? log::quoted(text) : text;
}

namespace {

// ---------------------------------------------------------------- help text

class HelpWriter {
public:
    HelpWriter(const Command& command, const Arg& help, const Arg* version, bool long_help_exists, bool use_long)
        : command_(command), help_(help), version_(version), long_help_exists_(long_help_exists), use_long_(use_long) {}

    // The usage line starts with a line break to part it from the description; without a
    // description that break leads the text and is trimmed below.
    std::string write(std::string_view bin) {
        std::string out;
        if (!command_.about.empty()) out += command_.about + "\n";
        out += "\nUsage: " + std::string(bin);
        if (!command_.args.empty()) out += " [OPTIONS]";
        out += "\n\nOptions:\n";
        write_args(out);

        // No leading blank lines, no trailing white space, one final line break.
        std::size_t start = 0;
        while (start < out.size() && out[start] == '\n') ++start;
        out.erase(0, start);
        while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\t')) out.pop_back();
        return out + "\n";
    }

private:
    std::vector<const Arg*> rows() const {
        std::vector<const Arg*> all;
        for (const auto& a : command_.args) all.push_back(&a);
        all.push_back(&help_);
        if (version_ != nullptr) all.push_back(version_);
        return all;
    }

    // True when the values get a list of their own below the option, which needs the long form and
    // at least one value with a help text. `spec_values` then leaves out its inline list, so the
    // names are not shown twice.
    bool long_values(const Arg& a) const {
        return use_long_ && a.kind == Kind::Enum &&
               std::any_of(a.values.begin(), a.values.end(), [](const PossibleValue& v) { return !v.help.empty(); });
    }

    std::string spec_values(const Arg& a) const {
        std::vector<std::string> parts;
        // A switch's default is not shown, since it takes no value.
        if (takes_value(a) && a.default_text) parts.push_back("[default: " + quote_if_spaced(*a.default_text) + "]");
        const auto names = value_names(a);
        if (!names.empty() && !long_values(a)) {
            std::string list;
            for (const auto& n : names) list += (list.empty() ? "" : ", ") + quote_if_spaced(n);
            parts.push_back("[possible values: " + list + "]");
        }
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : use_long_ ? "\n" : " ") + p;
        return out;
    }

    std::string help_text(const Arg& a) const {
        // The built-in help row is recognised by its address, not its name, so `rows` must pass on
        // `help_` itself and not a copy.
        if (&a != &help_) return a.help;
        if (!long_help_exists_) return "Print help";
        return use_long_ ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
    }

    void write_args(std::string& out) const {
        const auto all = rows();
        // Starts at 2, the width of a lone "-x", because short-only switches are not measured
        // below. No row is then wider than `longest`, which keeps the unsigned padding in
        // `write_arg` from wrapping.
        std::size_t longest = 2;
        for (const Arg* a : all) {
            if (takes_value(*a) || !a->long_name.empty() || a->short_name == '\0') {
                longest = std::max(longest, width(display(*a)));
            }
        }
        bool next_line = use_long_;
        const std::size_t taken = longest + 2 * kTab.size() + 4;
        // With `longest` at 33, `taken` is 41, over 40 percent of the 100 columns; a help text
        // with its values wider than the remaining 59 then moves the help of every row to the next
        // line. The first comparison keeps `kTermWidth - taken` from wrapping below zero.
        if (!next_line && kTermWidth >= taken && static_cast<double>(taken) / kTermWidth > 0.40) {
            for (const Arg* a : all) {
                if (width(help_text(*a)) + width(spec_values(*a)) > kTermWidth - taken) next_line = true;
            }
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (i != 0) out += next_line && use_long_ ? "\n\n" : "\n";
            write_arg(out, *all[i], next_line, longest);
        }
    }

    void write_arg(std::string& out, const Arg& a, bool next_line, std::size_t longest) const {
        out += kTab;
        if (a.short_name != '\0') {
            out += '-';
            out += a.short_name;
        } else {
            // Stands in for "-x, ", so that long names line up with or without a short one.
            out += "    ";
        }
        if (!a.long_name.empty()) out += (a.short_name != '\0' ? ", --" : "--") + a.long_name;
        if (takes_value(a)) out += " <" + value_name(a) + ">";

        std::size_t indent = kNextLineIndent;
        if (next_line) {
            out += "\n" + spaces(kNextLineIndent);
        } else {
            const std::size_t self = width(display(a));
            // A short-only option starts four columns further left and gets four more spaces. With
            // `longest` at 9, "--help" is padded by 5 and its help starts at column 17, the same
            // as `indent`.
            out += spaces(longest + (a.long_name.empty() ? kTab.size() + 4 : kTab.size()) - self);
            indent = longest + 2 * kTab.size() + 4;
        }

        std::string text = help_text(a);
        const std::string spec = spec_values(a);
        if (!spec.empty()) {
            if (!text.empty()) text += use_long_ ? "\n\n" : " ";
            text += spec;
        }
        out += indent_lines(text, indent);

        // Runs only in the long form, where `next_line` is set, so `indent` is `kNextLineIndent`
        // here. Without a text before it, the heading goes straight onto the line already
        // indented.
        if (long_values(a)) {
            std::size_t name_width = 0;
            for (const auto& v : a.values) name_width = std::max(name_width, width(v.name));
            if (!text.empty()) out += "\n\n" + spaces(indent);
            out += "Possible values:";
            for (const auto& v : a.values) {
                std::string line = v.name;
                // The padding comes after the colon, so the help texts of "a" and "abc" start in
                // the same column.
                if (!v.help.empty()) line += ": " + spaces(name_width - width(v.name)) + v.help;
                out += "\n" + spaces(indent) + "- " + indent_lines(line, indent + 2);
            }
        }
    }

    // References and pointers only: the command and both switches must outlive the writer.
    const Command& command_;
    const Arg& help_;
    const Arg* version_;
    bool long_help_exists_;
    bool use_long_;
};

bool long_help_exists(const Command& command) {
    return std::any_of(command.args.begin(), command.args.end(), [](const Arg& a) {
        return a.kind == Kind::Enum &&
               std::any_of(a.values.begin(), a.values.end(), [](const PossibleValue& v) { return !v.help.empty(); });
    });
}

Arg switch_arg(std::string name, char short_name, std::string help) {
    Arg a;
    // The name is copied here before it is moved into `long_name`; the other order would leave the
    // id without its text.
    a.id = name;
    a.long_name = std::move(name);
    a.short_name = short_name;
    a.kind = Kind::Switch;
    a.help = std::move(help);
    return a;
}

}  // namespace

Arg help_arg() { return switch_arg("help", 'h', ""); }

Arg version_arg() { return switch_arg("version", 'V', "Print version"); }

std::string help_for(const Command& command, std::string_view bin, bool long_help) {
    const Arg help = help_arg();
    const Arg version = version_arg();
    const bool exists = long_help_exists(command);
    // Without any value help, --help gives the same text as -h, and the help row does not point to
    // a longer form.
    HelpWriter writer(command, help, command.version.empty() ? nullptr : &version, exists, long_help && exists);
    return writer.write(bin);
}

}  // namespace vrk::cli::detail
