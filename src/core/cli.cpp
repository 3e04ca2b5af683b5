/*
 * Parses a command line against a Command's options and yields either typed Values or an Exit with
 * the code and text to print. Parser builds one lookup table from the command's options and the
 * built-in switches, then walks the arguments; long and short forms meet in act(), which stores a
 * switch, ends with help or version text, or passes a value on to be parsed. An option without an
 * attached value is remembered in pending_ until the next argument. Defaults are filled in only
 * after the walk succeeds, and the first problem met ends the parse.
 */
#include "core/cli.hpp"

#include "core/cli_help.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace vrk::cli {

namespace {

using detail::display;
using detail::display_name;
using detail::help_arg;
using detail::help_for;
using detail::quote_if_spaced;
using detail::takes_value;
using detail::value_names;
using detail::version_arg;

constexpr std::string_view kTryHelp = "\n\nFor more information, try '--help'.\n";

enum class Action { Value, Help, Version };

// One row of the option table, built-in switches included.
struct Spec {
    // Points into Command::args or at the parser's own help_ and version_, so it is valid only
    // while those stay in place.
    const Arg* arg;
    Action action;
    std::size_t index;  // into Command::args, for Action::Value
};

// Jaro similarity over Unicode scalars.
double jaro(std::string_view a_text, std::string_view b_text) {
    const auto scalars = [](std::string_view t) {
        std::u32string out;
        // The decoding below takes each length from the lead byte and reads the continuation bytes
        // without a bounds check, so it depends on valid UTF-8 here.
        const std::string valid = unicode::to_valid_utf8(t);
        for (std::size_t i = 0; i < valid.size();) {
            const auto lead = static_cast<unsigned char>(valid[i]);
            const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
            for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
            out.push_back(c);
            i += len;
        }
        return out;
    };
    const std::u32string a = scalars(a_text);
    const std::u32string b = scalars(b_text);
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;

    // Equal characters count as a match only within this distance of each other: for lengths 4 and
    // 4 it is 4 / 2 - 1 = 1. The next line keeps the unsigned subtraction from wrapping for very
    // short texts.
    std::size_t range = std::max(a.size(), b.size()) / 2;
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> a_flags(a.size(), false);
    std::vector<bool> b_flags(b.size(), false);
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > range ? i - range : 0;
        const std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // Each character of b is used up by its first match, so a repeated letter in a cannot
            // match the same one twice.
            if (!b_flags[j] && a[i] == b[j]) {
                a_flags[i] = true;
                b_flags[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    // Walks the matched characters of both texts in order and counts the places where they differ;
    // half of that is the number of transpositions. Both sides have equally many flags set, so the
    // search for the next flag in b stays in range. "prot" against "port" has 4 matches and 2
    // differing places, hence 1 transposition and a score of (1 + 1 + 3/4) / 3, about 0.92.
    std::size_t transpositions = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_flags[i]) continue;
        while (!b_flags[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    transpositions /= 2;
    const double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            static_cast<double>(matches - transpositions) / m) /
           3.0;
}

// The most similar candidate above the confidence threshold; on a tie the
// later one.
std::optional<std::string> similar(std::string_view text, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    double best_score = 0.0;
    for (const auto& c : candidates) {
        const double score = jaro(text, c);
        if (score > 0.7 && (!best || score >= best_score)) {
            best = c;
            best_score = score;
        }
    }
    return best;
}

enum class IntError { Empty, InvalidDigit, PosOverflow, NegOverflow };

std::string_view describe(IntError e) {
    switch (e) {
        case IntError::Empty: return "cannot parse integer from empty string";
        case IntError::InvalidDigit: return "invalid digit found in string";
        case IntError::PosOverflow: return "number too large to fit in target type";
        case IntError::NegOverflow: return "number too small to fit in target type";
    }
    return "";
}

// Decimal integer with an optional sign ("-" only when signed); digits are
// checked one by one, so an overflow is reported at the digit that causes it.
template <class T>
std::variant<T, IntError> parse_int(std::string_view s) {
    constexpr bool is_signed = std::numeric_limits<T>::is_signed;
    if (s.empty()) return IntError::Empty;
    bool negative = false;
    std::string_view digits = s;
    // A sign alone is an invalid digit, not an empty number. For an unsigned type the "-" stays in
    // `digits`, so "-5" fails in the loop as an invalid digit.
    if (s[0] == '+' || s[0] == '-') {
        if (s.size() == 1) return IntError::InvalidDigit;
        if (s[0] == '+') {
            digits = s.substr(1);
        } else if (is_signed) {
            negative = true;
            digits = s.substr(1);
        }
    }
    T result = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return IntError::InvalidDigit;
        const T d = static_cast<T>(c - '0');
        if (!negative) {
            // Tested before multiplying, so the arithmetic itself does not overflow. For a 64-bit
            // unsigned type with 1844674407370955161 read so far, a next digit 5 just fits (the
            // limit is that same number), while 6 lowers the limit by one and is refused.
            if (result > (std::numeric_limits<T>::max() - d) / 10) return IntError::PosOverflow;
            result = static_cast<T>(result * 10 + d);
        } else {
            // Negative numbers are built downwards, because the smallest value of a signed type
            // has no positive counterpart to negate. The division rounds towards zero, which gives
            // the exact lower limit for `result`.
            if (result < (std::numeric_limits<T>::min() + d) / 10) return IntError::NegOverflow;
            result = static_cast<T>(result * 10 - d);
        }
    }
    return result;
}

// Decodes one scalar at `pos`; the byte length, or 0 when the bytes there are
// not valid UTF-8.
std::size_t scalar_length(std::string_view text, std::size_t pos) {
    // Tries growing prefixes: a sequence cut short is not valid UTF-8, so the first valid prefix
    // is exactly one scalar. For a two-byte letter, length 1 fails and length 2 is returned.
    for (std::size_t len = 1; len <= 4 && pos + len <= text.size(); ++len) {
        if (unicode::is_valid_utf8(text.substr(pos, len))) return len;
    }
    return 0;
}

// The file name of the program's path, or the command name when there is none.
std::string program_name(const Command& command, const std::vector<std::string>& args) {
    // Trailing slashes are dropped first, so "/opt/tool/" gives "tool". A path of "/" keeps its
    // slash, leaves an empty file name and falls back to the command name, as do "." and "..".
    if (args.empty()) return command.name;
    std::string_view path = args[0];
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (file.empty() || file == "." || file == ".." || !unicode::is_valid_utf8(file)) return command.name;
    return std::string(file);
}

}  // namespace

// ---------------------------------------------------------------- values

bool Values::given(std::string_view id) const {
    // An id the command does not declare is a mistake in the calling code and throws; a declared
    // option that was not on the command line gives false, even when its default supplied a value.
    if (ids_.find(id) == ids_.end()) throw std::logic_error("no such option: " + std::string(id));
    const auto it = entries_.find(id);
    return it != entries_.end() && it->second.given;
}

// Returns the default's value as well as a given one. Null means the option is declared but has
// neither; the pointer refers into this object.
const Value* Values::find(std::string_view id) const {
    if (ids_.find(id) == ids_.end()) throw std::logic_error("no such option: " + std::string(id));
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second.value;
}

// Holds only what the command line supplied, in order; a default does not appear here. The empty
// vector is static so that the returned reference outlives the call.
const std::vector<Value>& Values::given_values(std::string_view id) const {
    static const std::vector<Value> none;
    if (ids_.find(id) == ids_.end()) throw std::logic_error("no such option: " + std::string(id));
    const auto it = entries_.find(id);
    return it == entries_.end() ? none : it->second.given_values;
}

void Values::throw_type_mismatch(std::string_view id) {
    throw std::logic_error("option " + std::string(id) + " holds another type");
}

// ---------------------------------------------------------------- parser

class Parser {
public:
    // Keeps references to both parameters, which must outlive the parser. The built-in switches go
    // into the table after the command's own options, which decides who wins when names clash.
    Parser(const Command& command, const std::vector<std::string>& args)
        : command_(command), args_(args), bin_(program_name(command, args)), help_(help_arg()),
          version_(version_arg()) {
        for (std::size_t i = 0; i < command_.args.size(); ++i) specs_.push_back({&command_.args[i], Action::Value, i});
        specs_.push_back({&help_, Action::Help, 0});
        // With an empty version text there is no built-in version switch, and asking for one is
        // reported like any unknown option.
        if (!command_.version.empty()) specs_.push_back({&version_, Action::Version, 0});
        given_.assign(command_.args.size(), false);
        // Registers options that may end up without a value too, so that Values can tell an unset
        // option from an undeclared id.
        for (const auto& a : command_.args) values_.ids_.insert(a.id);
    }

    // Can be used once, since it moves the collected values out. Because the walk comes first, a
    // help request or a command-line error is returned before any default is parsed.
    std::variant<Values, Exit> run() {
        if (auto exit = walk()) return std::move(*exit);
        // Defaults, parsed like given values.
        for (std::size_t i = 0; i < command_.args.size(); ++i) {
            const Arg& a = command_.args[i];
            if (given_[i]) continue;
            // A default that does not parse ends the run with the same error text as a bad given
            // value. An option with no default gets no entry, except a switch, which becomes
            // false.
            if (a.default_text) {
                auto parsed = parse_value(a, *a.default_text);
                if (auto* exit = std::get_if<Exit>(&parsed)) return std::move(*exit);
                values_.entries_[a.id] = {std::get<Value>(std::move(parsed)), false, {}};
            } else if (a.kind == Kind::Switch) {
                values_.entries_[a.id] = {Value(false), false, {}};
            }
        }
        return std::move(values_);
    }

private:
    // Handles the arguments after the program name from left to right. There are no positional
    // arguments: a word is accepted only as the value of a waiting option.
    std::optional<Exit> walk() {
        bool trailing = false;
        for (std::size_t k = 1; k < args_.size(); ++k) {
            const std::string& raw = args_[k];
            if (!trailing) {
                // After "--" nothing is read as an option or as a value, so any further argument
                // is refused. An option waiting at that point stays without its value: "--out --
                // x" fails on "x", and "--out --" fails at the end.
                if (raw == "--") {
                    trailing = true;
                    continue;
                }
                if (raw.size() > 2 && raw.compare(0, 2, "--") == 0) {
                    if (auto exit = long_arg(std::string_view(raw).substr(2))) return exit;
                    continue;
                }
                // A leading dash marks an option even while another waits for its value, so a
                // negative number has to be attached, as in "--offset=-5". A lone "-" is too short
                // for this test and can be taken as a value.
                if (raw.size() > 1 && raw[0] == '-') {
                    if (auto exit = short_cluster(std::string_view(raw).substr(1))) return exit;
                    continue;
                }
                if (pending_) {
                    // Cleared before the value is stored; otherwise the next option would be
                    // refused as though this one were still waiting.
                    const std::size_t index = *pending_;
                    pending_.reset();
                    if (auto exit = take_value(index, raw)) return exit;
                    continue;
                }
            }
            return unexpected(unicode::to_valid_utf8(raw));
        }
        if (pending_) return value_required(command_.args[*pending_]);
        return std::nullopt;
    }

    // Splits at the first "=", so "--set=a=b" carries the value "a=b". "--set=" carries an empty
    // value, which is different from no value: it does not wait for the next argument.
    std::optional<Exit> long_arg(std::string_view body) {
        const auto eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        std::optional<std::string_view> attached;
        if (eq != std::string_view::npos) attached = body.substr(eq + 1);

        const Spec* spec = nullptr;
        if (unicode::is_valid_utf8(name)) {
            // The search runs on after a hit, so the last match wins and a built-in switch takes
            // precedence over a command's option of the same name.
            for (const auto& s : specs_) {
                if (!s.arg->long_name.empty() && s.arg->long_name == name) spec = &s;
            }
        }
        if (spec == nullptr) {
            const std::string shown = unicode::to_valid_utf8(name);
            std::vector<std::string> longs;
            for (const auto& s : specs_) {
                if (!s.arg->long_name.empty()) longs.push_back(s.arg->long_name);
            }
            return unexpected("--" + shown, similar(shown, longs));
        }
        return act(*spec, attached, true);
    }

    // Reads one dash followed by several letters. Switches are acted on one by one until a letter
    // takes a value, which then claims the rest: with a switch v and a valued o, "-vofile" and
    // "-vo=file" both set v and give o "file", while "-vo" leaves o waiting.
    std::optional<Exit> short_cluster(std::string_view flags) {
        std::size_t pos = 0;
        while (pos < flags.size()) {
            // Steps by whole characters so that an error message shows a complete one. Only
            // single-byte letters can match a short name.
            const std::size_t len = scalar_length(flags, pos);
            if (len == 0) return unexpected("-" + unicode::to_valid_utf8(flags.substr(pos)));
            const std::string_view letter = flags.substr(pos, len);
            pos += len;
            const Spec* spec = nullptr;
            if (len == 1) {
                for (const auto& s : specs_) {
                    if (s.arg->short_name != '\0' && s.arg->short_name == letter[0]) spec = &s;
                }
            }
            if (spec == nullptr) return unexpected("-" + std::string(letter));

            if (takes_value(*spec->arg)) {
                std::optional<std::string_view> attached;
                std::string_view rest = flags.substr(pos);
                // Only one "=" is dropped, so "-o==x" gives "=x".
                if (!rest.empty()) attached = rest[0] == '=' ? rest.substr(1) : rest;
                return act(*spec, attached, false);
            }
            // A value attached to a switch ("-k=yes") is refused like "--insecure=yes".
            if (pos < flags.size() && flags[pos] == '=') return act(*spec, flags.substr(pos + 1), false);
            if (auto exit = act(*spec, std::nullopt, false)) return exit;
        }
        return std::nullopt;
    }

    // A known option met on the command line, with its attached value if any.
    std::optional<Exit> act(const Spec& spec, std::optional<std::string_view> attached, bool is_long) {
        const Arg& a = *spec.arg;
        // Tested before the waiting option, so in "--out --verbose=1" the complaint is about the
        // value on the switch, not about the missing one.
        if (!takes_value(a) && attached) {
            return error("unexpected value '" + unicode::to_valid_utf8(*attached) + "' for '" + display_name(a) +
                             "' found; no more were expected",
                         std::nullopt, usage());
        }
        // An option still waiting for its value gets none.
        if (pending_) return value_required(command_.args[*pending_]);

        // Help and version end the parse with code 0 at once, so later arguments are not examined,
        // while an earlier error has already been returned. is_long matters only for the help
        // text.
        switch (spec.action) {
            case Action::Help: return Exit{0, help_for(command_, bin_, is_long), {}};
            case Action::Version: return Exit{0, command_.name + " " + command_.version + "\n", {}};
            case Action::Value: break;
        }
        // Meaningful only from here on: the built-in switches carry a placeholder 0 that would
        // otherwise name the command's first option.
        const std::size_t index = spec.index;
        if (takes_value(a)) {
            if (!attached) {
                // Whether the option was given before is checked in take_value, once the value
                // arrives.
                pending_ = index;
                return std::nullopt;
            }
            return take_value(index, std::string(*attached));
        }
        // A repeated switch is refused without looking at `repeatable`, which counts only for
        // options with values.
        if (given_[index]) return given_twice(a);
        given_[index] = true;
        values_.entries_[a.id] = {Value(true), true, {Value(true)}};
        return std::nullopt;
    }

    std::optional<Exit> take_value(std::size_t index, const std::string& text) {
        const Arg& a = command_.args[index];
        // Comes before parsing, so a second value is reported as a repetition even if it is
        // malformed too.
        if (given_[index] && !a.repeatable) return given_twice(a);
        auto parsed = parse_value(a, text);
        if (auto* exit = std::get_if<Exit>(&parsed)) return std::move(*exit);
        given_[index] = true;
        auto& entry = values_.entries_[a.id];
        // Keeps the latest value here and adds each one to given_values: "--tag a --tag b" leaves
        // "b" as the value and both in the list.
        entry.value = std::get<Value>(std::move(parsed));
        entry.given = true;
        entry.given_values.push_back(entry.value);
        return std::nullopt;
    }

    // Turns text into a value of the option's kind, for given values and defaults alike. It
    // changes nothing in the parser; storing the result is left to the caller.
    std::variant<Value, Exit> parse_value(const Arg& a, const std::string& text) const {
        const std::string shown_arg = display(a);
        switch (a.kind) {
            case Kind::Text:
                if (!unicode::is_valid_utf8(text)) return invalid_utf8();
                return Value(text);
            case Kind::Path:
                // An empty path counts as a missing value, whereas empty text is accepted. Path
                // bytes are not checked as UTF-8, because file names may hold other bytes.
                if (text.empty()) return value_required(a);
                return Value(std::filesystem::path(text));
            case Kind::Switch:
            case Kind::Boolean:
                if (text == "true") return Value(true);
                if (text == "false") return Value(false);
                return invalid_value(a, unicode::to_valid_utf8(text));
            case Kind::Enum:
                for (std::size_t i = 0; i < a.values.size(); ++i) {
                    // The stored choice is the position in the option's list, so reordering that
                    // list changes what a given index means to its readers.
                    if (a.values[i].name == text) return Value(Choice{i});
                }
                return invalid_value(a, unicode::to_valid_utf8(text));
            case Kind::U16:
            case Kind::I32: {
                if (!unicode::is_valid_utf8(text)) return invalid_utf8();
                // Both kinds are read as 64-bit first, so that a number outside the narrower range
                // can be named along with the range: 70000 for U16 gives "70000 is not in
                // 0..=65535". Only a number too big for 64 bits gets the overflow text.
                const auto n = parse_int<std::int64_t>(text);
                if (const auto* e = std::get_if<IntError>(&n)) {
                    return error("invalid value '" + text + "' for '" + shown_arg + "': " + std::string(describe(*e)));
                }
                const std::int64_t v = std::get<std::int64_t>(n);
                const std::int64_t lo = a.kind == Kind::U16 ? 0 : std::numeric_limits<std::int32_t>::min();
                const std::int64_t hi = a.kind == Kind::U16 ? 65535 : std::numeric_limits<std::int32_t>::max();
                if (v < lo || v > hi) {
                    const std::string s = std::to_string(v);
                    return error("invalid value '" + s + "' for '" + shown_arg + "': " + s + " is not in " +
                                 std::to_string(lo) + "..=" + std::to_string(hi));
                }
                return Value(v);
            }
            case Kind::U64: {
                if (!unicode::is_valid_utf8(text)) return invalid_utf8();
                const auto n = parse_int<std::uint64_t>(text);
                if (const auto* e = std::get_if<IntError>(&n)) {
                    return error("invalid value '" + text + "' for '" + shown_arg + "': " + std::string(describe(*e)));
                }
                return Value(std::get<std::uint64_t>(n));
            }
        }
        return error("unsupported option kind");
    }

    // "Usage: <bin> [OPTIONS]".
    std::string usage() const {
        std::string out = "Usage: " + bin_;
        if (!command_.args.empty()) out += " [OPTIONS]";
        return out;
    }

    // Fixes the layout of the error texts: message, optional tip, optional usage line, then the
    // hint about help. They all end with code 2 and go to the error stream.
    static Exit error(const std::string& message, const std::optional<std::string>& tip = std::nullopt,
                      const std::optional<std::string>& usage_line = std::nullopt) {
        std::string text = "error: " + message;
        if (tip) text += "\n\n  tip: " + *tip;
        if (usage_line) text += "\n\n" + *usage_line;
        text += kTryHelp;
        return Exit{2, {}, std::move(text)};
    }

    Exit unexpected(const std::string& shown, const std::optional<std::string>& similar_long = std::nullopt) const {
        std::optional<std::string> tip;
        if (similar_long) tip = "a similar argument exists: '--" + *similar_long + "'";
        return error("unexpected argument '" + shown + "' found", tip, usage());
    }

    // An empty `shown` means that no value was supplied: it selects the other message and leaves
    // out the tip. value_required relies on this, and so does "--mode=" for an enum option.
    Exit invalid_value(const Arg& a, const std::string& shown) const {
        const auto names = value_names(a);
        std::string message = shown.empty() ? "a value is required for '" + display(a) + "' but none was supplied"
                                            : "invalid value '" + shown + "' for '" + display(a) + "'";
        if (!names.empty()) {
            message += "\n  [possible values: ";
            for (std::size_t i = 0; i < names.size(); ++i) message += (i ? ", " : "") + quote_if_spaced(names[i]);
            message += "]";
        }
        std::optional<std::string> tip;
        if (!shown.empty()) {
            if (auto s = similar(shown, names)) tip = "a similar value exists: '" + *s + "'";
        }
        return error(message, tip);
    }

    Exit value_required(const Arg& a) const { return invalid_value(a, ""); }

    Exit given_twice(const Arg& a) const {
        return error("the argument '" + display_name(a) + "' cannot be used multiple times", std::nullopt, usage());
    }

    Exit invalid_utf8() const {
        return error("invalid UTF-8 was detected in one or more arguments", std::nullopt, usage());
    }

    const Command& command_;
    const std::vector<std::string>& args_;
    std::string bin_;
    Arg help_;
    Arg version_;
    std::vector<Spec> specs_;
    // Runs parallel to command_.args. It is set by the command line only, so run() can tell which
    // options still need their default.
    std::vector<bool> given_;
    std::optional<std::size_t> pending_;  // option waiting for its value
    Values values_;
};

std::variant<Values, Exit> parse(const Command& command, const std::vector<std::string>& args) {
    return Parser(command, args).run();
}

// Returns only when parsing succeeds; otherwise it prints the text and ends the process. std::exit
// does not unwind the stack, so destructors of the callers' local objects do not run.
Values parse_or_exit(const Command& command, int argc, char** argv) {
    std::vector<std::string> args;
    // A null entry becomes an empty string instead of being skipped, so the later arguments keep
    // their positions and the first stays the program's path.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    auto result = parse(command, args);
    if (auto* values = std::get_if<Values>(&result)) return std::move(*values);
    const Exit& exit = std::get<Exit>(result);
    if (!exit.stdout_text.empty()) std::fwrite(exit.stdout_text.data(), 1, exit.stdout_text.size(), stdout);
    if (!exit.stderr_text.empty()) std::fwrite(exit.stderr_text.data(), 1, exit.stderr_text.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit.code);
}

std::string render_help(const Command& command, std::string_view bin_name, bool long_help) {
    return help_for(command, bin_name, long_help);
}

}  // namespace vrk::cli
