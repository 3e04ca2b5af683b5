// The compact JSON writer: no white space between tokens, members in the order
// the record writes them, absent members left out, and only the quotation mark,
// the reverse solidus and U+0000..U+001F escaped ("/" and non-ASCII as they are).
//
// A record with a field table (core/record.hpp) is written as an object by its
// table. Any other type becomes writable by a free function found by
// argument-dependent lookup:
//     void write_json(vrk::json::Writer& w, const MyValue& v);
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/record.hpp"

namespace vrk::json {

// Appends `text` as a JSON string (with its quotation marks) to `out`.
void append_string(std::string& out, std::string_view text);
// How many characters append_string writes for `text` between its quotation
// marks: up to six for a byte (a control character as \u00XX).
std::size_t escaped_size(std::string_view text) noexcept;

class Writer;

template <class T>
concept Writable = requires(Writer& w, const T& v) { write_json(w, v); };

class Writer {
public:
    Writer() = default;
    explicit Writer(std::string initial) : out_(std::move(initial)) {}

    const std::string& str() const& { return out_; }
    std::string take() && { return std::move(out_); }

    void null() { separate(); out_ += "null"; }
    void value(bool b) { separate(); out_ += b ? "true" : "false"; }
    void value(std::string_view s) { separate(); append_string(out_, s); }
    void value(const char* s) { value(std::string_view(s)); }
    void value(const std::string& s) { value(std::string_view(s)); }
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    void value(I n) {
        separate();
        out_ += std::to_string(n);
    }
    template <class T>
    void value(const std::vector<T>& items) {
        array([&] {
            for (const auto& item : items) value(item);
        });
    }
    template <class T>
        requires(Writable<T> || record::Tabled<T>)
    void value(const T& v) {
        if constexpr (record::Tabled<T>) {
            write_record(v);
        } else {
            write_json(*this, v);
        }
    }
    // Already-rendered JSON, written as it stands.
    void raw(std::string_view json) { separate(); out_ += json; }

    template <class F>
    void object(F&& members) {
        open('{');
        members();
        close('}');
    }
    template <class F>
    void array(F&& elements) {
        open('[');
        elements();
        close(']');
    }

    void key(std::string_view name) {
        separate();
        append_string(out_, name);
        out_ += ':';
        after_key_ = true;
    }

    template <class T>
    void member(std::string_view name, const T& v) {
        key(name);
        value(v);
    }
    // An absent optional member is left out altogether.
    template <class T>
    void member(std::string_view name, const std::optional<T>& v) {
        if (v) member(name, *v);
    }

private:
    template <record::Tabled T>
    void write_record(const T& r) {
        object([&] {
            record::for_each_field<T>([&](const auto& entry) {
                const auto& m = r.*entry.member;
                if constexpr (record::is_optional_v<std::remove_cvref_t<decltype(m)>>) {
                    if (m) {
                        member(entry.key, *m);
                    } else if (entry.absent == record::Absent::null) {
                        key(entry.key);
                        null();
                    }
                } else {
                    member(entry.key, m);
                }
            });
        });
    }

    void separate() {
        if (after_key_) {
            after_key_ = false;
        } else if (need_comma_) {
            out_ += ',';
        }
        need_comma_ = true;
    }
    void open(char c) {
        separate();
        out_ += c;
        need_comma_ = false;
    }
    void close(char c) {
        out_ += c;
        need_comma_ = true;
    }

    std::string out_;
    bool need_comma_ = false;
    bool after_key_ = false;
};

// The compact JSON text of any writable value.
template <class T>
std::string to_string(const T& v) {
    Writer w;
    w.value(v);
    return std::move(w).take();
}

}  // namespace vrk::json
