/*
 * Checks a serialized reply against a message descriptor by hand, then lets protobuf parse it.
 * decode_reply drives both steps and clears the output on failure; check_wire runs a WireWalker
 * over the bytes and builds nothing. The walker is a cursor that only moves forward, and its
 * methods call each other recursively. A length-delimited message gets a walker of its own over
 * its exact range, while a group stays on the same cursor, because its end is known only once its
 * end key is read.
 */
#include "modules/mod_grpc/decode.hpp"

#include <climits>
#include <cstdint>
#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/unicode.hpp"

namespace vrk::modules::mod_grpc {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// These are the low three bits of a field key, so the walker compares them directly. Key 26 (0x1A)
// gives field 26 >> 3 = 3 and wire type 26 & 7 = 2, length-delimited. kFixed32 has to stay the
// largest value: message() refuses whatever lies above it.
enum WireType : unsigned {
    kVarint = 0,
    kFixed64 = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5,
};

// For a repeated number field this is the wire type of one unpacked element; message() accepts the
// packed form separately.
unsigned declared_wire_type(const FieldDescriptor& field) {
    switch (field.type()) {
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_SINT32:
        case FieldDescriptor::TYPE_SINT64:
        case FieldDescriptor::TYPE_BOOL:
        case FieldDescriptor::TYPE_ENUM:
            return kVarint;
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
        case FieldDescriptor::TYPE_DOUBLE:
            return kFixed64;
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
        case FieldDescriptor::TYPE_FLOAT:
            return kFixed32;
        case FieldDescriptor::TYPE_GROUP:
            return kStartGroup;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
            return kLengthDelimited;
    }
    return kLengthDelimited;
}

class WireWalker {
public:
    // Holds bare pointers into the caller's bytes, which must outlive the walker.
    WireWalker(const unsigned char* begin, const unsigned char* end) : p_(begin), end_(end) {}

    // Walks the fields of one message (type may be null: every field unknown)
    // until the end of the range, or, inside a group, until its end key.
    bool message(const Descriptor* type, int depth, std::optional<std::uint32_t> group) {
        // The outermost message has depth 0, so depth 100 still passes and 101 fails. Unknown
        // groups count too, which bounds the recursion whatever the input holds.
        if (depth > kMaxNesting) return false;
        while (p_ != end_) {
            std::uint64_t key = 0;
            // The range test comes before the narrowing below. With key at most 2^32 - 1 the field
            // number is at most 536870911, which also fits the int that the descriptor lookup
            // takes.
            if (!varint(key) || key > UINT32_MAX) return false;
            const auto number = static_cast<std::uint32_t>(key >> 3);
            const auto wire = static_cast<unsigned>(key & 7);
            if (number == 0 || wire > kFixed32) return false;
            // An end key is good only for the innermost open group with the same number. Outside a
            // group the optional is empty, so the key fails.
            if (wire == kEndGroup) return group && *group == number;

            const FieldDescriptor* field =
                type ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
            if (!field) {
                if (!skip(wire, number, depth)) return false;
                continue;
            }
            const unsigned declared = declared_wire_type(*field);
            if (wire == declared) {
                if (!declared_field(*field, wire, depth)) return false;
            } else if (wire == kLengthDelimited && field->is_packable()) {
                // A packed list of a repeated number field: protobuf checks its content.
                if (!skip(wire, number, depth)) return false;
            } else {
                return false;
            }
        }
        // The range ended inside a group: its end key is missing.
        return !group;
    }

private:
    // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300. The tenth
    // byte is shifted by 63, so just its lowest bit is kept.
    bool varint(std::uint64_t& value) {
        value = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ == end_) return false;
            const unsigned char byte = *p_++;
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) return true;
        }
        return false;  // longer than ten bytes
    }

    bool advance(std::uint64_t count) {
        // Compares with the bytes left instead of adding to p_ first: a huge length would
        // otherwise form a pointer beyond the buffer.
        if (count > static_cast<std::uint64_t>(end_ - p_)) return false;
        p_ += count;
        return true;
    }

    // Reads a length prefix and answers the range it covers (p_ moves past it).
    bool length_delimited(const unsigned char*& begin, const unsigned char*& end) {
        std::uint64_t length = 0;
        if (!varint(length)) return false;
        begin = p_;
        if (!advance(length)) return false;
        end = p_;
        return true;
    }

    // Moves past a value checking its structure only, so text inside an unknown field is not
    // tested for UTF-8. The number matters just for a group, whose end key must repeat it.
    bool skip(unsigned wire, std::uint32_t number, int depth) {
        std::uint64_t ignored = 0;
        const unsigned char* begin = nullptr;
        const unsigned char* end = nullptr;
        switch (wire) {
            case kVarint:
                return varint(ignored);
            case kFixed64:
                return advance(8);
            case kFixed32:
                return advance(4);
            case kLengthDelimited:
                return length_delimited(begin, end);
            case kStartGroup:
                return message(nullptr, depth + 1, number);
            default:
                return false;
        }
    }

    bool declared_field(const FieldDescriptor& field, unsigned wire, int depth) {
        if (wire == kStartGroup) return message(field.message_type(), depth + 1, field.number());
        if (wire != kLengthDelimited) return skip(wire, field.number(), depth);

        const unsigned char* begin = nullptr;
        const unsigned char* end = nullptr;
        if (!length_delimited(begin, end)) return false;
        switch (field.type()) {
            case FieldDescriptor::TYPE_MESSAGE: {
                // The nested walker ends at this payload, so an inner length cannot reach into the
                // outer message's next fields. This walker's cursor already stands behind the
                // payload.
                WireWalker nested(begin, end);
                return nested.message(field.message_type(), depth + 1, std::nullopt);
            }
            case FieldDescriptor::TYPE_STRING:
                return unicode::is_valid_utf8(std::string_view(
                    reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)));
            default:
                return true;
        }
    }

    const unsigned char* p_;
    const unsigned char* end_;
};

}  // namespace

bool check_wire(std::string_view bytes, const google::protobuf::Descriptor& type) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    WireWalker walker(begin, begin + bytes.size());
    return walker.message(&type, 0, std::nullopt);
}

bool decode_reply(std::string_view bytes, google::protobuf::Message& out) {
    out.Clear();
    // ParseFromArray takes its size as an int, so this must precede the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    if (!check_wire(bytes, *out.GetDescriptor())) return false;
    // Can still fail after a successful walk, for instance on malformed packed content, which the
    // walk skips. Fields parsed before the failure may be set already, hence the second Clear.
    if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        out.Clear();
        return false;
    }
    out.DiscardUnknownFields();
    return true;
}

}  // namespace vrk::modules::mod_grpc
