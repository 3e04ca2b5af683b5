// Strict decoding of card-access replies.
//
// protobuf C++ keeps a declared field that arrives with the wrong wire type as
// an unknown field and reports success; the card-access protocol refuses such
// a reply as a whole. So the wire bytes are first walked against the message's
// descriptor (nested messages included) and only then parsed:
//
// - a key whose value needs more than 32 bits, field number 0, wire type 6 or
//   7, or a stray end-group key fails;
// - a field number the message does not declare is skipped, whatever its wire
//   type (a group up to its matching end key);
// - a declared field must arrive with its declared wire type (a packed list of
//   a repeated number field also as length-delimited);
// - a string must be valid UTF-8;
// - a varint longer than ten bytes, a length running past its enclosing
//   message, or nesting deeper than 100 levels fails.
//
// Repeated occurrences of single fields merge (the later value wins) and every
// occurrence of a repeated field appends: protobuf's own rules.
#pragma once

#include <string_view>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace vrk::modules::mod_grpc {

// Deepest nesting of messages (and groups) a reply may have.
inline constexpr int kMaxNesting = 100;

// Whether `bytes` is a well-formed encoding of a `type` message under the rules
// above. Parses nothing.
bool check_wire(std::string_view bytes, const google::protobuf::Descriptor& type);

// check_wire, then parses into `out` (cleared first). On false, `out` is left
// cleared: no partly decoded reply is handed on. Unknown fields are dropped.
bool decode_reply(std::string_view bytes, google::protobuf::Message& out);

}  // namespace vrk::modules::mod_grpc
