/*
 * Turns one JSON body into a flat row of field values in a single pass of nlohmann's SAX parser,
 * without building a document tree. read_values resets the slots, lets the parser drive the
 * handler, and hands back the handler's failure text or nothing. The value events test the
 * handler's modes in a fixed order: rewriting a nested record, dropping the value of an unknown
 * key, filling a list, reading an enumeration object, and last an ordinary field. key() or
 * target() selects the current field, the event stores into that slot, and field_done() releases
 * it. The modes share one depth counter and one current index, so a new event has to keep the same
 * order.
 */
#include "core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

#include <vector>

namespace vrk::json {
namespace {

using nlohmann::json;

// Callers pass keys from the field table, not from the body, so an unknown key's text does not
// reach a message.
std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

// Each phrase completes a message of the form "expected ...", hence the articles.
std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::text: return "a string";
        case Kind::boolean: return "a boolean";
        case Kind::u64: return "an unsigned 64-bit integer";
        case Kind::enumeration: return "an enumeration value";
        case Kind::text_list: return "a sequence of strings";
        case Kind::record: return "an object";
    }
    // Reached only by a value outside the enumeration.
    return "a value";
}

// Drops whatever the lexer last read from nlohmann's message: it may be a piece
// of the body (a PIN, say), and descriptions never repeat the body's text.
std::string describe_parse_error(std::size_t position, const nlohmann::detail::exception& ex) {
    // Id 101 is nlohmann's syntax error. Its text starts with a bracketed exception name and may
    // end in "; last read: '...'", which quotes the input, so both ends are cut and the position
    // and reason between them stay.
    if (ex.id == 101) {
        std::string_view what = ex.what();
        if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
        if (auto p = what.find("; last read:"); p != std::string_view::npos) what = what.substr(0, p);
        return std::string(what);
    }
    // Id 406 is a number too large for a double, such as 1e999. The library's message quotes the
    // number, so only the position is used.
    if (ex.id == 406) return "number out of range at byte " + std::to_string(position);
    return "malformed JSON at byte " + std::to_string(position);
}

// Receives nlohmann's SAX events and fills the field values. Returning false
// from an event stops the parse; `failure_` then holds the reason.
class RecordSax {
public:
    // Both spans are borrowed and must outlive the parse. `values` needs a slot for each field,
    // because one index is used for both.
    RecordSax(std::span<const FieldSpec> fields, std::span<FieldValue> values)
        : fields_(fields), values_(values), given_(fields.size(), false) {}

    // Returned as a mutable reference so that read_values can supply a reason when none was
    // recorded, and move the text out at the end.
    std::optional<std::string>& failure() { return failure_; }

    // --- scalar values
    bool null() {
        // Capturing is tested first: inside a nested record everything is copied as it comes, and
        // its keys and kinds are judged later by that record's own read.
        if (capturing_) return raw_scalar("null");
        if (skipping()) return skipped_scalar();
        if (in_list_) return fail_list();
        if (enum_state_ == EnumState::expect_null) {
            // The null in {"name":null}. The field is not finished yet, as the closing brace must
            // still follow.
            enum_state_ = EnumState::expect_end;
            return true;
        }
        if (enum_state_ != EnumState::none) return fail_enum();
        // In the array form target() also uses up an element, so a null moves on to the next
        // field. The slot keeps its monostate.
        const auto* f = target(depth_);
        if (!f) return false;
        if (f->required) return fail("null for the required field " + quoted(f->key));
        return field_done();
    }
    bool boolean(bool b) {
        if (capturing_) return raw_scalar(b ? "true" : "false");
        if (skipping()) return skipped_scalar();
        if (in_list_) return fail_list();
        const auto* f = scalar_target(Kind::boolean);
        if (!f) return false;
        values_[current_].emplace<bool>(b);
        return field_done();
    }
    // nlohmann reports integers without a minus sign through number_unsigned, so what arrives here
    // is signed, even -0, and no field kind accepts it.
    bool number_integer(json::number_integer_t n) {
        if (capturing_) return raw_scalar(std::to_string(n));
        if (skipping()) return skipped_scalar();
        if (in_list_) return fail_list();
        return wrong_kind_or_range();
    }
    bool number_unsigned(json::number_unsigned_t n) {
        if (capturing_) return raw_scalar(std::to_string(n));
        if (skipping()) return skipped_scalar();
        if (in_list_) return fail_list();
        const auto* f = scalar_target(Kind::u64);
        if (!f) return false;
        values_[current_].emplace<std::uint64_t>(n);
        return field_done();
    }
    // Also receives integers that do not fit 64 bits: 18446744073709551616 is one too large and
    // comes as a float, which gives the range message for a u64 field.
    bool number_float(json::number_float_t, const json::string_t& text) {
        // The literal as it stood in the body is copied, not the rounded double, so the nested
        // read sees the same digits.
        if (capturing_) return raw_scalar(text);
        if (skipping()) return skipped_scalar();
        if (in_list_) return fail_list();
        return wrong_kind_or_range();
    }
    bool string(json::string_t& s) {
        if (capturing_) {
            std::string quoted_text;
            // The parser has already decoded the escapes, so the text has to be escaped again
            // before it becomes JSON.
            append_string(quoted_text, s);
            return raw_scalar(quoted_text);
        }
        if (skipping()) return skipped_scalar();
        if (in_list_) {
            // start_array has put an empty vector in the slot, so std::get finds the right
            // alternative.
            std::get<std::vector<std::string>>(values_[current_]).push_back(std::move(s));
            return true;
        }
        if (enum_state_ != EnumState::none) return fail_enum();
        const auto* f = target(depth_);
        if (!f) return false;
        if (f->kind == Kind::text) {
            values_[current_].emplace<std::string>(std::move(s));
            return field_done();
        }
        if (f->kind == Kind::enumeration) {
            const auto index = enum_index(*f, s);
            if (!index) return fail("unknown variant for " + quoted(f->key));
            values_[current_].emplace<EnumIndex>(EnumIndex{*index});
            return field_done();
        }
        return fail_kind(*f);
    }
    // Required by the SAX interface; JSON text has no binary values.
    bool binary(json::binary_t&) { return fail("unexpected binary value"); }

    // --- containers
    bool start_object(std::size_t) {
        // Counted before any mode is looked at, so the depth limit also holds inside dropped and
        // captured values. A nested record's own read starts again at level 1 and could not
        // enforce the limit for the whole body.
        if (!enter()) return false;
        if (capturing_) return raw_open('{');
        if (depth_ == 1) {
            form_ = Form::object;
            return true;
        }
        if (skipping()) {
            ++skip_depth_;
            return true;
        }
        if (in_list_) return fail_list();
        if (enum_state_ != EnumState::none) return fail_enum();
        // enter() has already counted this object, so the container that holds it is one level up.
        const auto* f = target(depth_ - 1);
        if (!f) return false;
        if (f->kind == Kind::record) return start_capture('{');
        if (f->kind != Kind::enumeration) return fail_kind(*f);
        enum_state_ = EnumState::expect_key;
        return true;
    }
    bool key(json::string_t& k) {
        if (capturing_) {
            // The comma before a member is written with its key; the value after the colon then
            // needs none.
            if (!raw_first_.back()) raw_ += ',';
            raw_first_.back() = false;
            append_string(raw_, k);
            raw_ += ':';
            raw_after_key_ = true;
            return true;
        }
        if (skipping()) return true;
        if (enum_state_ == EnumState::expect_key) {
            const auto index = enum_index(fields_[current_], k);
            if (!index) return fail("unknown variant for " + quoted(fields_[current_].key));
            // The variant is stored as soon as its name is read. The null and the closing brace
            // only move the state on, and a second key finds expect_end and is refused.
            values_[current_].emplace<EnumIndex>(EnumIndex{*index});
            enum_state_ = EnumState::expect_null;
            return true;
        }
        if (enum_state_ != EnumState::none) return fail_enum();
        // A member of the record's own object.
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key != k) continue;
            if (given_[i]) return fail("duplicate field " + quoted(fields_[i].key));
            // Marked when the key is read, not when its value is stored, so a null counts as the
            // first occurrence too.
            given_[i] = true;
            current_ = i;
            expecting_ = true;
            return true;
        }
        // An unknown key. For "x":[1,{}] the depth goes 0, 1, 2, 1, 0, and the skip ends when it
        // is back at 0; a plain scalar ends it at once.
        skip_depth_ = 0;
        skip_pending_ = true;
        return true;
    }
    bool end_object() {
        leave();
        if (capturing_) return raw_close('}');
        if (skipping()) return skipped_close();
        if (enum_state_ == EnumState::expect_end) {
            enum_state_ = EnumState::none;
            return field_done();
        }
        // For example {} as an enumeration, where the state is still expect_key.
        if (enum_state_ != EnumState::none) return fail_enum();
        // The record's own object closes.
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            // This needs to look only at presence, since a null for a required field has already
            // failed.
            if (fields_[i].required && !given_[i]) return fail("missing field " + quoted(fields_[i].key));
        }
        return true;
    }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        if (capturing_) return raw_open('[');
        if (depth_ == 1) {
            form_ = Form::array;
            return true;
        }
        if (skipping()) {
            ++skip_depth_;
            return true;
        }
        if (in_list_) return fail_list();
        if (enum_state_ != EnumState::none) return fail_enum();
        const auto* f = target(depth_ - 1);
        if (!f) return false;
        if (f->kind == Kind::record) return start_capture('[');
        if (f->kind != Kind::text_list) return fail_kind(*f);
        // Created before any element arrives, so [] gives a present, empty list and not an absent
        // value.
        values_[current_].emplace<std::vector<std::string>>();
        in_list_ = true;
        return true;
    }
    bool end_array() {
        leave();
        if (capturing_) return raw_close(']');
        if (skipping()) return skipped_close();
        if (in_list_) {
            in_list_ = false;
            return field_done();
        }
        // Only the record's own array can close here: nested arrays are skipped or refused.
        if (next_element_ < fields_.size()) {
            return fail("invalid length " + std::to_string(next_element_) + ", expected " +
                        std::to_string(fields_.size()) + " elements");
        }
        return true;
    }

    // The unnamed argument is the last token read, which is text of the body and therefore left
    // unused. An earlier reason is kept.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (!failure_) failure_ = describe_parse_error(position, ex);
        return false;
    }

private:
    enum class Form { none, object, array };
    enum class EnumState { none, expect_key, expect_null, expect_end };

    // The first reason wins. The result is false so that an event can stop the parse with `return
    // fail(...)`.
    bool fail(std::string description) {
        if (!failure_) failure_ = std::move(description);
        return false;
    }
    bool fail_kind(const FieldSpec& f) {
        return fail("invalid type for " + quoted(f.key) + ", expected " + std::string(kind_name(f.kind)));
    }
    // A nested record's value is written again as compact JSON text.
    bool start_capture(char open) {
        capturing_ = true;
        raw_.assign(1, open);
        // The outermost bracket is written directly, not through raw_open, as it follows nothing
        // and needs no comma.
        raw_first_.assign(1, true);
        raw_after_key_ = false;
        return true;
    }
    // Writes the comma an array element needs. For {"a":[1,2]} the bracket follows a key and gets
    // none, 1 is first in its container and gets none, and 2 gets one.
    void raw_separate() {
        if (raw_after_key_) {
            raw_after_key_ = false;
            return;
        }
        if (!raw_first_.back()) raw_ += ',';
        raw_first_.back() = false;
    }
    bool raw_scalar(std::string_view text) {
        raw_separate();
        raw_ += text;
        return true;
    }
    bool raw_open(char open) {
        raw_separate();
        raw_ += open;
        raw_first_.push_back(true);
        return true;
    }
    bool raw_close(char close) {
        raw_ += close;
        raw_first_.pop_back();
        // An entry left means an inner container closed. With none left the nested record is
        // complete and its text goes into the slot.
        if (!raw_first_.empty()) return true;
        capturing_ = false;
        values_[current_].emplace<NestedJson>(NestedJson{std::move(raw_)});
        raw_.clear();
        return field_done();
    }

    bool fail_list() {
        return fail("invalid type for an element of " + quoted(fields_[current_].key) + ", expected a string");
    }
    bool fail_enum() {
        return fail("invalid enumeration object for " + quoted(fields_[current_].key) +
                    ", expected a single variant name with null");
    }

    bool enter() {
        // Level 127 is accepted and the 128th opening bracket fails.
        if (++depth_ > kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        return true;
    }
    void leave() { --depth_; }

    // Inside a dropped value (or about to read one).
    bool skipping() const { return skip_pending_; }
    bool skipped_scalar() {
        // A scalar inside a dropped container leaves the skip running; only one that is itself the
        // dropped value ends it.
        if (skip_depth_ == 0) skip_pending_ = false;
        return true;
    }
    bool skipped_close() {
        if (--skip_depth_ == 0) skip_pending_ = false;
        return true;
    }

    // The field that the value now arriving belongs to; fails when there is none.
    // `level` is the depth of the container holding the value (0: the whole body).
    const FieldSpec* target(std::size_t level) {
        // The body is a bare scalar such as 42.
        if (level == 0) {
            fail("expected a JSON object or array");
            return nullptr;
        }
        // In the array form no key names the field, so the first request for a target takes the
        // next one in table order. field_done() clears expecting_, which makes the following
        // element advance again.
        if (form_ == Form::array && level == 1 && !expecting_) {
            if (next_element_ >= fields_.size()) {
                fail("invalid length, expected " + std::to_string(fields_.size()) + " elements");
                return nullptr;
            }
            current_ = next_element_++;
            expecting_ = true;
        }
        if (!expecting_) {
            fail("unexpected value");
            return nullptr;
        }
        return &fields_[current_];
    }
    // A null result means the failure is already recorded, so callers simply return false.
    const FieldSpec* scalar_target(Kind kind) {
        if (enum_state_ != EnumState::none) {
            fail_enum();
            return nullptr;
        }
        const auto* f = target(depth_);
        if (f && f->kind != kind) {
            fail_kind(*f);
            return nullptr;
        }
        return f;
    }
    // For numbers that cannot be a u64: signed, with a fraction or exponent, or too large. A u64
    // field gets the range message, any other field the message about its kind.
    bool wrong_kind_or_range() {
        if (enum_state_ != EnumState::none) return fail_enum();
        const auto* f = target(depth_);
        if (!f) return false;
        if (f->kind == Kind::u64) {
            return fail("invalid value for " + quoted(f->key) +
                        ", expected an integer from 0 to 18446744073709551615");
        }
        return fail_kind(*f);
    }
    bool field_done() {
        expecting_ = false;
        return true;
    }

    // The position in `names` is what gets stored, and assign() casts it straight to the
    // enumeration, so the enumerators must count up from 0 in the order of their names.
    static std::optional<std::size_t> enum_index(const FieldSpec& f, std::string_view name) {
        for (std::size_t i = 0; i < f.names.size(); ++i) {
            if (f.names[i] == name) return i;
        }
        return std::nullopt;
    }

    std::span<const FieldSpec> fields_;
    std::span<FieldValue> values_;
    std::vector<bool> given_;
    std::optional<std::string> failure_;

    Form form_ = Form::none;
    std::size_t depth_ = 0;
    std::size_t current_ = 0;       // the field whose value is expected
    bool expecting_ = false;        // a value for fields_[current_] comes next
    std::size_t next_element_ = 0;  // array form: index of the next element
    EnumState enum_state_ = EnumState::none;
    bool in_list_ = false;          // inside the array of a list-of-texts field
    bool capturing_ = false;        // inside the value of a nested-record field
    std::string raw_;               // that value, written again
    std::vector<bool> raw_first_;   // per open container: no member written yet
    bool raw_after_key_ = false;    // a key was written; its value follows
    bool skip_pending_ = false;     // the next value (and all inside it) is dropped
    std::size_t skip_depth_ = 0;    // open containers inside the dropped value
};

}  // namespace

std::optional<std::string> read_values(std::string_view body, std::span<const FieldSpec> fields,
                                       std::span<FieldValue> values) {
    // nlohmann would skip a leading byte-order mark by itself.
    if (body.starts_with("\xEF\xBB\xBF")) return "byte-order mark before the JSON text";
    // Every slot starts as absent, so fields the body does not mention need no further work.
    for (auto& v : values) v = std::monostate{};
    RecordSax sax(fields, values);
    bool ok = false;
    try {
        // The `true` demands that nothing but white space follows the value; the `false` refuses
        // comments.
        ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true, false);
    } catch (const std::exception&) {
        // The SAX parser reports through parse_error; anything thrown is still a failure.
        if (!sax.failure()) sax.failure() = "unreadable JSON text";
        ok = false;
    }
    if (ok && !sax.failure()) return std::nullopt;
    if (!sax.failure()) sax.failure() = "unreadable JSON text";
    // Values read before the failure are dropped, so a caller never sees a half-filled record.
    for (auto& v : values) v = std::monostate{};
    return std::move(sax.failure());
}

}  // namespace vrk::json
