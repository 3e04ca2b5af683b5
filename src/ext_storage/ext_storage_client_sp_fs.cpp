/*
 * Exports a card's data to a folder, either as JSON of the whole record or as a fixed XML
 * document. export_all_data_to_folder settles folder, format and overwrite mode, then posts
 * write_export to the blocking pool, which picks a file name and calls the matching writer. For
 * XML, writing_simple converts the card's fields into a Texts record, and render walks the
 * kDocument table to lay them out. Both writers end in write_whole, which creates the file. The
 * text helpers at the top work on UTF-8 views, so the text behind a view must outlive it.
 */
#include "ext_storage/ext_storage_client_sp_fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/blocking_pool.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace vrk::ext_storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = kFsClientLogTarget;

// How often an export with overwrite off draws a new name for a taken one.
constexpr int kNameDraws = 64;

// ---------------------------------------------------------------- text helpers

// One character: its code point (-1 for an ill-formed sequence) and where it ends.
struct Char {
    UChar32 code;
    std::size_t end;
};

Char char_at(std::string_view text, std::size_t pos) {
    const auto length = static_cast<std::int32_t>(text.size());
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c = 0;
    // U8_NEXT moves i forward by at least one byte, also over an ill-formed sequence, for which c
    // turns negative. Loops that continue from the returned end therefore always finish. pos must
    // lie inside the text.
    U8_NEXT(text.data(), i, length, c);
    return {c, static_cast<std::size_t>(i)};
}

// An ill-formed sequence is not white space, so runs_of makes it part of a word.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_numeric(UChar32 c) {
    if (c < 0) return false;
    // This is wider than the ASCII digits: Roman numeral characters and fractions such as ½ count
    // as well.
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// XML 1.0's Char production: tab, line feed, carriage return and U+0020 up,
// without the surrogates, U+FFFE and U+FFFF. An ill-formed sequence (-1) is none.
bool is_xml_char(UChar32 c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

UChar32 first_char(std::string_view text) { return text.empty() ? -1 : char_at(text, 0).code; }

UChar32 last_char(std::string_view text) {
    if (text.empty()) return -1;
    auto i = static_cast<std::int32_t>(text.size());
    UChar32 c = 0;
    // Decodes backwards from the end, so a last character of several bytes is read whole and not
    // as its final byte.
    U8_PREV(text.data(), 0, i, c);
    return c;
}

// The text cut into runs of white space and runs of anything else (words), in order.
struct Run {
    std::string_view text;
    bool word;
};

// Joined together, the runs give back the input exactly; without_word relies on that to keep
// spacing. "Rue  Haute 5" is cut into "Rue", two spaces, "Haute", one space and "5". The views
// point into the argument.
std::vector<Run> runs_of(std::string_view text) {
    std::vector<Run> runs;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t begin = pos;
        const bool word = !is_space(char_at(text, pos).code);
        while (pos < text.size()) {
            const Char c = char_at(text, pos);
            // Stops at the first character of the other kind: white space when inside a word,
            // anything else when inside white space.
            if (is_space(c.code) == word) break;
            pos = c.end;
        }
        runs.push_back({text.substr(begin, pos - begin), word});
    }
    return runs;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    for (const Run& run : runs_of(text))
        if (run.word) words.push_back(run.text);
    return words;
}

// The text without the words equal to `word` (white space kept).
std::string without_word(std::string_view text, std::string_view word) {
    std::string out;
    for (const Run& run : runs_of(text))
        if (!run.word || run.text != word) out += run.text;
    return out;
}

// Every pair of adjacent spaces made one, left to right without overlap.
std::string halve_double_spaces(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Skips the second space of a pair, so three spaces become two: the first pair gives one
        // and the third is copied by itself.
        if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
    }
    return out;
}

// Gives one piece more than there are full stops, and pieces may be empty. "01.02.2020" gives
// "01", "02" and "2020"; an empty text gives one empty piece.
std::vector<std::string_view> split_at_full_stops(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto stop = text.find('.', start);
        pieces.push_back(text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
        if (stop == std::string_view::npos) return pieces;
        start = stop + 1;
    }
}

// year-month-day from day, month name and optional year pieces.
std::string birth_date_of(const std::vector<std::string_view>& pieces) {
    // Callers must pass two or three pieces, since the first two are read unchecked. "12", "MAAR",
    // "1980" gives "1980-03-12". With two pieces the year part is empty, and the day is copied as
    // it stands.
    const std::string_view year = pieces.size() == 3 ? pieces[2] : std::string_view();
    return std::string(year) + "-" + resolve_month_name_to_number(pieces[1]) + "-" + std::string(pieces[0]);
}

// ---------------------------------------------------------------- the document

// The texts of the document's elements.
struct Texts {
    // A text that is not filled in stays empty, and its element is still written.
    std::string date, time;
    std::string firstname, altfirstname, thirdnameinitial, name, birthdate, birthlocation, cardnumber, chipnumber,
        gender, nationality, nationalnumber, delivery_municipality, startdate, enddate, doctype;
    std::string fullstreet, street, number, zipcode, municipality;
};

enum class Tag { open, leaf, close };

// One step of the document: a start tag on a new indented line (open), an
// element with its text on a new indented line (leaf), or an end tag right
// after what precedes it (close). A leaf's text is a member of Texts, or fixed.
struct Row {
    Tag tag;
    std::string_view name;
    // When this is null, render uses the fixed text instead.
    std::string Texts::*text = nullptr;
    std::string_view fixed{};
};

constexpr Row open(std::string_view name) { return {Tag::open, name}; }
constexpr Row close(std::string_view name) { return {Tag::close, name}; }
constexpr Row leaf(std::string_view name, std::string Texts::*text) { return {Tag::leaf, name, text}; }
constexpr Row fixed(std::string_view name, std::string_view text) { return {Tag::leaf, name, nullptr, text}; }

// The rows are in document order, and each open needs its close at the right place. render takes
// the nesting from the rows alone and does not check that the names match.
constexpr Row kDocument[] = {
    open("eid"),
    open("status"),
    fixed("code", "0"),
    fixed("desc", "OK"),
    leaf("date", &Texts::date),
    leaf("time", &Texts::time),
    close("status"),
    open("data"),
    open("indentity"),
    leaf("firstname", &Texts::firstname),
    leaf("altfirstname", &Texts::altfirstname),
    leaf("thirdnameinitial", &Texts::thirdnameinitial),
    leaf("name", &Texts::name),
    leaf("birthdate", &Texts::birthdate),
    leaf("birthlocation", &Texts::birthlocation),
    leaf("cardnumber", &Texts::cardnumber),
    leaf("chipnumber", &Texts::chipnumber),
    leaf("gender", &Texts::gender),
    leaf("nationality", &Texts::nationality),
    leaf("nationalnumber", &Texts::nationalnumber),
    leaf("deliveryMunicipality", &Texts::delivery_municipality),
    leaf("startdate", &Texts::startdate),
    leaf("enddate", &Texts::enddate),
    leaf("doctype", &Texts::doctype),
    close("indentity"),
    open("address"),
    leaf("fullstreet", &Texts::fullstreet),
    open("parsedstreet"),
    leaf("street", &Texts::street),
    leaf("number", &Texts::number),
    fixed("numberExtra", ""),
    close("parsedstreet"),
    leaf("zipcode", &Texts::zipcode),
    leaf("municipality", &Texts::municipality),
    fixed("isLeavingAbroad", "0"),
    close("address"),
    close("data"),
    close("eid"),
};

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

std::string render(const Texts& texts) {
    std::string out(kDeclaration);
    int depth = 0;
    auto new_line = [&] {
        // At depth 0 nothing is added, because the declaration already ends in a line feed. Deeper
        // levels get two spaces each: "status" at depth 1 is indented by two, "code" at depth 2 by
        // four.
        if (depth > 0) out += '\n' + std::string(static_cast<std::size_t>(2 * depth), ' ');
    };
    for (const Row& row : kDocument) {
        switch (row.tag) {
            case Tag::open:
                new_line();
                out += "<" + std::string(row.name) + ">";
                ++depth;
                break;
            case Tag::leaf:
                new_line();
                out += "<" + std::string(row.name) + ">";
                // Only the texts are escaped; element names come from the table and go out as they
                // are.
                out += xml_escape(row.text ? texts.*row.text : row.fixed);
                out += "</" + std::string(row.name) + ">";
                break;
            case Tag::close:
                // An end tag gets no line of its own, so the depth is lowered without calling
                // new_line.
                --depth;
                out += "</" + std::string(row.name) + ">";
                break;
        }
    }
    return out;
}

std::string text_of(const std::optional<std::string>& text) { return text.value_or(std::string()); }

// ---------------------------------------------------------------- files

std::error_code write_whole(const fs::path& folder, const std::string& name, std::string_view bytes,
                            Existing existing) {
    log::event(kTarget, log::Level::Debug, "==> export data read to file: " + (folder / name).string());
    // The folder must already exist, as nothing here creates it. O_DIRECTORY makes the open fail
    // if the path is something other than a directory, and the caller then gets the errno value.
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return {errno, std::generic_category()};
    // The name passes the plain-name check of the shared path validator there.
    // Card data (national number, address, photo) is for this user alone.
    const auto written = core::write_file_atomic(folder_fd, name, bytes, core::kOwnerOnly,
                                                 {.replace = existing == Existing::replace, .exact_perms = true});
    ::close(folder_fd);
    return written;
}

std::optional<fs::path> home_folder() {
    // HOME takes precedence; when it is unset or empty, the password database entry of the real
    // user id is used.
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    // The strings of entry live in this buffer, so pw_dir has to be copied into a path before
    // returning. If the entry does not fit, the lookup fails and the result is empty.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::uint16_t random_number() {
    // One generator per thread, so tasks running in parallel on the pool need no lock. Both 0 and
    // 65535 can be drawn.
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 65535)(generator));
}

std::string export_file_name(commons::ExtStorageFormat format, bool overwrite) {
    const std::string_view extension = format == commons::ExtStorageFormat::XML ? ".xml" : ".json";
    // With overwrite on, the name is fixed, so each export replaces the previous one of the same
    // format. Otherwise a number is added, as in "eidcard_40213.xml".
    if (overwrite) return "eidcard" + std::string(extension);
    return "eidcard_" + std::to_string(random_number()) + std::string(extension);
}

// The writer task: with overwrite off, a taken name is drawn again.
void write_export(const fs::path& folder, commons::ExtStorageFormat format, bool overwrite,
                  const commons::AllData& data) {
    // Both writers need the same signature to be chosen through one pointer. They take the record
    // by value, so each draw works on its own copy and data stays intact for the next.
    const auto writer = format == commons::ExtStorageFormat::XML ? &write_xml_to_file : &write_json_to_file;
    const Existing existing = overwrite ? Existing::replace : Existing::keep;
    for (int draw = 0; draw < kNameDraws; ++draw) {
        // Only a name that is already taken leads to another draw; any other result, success
        // included, ends the task.
        if (writer(folder, export_file_name(format, overwrite), data, existing) != std::errc::file_exists) return;
    }
    log::event(kTarget, log::Level::Warn,
               "External storage export dropped: " + std::to_string(kNameDraws) + " file names drawn in " +
                   folder.string() + " were all taken");
}

}  // namespace

// ---------------------------------------------------------------- conversions

std::pair<std::string, std::string> parse_street(const std::optional<std::string>& street_and_number) {
    log::Span span(kTarget, "parse_street");
    if (!street_and_number) return {};
    const std::string& s = *street_and_number;
    // A number in front wins over one at the end. "5 Rue Haute" and "Rue Haute 5" both give "Rue
    // Haute" and "5". "Laan 12B" neither starts nor ends with a numeric character, so it comes
    // back whole with an empty number.
    const bool number_first = is_numeric(first_char(s));
    if (!number_first && !is_numeric(last_char(s))) return {s, ""};
    const auto words = words_of(s);
    // A single word such as "12" stays the street, since splitting it would leave the street
    // empty.
    if (words.size() < 2) return {s, ""};
    const std::string number(number_first ? words.front() : words.back());
    // Removing the number leaves the space that stood beside it, which the trim takes off.
    return {std::string(unicode::trim(without_word(s, number))), number};
}

std::string resolve_birthdate(const std::optional<std::string>& birth_date) {
    log::Span span(kTarget, "resolve_birthdate");
    if (!birth_date) return "1970-01-01";
    const std::string_view c = unicode::trim(*birth_date);
    const std::string t = halve_double_spaces(c);
    // Spaces are tested before full stops, so a text holding both is cut at white space. "12 MAAR
    // 1980" and "12.MAAR.1980" both give "1980-03-12".
    if (c.find(' ') != std::string_view::npos) {
        const auto words = words_of(t);
        return words.size() == 2 || words.size() == 3 ? birth_date_of(words) : *birth_date;
    }
    if (c.find('.') != std::string_view::npos) {
        const auto pieces = split_at_full_stops(t);
        return pieces.size() == 2 || pieces.size() == 3 ? birth_date_of(pieces) : *birth_date;
    }
    // A text with neither separator, or with the wrong number of pieces above, is returned as
    // received, without the trimming.
    return *birth_date;
}

std::string resolve_validity(const std::optional<std::string>& validity) {
    log::Span span(kTarget, "resolve_validity");
    if (!validity) return "";
    // The pieces below are views into t, so it must stay alive until the result is built.
    const std::string t = halve_double_spaces(unicode::trim(*validity));
    const auto pieces = split_at_full_stops(t);
    if (pieces.size() != 2 && pieces.size() != 3) return *validity;
    const std::string_view year = pieces.size() == 3 ? pieces[2] : std::string_view();
    // The month goes from number to name here, the reverse of the birth date: "01.02.2020" gives
    // "2020-FEB-01".
    return std::string(year) + "-" + resolve_month_number_to_name(pieces[1]) + "-" + std::string(pieces[0]);
}

std::string resolve_month_name_to_number(std::string_view month) {
    log::Span span(kTarget, "resolve_month_name_to_number");
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"JAN", "01"},  {"FEB", "02"},  {"FEV", "02"},  {"MAAR", "03"}, {"MARS", "03"}, {"MÄR", "03"},
        {"APR", "04"},  {"AVR", "04"},  {"MEI", "05"},  {"MAI", "05"},  {"JUN", "06"},  {"JUIN", "06"},
        {"JUL", "07"},  {"JUIL", "07"}, {"AUG", "08"},  {"AOUT", "08"}, {"SEP", "09"},  {"SEPT", "09"},
        {"OKT", "10"},  {"OCT", "10"},  {"NOV", "11"},  {"DEC", "12"},  {"DEZ", "12"},
    };
    // Trimming and upper-casing let " mei " match "MEI", so new table entries must be in upper
    // case.
    const std::string key = unicode::to_upper(unicode::trim(month));
    for (const auto& [name, number] : kNames)
        if (key == name) return std::string(number);
    // A name outside the table gives the same result as "JAN".
    return "01";
}

std::string resolve_month_number_to_name(std::string_view month) {
    log::Span span(kTarget, "resolve_month_number_to_name");
    static constexpr std::pair<std::string_view, std::string_view> kNumbers[] = {
        {"02", "FEB"}, {"2", "FEB"}, {"03", "MAAR"}, {"3", "MAAR"}, {"04", "APR"}, {"4", "APR"},
        {"05", "MEI"}, {"5", "MEI"}, {"06", "JUN"},  {"6", "JUN"},  {"07", "JUL"}, {"7", "JUL"},
        {"08", "AUG"}, {"8", "AUG"}, {"09", "SEP"},  {"9", "SEP"},  {"10", "OKT"}, {"11", "NOV"},
        {"12", "DEC"},
    };
    for (const auto& [number, name] : kNumbers)
        if (month == number) return std::string(name);
    return "JAN";
}

std::pair<std::string, std::string> split_first_names(const std::optional<std::string>& first_names) {
    const std::string text = text_of(first_names);
    const auto words = words_of(text);
    if (words.empty()) return {};
    // "Jan Piet Karel" gives "Jan" and "PietKarel": the first word is taken out, then the spaces
    // are erased. Only the plain space is erased; other white space stays.
    std::string others = without_word(text, words.front());
    std::erase(others, ' ');
    return {std::string(words.front()), others};
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Char c = char_at(text, pos);
        const std::string_view bytes = text.substr(pos, c.end - pos);
        // Moves on before the switch, so every branch continues with the next character.
        pos = c.end;
        switch (c.code) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // A character that XML 1.0 does not allow, or an ill-formed sequence, is replaced by
            // U+FFFD, because a single one would make the whole document ill-formed.
            default: out += is_xml_char(c.code) ? bytes : std::string_view("\xEF\xBF\xBD");
        }
    }
    return out;
}

// The time is a parameter, so the same data and time give the same document.
std::string writing_simple(const commons::AllData& data, std::chrono::system_clock::time_point now) {
    log::Span span(kTarget, "writing_simple");
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);

    Texts t;
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. 7 March 2024, 09:05:03 UTC
    // gives "20240307" and "090503".
    t.date = fmt::format("{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    t.time = fmt::format("{:02}{:02}{:02}", utc.tm_hour, utc.tm_min, utc.tm_sec);
    // A missing biometric part is treated as one without values, so its elements still appear. The
    // birth date is then "1970-01-01", the default of resolve_birthdate, while the validity dates
    // are empty.
    const commons::BiometricData bio = data.biometric.value_or(commons::BiometricData{});
    std::tie(t.firstname, t.altfirstname) = split_first_names(bio.first_names);
    t.thirdnameinitial = text_of(bio.third_name);
    t.name = text_of(bio.name);
    t.birthdate = resolve_birthdate(bio.birth_date);
    t.birthlocation = text_of(bio.birth_location);
    t.cardnumber = text_of(bio.card_number);
    t.chipnumber = text_of(bio.chip_number);
    t.gender = text_of(bio.sex);
    t.nationality = text_of(bio.nationality);
    t.nationalnumber = text_of(bio.national_number);
    t.delivery_municipality = text_of(bio.card_delivery_municipality);
    t.startdate = resolve_validity(bio.card_validity_date_begin);
    t.enddate = resolve_validity(bio.card_validity_date_end);
    t.doctype = text_of(bio.document_type);
    const commons::AddressData address = data.address.value_or(commons::AddressData{});
    t.fullstreet = text_of(address.street_and_number);
    // The address line is used twice: whole in fullstreet, and split into street and number.
    std::tie(t.street, t.number) = parse_street(address.street_and_number);
    t.zipcode = text_of(address.zipcode);
    t.municipality = text_of(address.municipality);
    return render(t);
}

std::string writing_simple(const commons::AllData& data) {
    return writing_simple(data, std::chrono::system_clock::now());
}

// ---------------------------------------------------------------- writers

std::error_code write_json_to_file(const fs::path& folder, const std::string& name, commons::AllData data,
                                   Existing existing) {
    log::Span span(kTarget, "write_json_to_file");
    return write_whole(folder, name, json::to_string(data), existing);
}

std::error_code write_xml_to_file(const fs::path& folder, const std::string& name, commons::AllData data,
                                  Existing existing) {
    log::Span span(kTarget, "write_xml_to_file");
    // The document's date and time are those of this call, so a redrawn file name also gets a
    // newly rendered document.
    return write_whole(folder, name, writing_simple(data), existing);
}

boost::asio::awaitable<bool> export_all_data_to_folder(commons::AllData data, const commons::ExtStorageStatus& status) {
    std::optional<fs::path> folder = status.path ? std::optional(fs::path(*status.path)) : home_folder();
    if (!folder) {
        log::event(kTarget, log::Level::Warn, "External storage export dropped: no export folder and no home folder");
        // The result is true even though nothing was exported; the log line is the only sign of
        // it.
        co_return true;
    }
    const auto format = status.format.value_or(commons::ExtStorageFormat::JSON);
    const bool overwrite = status.overwrite.value_or(false);
    // The task owns its folder and data and holds copies of the other settings. It must not
    // capture status, a reference that may be gone by the time the task runs. The coroutine
    // returns without waiting for the file, so its result says nothing about the write.
    boost::asio::post(core::blocking_pool(), [folder = std::move(*folder), format, overwrite,
                                              data = std::move(data)] { write_export(folder, format, overwrite, data); });
    co_return true;
}

}  // namespace vrk::ext_storage
