#include "core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <climits>
#include <vector>

namespace vrk::json {
namespace {

using nlohmann::json;

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::text: return "a string";
        case Kind::boolean: return "a boolean";
        case Kind::u64: return "an unsigned 64-bit integer";
        case Kind::enumeration: return "an enumeration value";
        case Kind::i32: return "a signed 32-bit integer";
        case Kind::text_list: return "a list of strings";
        case Kind::record: return "an object";
        case Kind::record_list: return "a list of objects";
    }
    return "a value";
}

// Drops whatever the lexer last read from nlohmann's message: it may be a piece
// of the body (a PIN, say), and descriptions never repeat the body's text.
std::string describe_parse_error(std::size_t position, const nlohmann::detail::exception& ex) {
    if (ex.id == 101) {
        std::string_view what = ex.what();
        if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
        if (auto p = what.find("; last read:"); p != std::string_view::npos) what = what.substr(0, p);
        return std::string(what);
    }
    if (ex.id == 406) return "number out of range at byte " + std::to_string(position);
    return "malformed JSON at byte " + std::to_string(position);
}

// Receives nlohmann's SAX events and fills the field values. Returning false
// from an event stops the parse; `failure_` then holds the reason.
//
// Every container being read (not dropped) is a frame on a stack: a record in
// its object or array form, a list (of texts or of records), or the object
// form of an enumeration value. The body itself is the bottom record.
class RecordSax {
public:
    RecordSax(std::span<const FieldSpec> fields, std::span<FieldValue> values) : root_fields_(fields), root_(values) {}

    std::optional<std::string>& failure() { return failure_; }

    // --- scalar values
    bool null() {
        if (skipping()) return skipped_scalar();
        if (top_is(Frame::Type::enumeration) && top().enum_state == EnumState::expect_null) {
            top().enum_state = EnumState::expect_end;
            return true;
        }
        const auto* f = slot();
        if (!f) return false;
        if (in_list()) return fail("null element in " + quoted(f->key));
        if (f->required) return fail("null for the required field " + quoted(f->key));
        return value_done();
    }
    bool boolean(bool b) {
        if (skipping()) return skipped_scalar();
        auto* v = scalar_slot(Kind::boolean);
        if (!v) return false;
        v->emplace<bool>(b);
        return value_done();
    }
    bool number_integer(json::number_integer_t n) {
        if (skipping()) return skipped_scalar();
        const auto* f = slot();
        if (!f) return false;
        if (f->kind == Kind::i32 && !in_list() && n >= INT32_MIN && n <= INT32_MAX) {
            value_of().emplace<std::int32_t>(static_cast<std::int32_t>(n));
            return value_done();
        }
        return wrong_kind_or_range(*f);
    }
    bool number_unsigned(json::number_unsigned_t n) {
        if (skipping()) return skipped_scalar();
        const auto* f = slot();
        if (!f) return false;
        if (!in_list() && f->kind == Kind::u64) {
            value_of().emplace<std::uint64_t>(n);
            return value_done();
        }
        if (!in_list() && f->kind == Kind::i32 && n <= static_cast<json::number_unsigned_t>(INT32_MAX)) {
            value_of().emplace<std::int32_t>(static_cast<std::int32_t>(n));
            return value_done();
        }
        return wrong_kind_or_range(*f);
    }
    bool number_float(json::number_float_t, const json::string_t&) {
        if (skipping()) return skipped_scalar();
        const auto* f = slot();
        if (!f) return false;
        return wrong_kind_or_range(*f);
    }
    bool string(json::string_t& s) {
        if (skipping()) return skipped_scalar();
        const auto* f = slot();
        if (!f) return false;
        if (top_is(Frame::Type::text_list)) {
            top().texts->push_back(std::move(s));
            return true;
        }
        if (in_list()) return fail_kind(*f);
        if (f->kind == Kind::text) {
            value_of().emplace<std::string>(std::move(s));
            return value_done();
        }
        if (f->kind == Kind::enumeration) {
            const auto index = enum_index(*f, s);
            if (!index) return fail("unknown variant for " + quoted(f->key));
            value_of().emplace<EnumIndex>(EnumIndex{*index});
            return value_done();
        }
        return fail_kind(*f);
    }
    bool binary(json::binary_t&) { return fail("unexpected binary value"); }

    // --- containers
    bool start_object(std::size_t) {
        if (!enter()) return false;
        if (skipping()) {
            ++skip_depth_;
            return true;
        }
        if (stack_.empty()) return open_record(root_fields_, root_, Frame::Type::record_object, nullptr);
        const auto* f = slot();
        if (!f) return false;
        if (top_is(Frame::Type::record_list)) return open_list_element(*f, Frame::Type::record_object);
        if (in_list()) return fail_kind(*f);
        if (f->kind == Kind::record) return open_nested(*f, Frame::Type::record_object);
        if (f->kind != Kind::enumeration) return fail_kind(*f);
        Frame frame;
        frame.type = Frame::Type::enumeration;
        frame.spec = f;
        frame.enum_state = EnumState::expect_key;
        stack_.push_back(std::move(frame));
        return true;
    }
    bool key(json::string_t& k) {
        if (skipping()) return true;
        Frame& frame = top();
        if (frame.type == Frame::Type::enumeration) {
            if (frame.enum_state != EnumState::expect_key) return fail_enum(*frame.spec);
            const auto index = enum_index(*frame.spec, k);
            if (!index) return fail("unknown variant for " + quoted(frame.spec->key));
            value_in(stack_[stack_.size() - 2]).emplace<EnumIndex>(EnumIndex{*index});
            frame.enum_state = EnumState::expect_null;
            return true;
        }
        // A member of a record's own object.
        for (std::size_t i = 0; i < frame.fields.size(); ++i) {
            if (frame.fields[i].key != k) continue;
            if (frame.given[i]) return fail("duplicate field " + quoted(frame.fields[i].key));
            frame.given[i] = true;
            frame.current = i;
            frame.expecting = true;
            return true;
        }
        skip_depth_ = 0;
        skip_pending_ = true;
        return true;
    }
    bool end_object() {
        leave();
        if (skipping()) return skipped_close();
        Frame& frame = top();
        if (frame.type == Frame::Type::enumeration) {
            if (frame.enum_state != EnumState::expect_end) return fail_enum(*frame.spec);
            stack_.pop_back();
            return value_done();
        }
        // A record's own object closes.
        for (std::size_t i = 0; i < frame.fields.size(); ++i) {
            if (frame.fields[i].required && !frame.given[i]) return fail("missing field " + quoted(frame.fields[i].key));
        }
        return close_container();
    }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        if (skipping()) {
            ++skip_depth_;
            return true;
        }
        if (stack_.empty()) return open_record(root_fields_, root_, Frame::Type::record_array, nullptr);
        const auto* f = slot();
        if (!f) return false;
        if (top_is(Frame::Type::record_list)) return open_list_element(*f, Frame::Type::record_array);
        if (in_list()) return fail_kind(*f);
        if (f->kind == Kind::record) return open_nested(*f, Frame::Type::record_array);
        if (f->kind == Kind::text_list) {
            auto& texts = value_of().emplace<std::vector<std::string>>();
            Frame frame;
            frame.type = Frame::Type::text_list;
            frame.spec = f;
            frame.texts = &texts;
            stack_.push_back(std::move(frame));
            return true;
        }
        if (f->kind == Kind::record_list) {
            auto& records = value_of().emplace<std::vector<RecordValues>>();
            Frame frame;
            frame.type = Frame::Type::record_list;
            frame.spec = f;
            frame.records = &records;
            stack_.push_back(std::move(frame));
            return true;
        }
        return fail_kind(*f);
    }
    bool end_array() {
        leave();
        if (skipping()) return skipped_close();
        Frame& frame = top();
        if (frame.type == Frame::Type::record_array && frame.next_element < frame.fields.size()) {
            return fail("invalid length " + std::to_string(frame.next_element) + ", expected " +
                        std::to_string(frame.fields.size()) + " elements");
        }
        return close_container();
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (!failure_) failure_ = describe_parse_error(position, ex);
        return false;
    }

private:
    enum class EnumState { none, expect_key, expect_null, expect_end };

    struct Frame {
        enum class Type { record_object, record_array, text_list, record_list, enumeration };
        Type type = Type::record_object;
        // Records: their fields, values and progress.
        std::span<const FieldSpec> fields{};
        std::span<FieldValue> values{};
        std::vector<bool> given{};
        std::size_t current = 0;       // the field whose value is expected
        bool expecting = false;        // a value for fields[current] comes next
        std::size_t next_element = 0;  // array form: index of the next element
        // Lists and enumeration objects: the field they are the value of.
        const FieldSpec* spec = nullptr;
        std::vector<std::string>* texts = nullptr;
        std::vector<RecordValues>* records = nullptr;
        EnumState enum_state = EnumState::none;
    };

    bool fail(std::string description) {
        if (!failure_) failure_ = std::move(description);
        return false;
    }
    bool fail_kind(const FieldSpec& f) {
        if (in_list()) return fail("invalid element type in " + quoted(f.key));
        return fail("invalid type for " + quoted(f.key) + ", expected " + std::string(kind_name(f.kind)));
    }
    bool fail_enum(const FieldSpec& f) {
        return fail("invalid enumeration object for " + quoted(f.key) + ", expected a single variant name with null");
    }

    bool enter() {
        if (++depth_ > kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        return true;
    }
    void leave() { --depth_; }

    Frame& top() { return stack_.back(); }
    bool top_is(Frame::Type type) const { return !stack_.empty() && stack_.back().type == type; }
    bool in_list() const { return top_is(Frame::Type::text_list) || top_is(Frame::Type::record_list); }

    // Inside a dropped value (or about to read one).
    bool skipping() const { return skip_pending_; }
    bool skipped_scalar() {
        if (skip_depth_ == 0) skip_pending_ = false;
        return true;
    }
    bool skipped_close() {
        if (--skip_depth_ == 0) skip_pending_ = false;
        return true;
    }

    // The field that the value now arriving belongs to (for a list: the list's
    // field); fails when there is none.
    const FieldSpec* slot() {
        if (stack_.empty()) {
            fail("expected a JSON object or array");
            return nullptr;
        }
        Frame& frame = top();
        switch (frame.type) {
            case Frame::Type::text_list:
            case Frame::Type::record_list:
                return frame.spec;
            case Frame::Type::enumeration:
                fail_enum(*frame.spec);
                return nullptr;
            case Frame::Type::record_array:
                if (!frame.expecting) {
                    if (frame.next_element >= frame.fields.size()) {
                        fail("invalid length, expected " + std::to_string(frame.fields.size()) + " elements");
                        return nullptr;
                    }
                    frame.current = frame.next_element++;
                    frame.expecting = true;
                }
                break;
            case Frame::Type::record_object:
                break;
        }
        if (!frame.expecting) {
            fail("unexpected value");
            return nullptr;
        }
        return &frame.fields[frame.current];
    }
    // The value of the field now expected in a record frame.
    static FieldValue& value_in(Frame& frame) { return frame.values[frame.current]; }
    FieldValue& value_of() { return value_in(top()); }

    FieldValue* scalar_slot(Kind kind) {
        const auto* f = slot();
        if (!f) return nullptr;
        if (in_list() || f->kind != kind) {
            fail_kind(*f);
            return nullptr;
        }
        return &value_of();
    }
    bool wrong_kind_or_range(const FieldSpec& f) {
        if (!in_list() && f.kind == Kind::u64) {
            return fail("invalid value for " + quoted(f.key) + ", expected an integer from 0 to 18446744073709551615");
        }
        if (!in_list() && f.kind == Kind::i32) {
            return fail("invalid value for " + quoted(f.key) +
                        ", expected an integer from -2147483648 to 2147483647");
        }
        return fail_kind(f);
    }
    // A value of the top record is complete (a list element needs nothing).
    bool value_done() {
        if (!stack_.empty() && !in_list()) top().expecting = false;
        return true;
    }

    bool open_record(std::span<const FieldSpec> fields, std::span<FieldValue> values, Frame::Type type,
                     const FieldSpec*) {
        Frame frame;
        frame.type = type;
        frame.fields = fields;
        frame.values = values;
        frame.given.assign(fields.size(), false);
        stack_.push_back(std::move(frame));
        return true;
    }
    // A record as the value of a field.
    bool open_nested(const FieldSpec& f, Frame::Type type) {
        auto& records = value_of().emplace<std::vector<RecordValues>>(1);
        records.front().values.resize(f.fields.size());
        return open_record(f.fields, records.front().values, type, &f);
    }
    // A record as the next element of the list on top.
    bool open_list_element(const FieldSpec& f, Frame::Type type) {
        auto& element = top().records->emplace_back();
        element.values.resize(f.fields.size());
        return open_record(f.fields, element.values, type, &f);
    }
    // The container on top is complete: it is the value of its parent's field.
    bool close_container() {
        stack_.pop_back();
        return value_done();
    }

    static std::optional<std::size_t> enum_index(const FieldSpec& f, std::string_view name) {
        for (std::size_t i = 0; i < f.names.size(); ++i) {
            if (f.names[i] == name) return i;
        }
        return std::nullopt;
    }

    std::span<const FieldSpec> root_fields_;
    std::span<FieldValue> root_;
    std::vector<Frame> stack_;
    std::optional<std::string> failure_;

    std::size_t depth_ = 0;
    bool skip_pending_ = false;  // the next value (and all inside it) is dropped
    std::size_t skip_depth_ = 0; // open containers inside the dropped value
};

}  // namespace

std::optional<std::string> read_values(std::string_view body, std::span<const FieldSpec> fields,
                                       std::span<FieldValue> values) {
    // nlohmann would skip a leading byte-order mark by itself.
    if (body.starts_with("\xEF\xBB\xBF")) return "byte-order mark before the JSON text";
    for (auto& v : values) v = std::monostate{};
    RecordSax sax(fields, values);
    bool ok = false;
    try {
        ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true, false);
    } catch (const std::exception&) {
        // The SAX parser reports through parse_error; anything thrown is still a failure.
        if (!sax.failure()) sax.failure() = "unreadable JSON text";
        ok = false;
    }
    if (ok && !sax.failure()) return std::nullopt;
    if (!sax.failure()) sax.failure() = "unreadable JSON text";
    for (auto& v : values) v = std::monostate{};
    return std::move(sax.failure());
}

}  // namespace vrk::json
