/*
 * Loads a scenario from JSON, checks it at load time and picks the answer for each call.
 * Scenario::parse runs specs, nested ones included, through check_spec, so answer and to_answer
 * can read fields without testing their types again. answer walks from a method's spec through
 * by_call, without and by_reader to one final spec, lets a PIN check replace it, then converts it
 * and signs the reply if asked. The tries left per reader are the state that calls change, which
 * is why calls to answer must not overlap.
 */
#include "sim_scenario.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "sim_signer.hpp"

namespace vrk::sim {

namespace {

using nlohmann::json;

// The index is the gRPC status code, so the order must not change: NOT_FOUND sits at index 5 and
// is code 5.
constexpr std::array<const char*, 17> kStatusNames = {
    "OK",          "CANCELLED",         "UNKNOWN",        "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
    "UNIMPLEMENTED", "INTERNAL",         "UNAVAILABLE",    "DATA_LOSS",        "UNAUTHENTICATED"};

// The limits here and below are repeated as digits in check_spec's error texts, so a change has to
// be made in both places.
constexpr std::uint64_t kMaxDelayMs = 86'400'000;  // one day
constexpr std::uint64_t kMaxReplySize = 64 * 1024 * 1024;

// Keys such as "_note" are skipped where this is asked. Maps keyed by reader id, request field or
// method path do not ask, so an underscore there is part of the name.
bool ignored_key(const std::string& key) { return !key.empty() && key.front() == '_'; }

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ScenarioError(where + ": " + what);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts integers of either JSON storage type as long as they are not negative; a number written
// as 2.0 is refused. Callers rely on this before they read the value as unsigned.
bool is_count(const json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Checks one spec and recurses into those under by_reader, without and by_call. `answers` is
// counted per level, so a spec may hold both a reply and selectors: the reply then serves calls
// that no selector matches.
void check_spec(const json& spec, const std::string& where) {
    if (!spec.is_object()) fail(where, "must be an object");
    int answers = 0;
    for (const auto& [key, value] : spec.items()) {
        const std::string at = where + "." + key;
        if (ignored_key(key)) continue;
        if (key == "reply") {
            if (!value.is_object()) fail(at, "must be an object (the reply in protobuf's JSON mapping)");
            ++answers;
        } else if (key == "reply_hex") {
            if (!value.is_string()) fail(at, "must be a text of hex digits");
            try {
                // The bytes are thrown away here. The call only makes bad hex fail at load, with
                // its place in the message; to_answer decodes the text again.
                decode_hex(value.get<std::string>());
            } catch (const ScenarioError& e) {
                fail(at, e.what());
            }
            ++answers;
        } else if (key == "reply_size") {
            // Two bytes is the least padded_message can build: one for the field key and one for a
            // length of 0.
            if (!is_count(value) || value.get<std::uint64_t>() < 2 || value.get<std::uint64_t>() > kMaxReplySize)
                fail(at, "must be a whole number of bytes from 2 to 67108864");
            ++answers;
        } else if (key == "status") {
            if (!value.is_object()) fail(at, "must be an object {\"code\": ..., \"message\": ...}");
            for (const auto& [k, v] : value.items()) {
                if (k == "code") {
                    // to_answer dereferences the converted code without a test, so an unknown code
                    // has to be refused here.
                    if (!status_code_from_json(v)) fail(at + ".code", "must be a gRPC status number or name");
                } else if (k == "message") {
                    if (!v.is_string()) fail(at + ".message", "must be a text");
                } else if (!ignored_key(k)) {
                    fail(at + "." + k, "unknown key");
                }
            }
            if (!value.contains("code")) fail(at, "needs a code");
            ++answers;
        } else if (key == "never") {
            if (!value.is_boolean()) fail(at, "must be true or false");
            // "never": false gives no answer of its own and may therefore stand beside a reply.
            if (value.get<bool>()) ++answers;
        } else if (key == "delay_ms") {
            if (!is_count(value) || value.get<std::uint64_t>() > kMaxDelayMs)
                fail(at, "must be a whole number of milliseconds from 0 to 86400000");
        } else if (key == "hold") {
            // true means the method path is used as the tag (see to_answer). false is refused, so
            // a spec that should not hold leaves the key out.
            if (!value.is_string() && !(value.is_boolean() && value.get<bool>()))
                fail(at, "must be a tag (text) or true");
        } else if (key == "by_reader") {
            if (!value.is_object()) fail(at, "must be an object keyed by reader id");
            for (const auto& [id, inner] : value.items()) check_spec(inner, at + "[\"" + id + "\"]");
        } else if (key == "without") {
            if (!value.is_object()) fail(at, "must be an object keyed by request field name");
            for (const auto& [field, inner] : value.items()) check_spec(inner, at + "[\"" + field + "\"]");
        } else if (key == "sign_with") {
            if (!value.is_object()) fail(at, "must be an object {\"key\": <PEM file>, \"digest\"?, \"algorithm\"?, \"signature\"?}");
            for (const auto& [k, v] : value.items()) {
                if (ignored_key(k)) continue;
                if (k != "key" && k != "digest" && k != "algorithm" && k != "signature") fail(at + "." + k, "unknown key");
                if (!v.is_string() || v.get<std::string>().empty()) fail(at + "." + k, "must be a text");
            }
            if (!value.contains("key")) fail(at, "needs a key");
            try {
                // Runs the key check at load and adds the place in the scenario to its error.
                check_signing_key(value["key"].get<std::string>());
            } catch (const ScenarioError& e) {
                fail(at + ".key", e.what());
            }
        } else if (key == "check_pin") {
            if (!(value.is_boolean() && value.get<bool>()) && !(value.is_string() && !value.get<std::string>().empty()))
                fail(at, "must be true or the request field that holds the PIN");
        } else if (key == "by_call") {
            // An empty list passes. No call number falls inside it, so selection goes on with the
            // rest of the spec.
            if (!value.is_array()) fail(at, "must be a list (first element answers the first call)");
            for (std::size_t i = 0; i < value.size(); ++i) check_spec(value[i], at + "[" + std::to_string(i) + "]");
        } else {
            fail(at, "unknown key");
        }
    }
    // No answer at all is valid too: to_answer then leaves the default, a reply of {}.
    if (answers > 1) fail(where, "give at most one of reply, reply_hex, reply_size, status, never");
    // sign_with alone puts the signature into that default {} reply. The other kinds have no reply
    // JSON to put it in.
    if (answers > 0 && spec.contains("sign_with") && !spec.contains("reply"))
        fail(where, "sign_with goes with reply (or alone), not with reply_hex, reply_size, status or never");
}

// Expects a spec that passed check_spec. The order of the branches does not matter for such a
// spec, because at most one kind is present, apart from a "never" that is false.
Answer to_answer(const json& spec, const std::string& method) {
    Answer answer;
    if (auto it = spec.find("reply"); it != spec.end()) {
        answer.kind = Answer::Kind::Reply;
        answer.reply_json = it->dump();
    } else if (auto hex = spec.find("reply_hex"); hex != spec.end()) {
        answer.kind = Answer::Kind::ReplyHex;
        answer.bytes = decode_hex(hex->get<std::string>());
    } else if (auto size = spec.find("reply_size"); size != spec.end()) {
        answer.kind = Answer::Kind::ReplySize;
        answer.size = size->get<std::size_t>();
    } else if (auto status = spec.find("status"); status != spec.end()) {
        answer.kind = Answer::Kind::Status;
        answer.code = *status_code_from_json(status->at("code"));
        answer.message = status->value("message", std::string());
    } else if (spec.value("never", false)) {
        answer.kind = Answer::Kind::Never;
    }
    if (auto delay = spec.find("delay_ms"); delay != spec.end()) answer.delay_ms = delay->get<std::int64_t>();
    if (auto hold = spec.find("hold"); hold != spec.end()) {
        // A hold of true takes the method path as its tag, so the calls of one method can be
        // released together without naming a tag.
        answer.hold = hold->is_string() ? hold->get<std::string>() : method;
    }
    return answer;
}

// Puts the signature of the request's digest into the reply; a request without
// the digest, or one that cannot be signed, is answered INTERNAL.
void sign_reply(Answer& answer, const json& sign, const nlohmann::ordered_json& request) {
    // Both the digest field of the request and the signature field of the reply are called "data"
    // unless the spec names others.
    const std::string digest_field = sign.value("digest", std::string("data"));
    try {
        // The request is null when it could not be decoded, and find is meant for objects. The
        // test is repeated on the next line so that the iterator is not used in that case.
        const auto digest = request.is_object() ? request.find(digest_field) : request.end();
        if (!request.is_object() || digest == request.end() || !digest->is_string())
            throw ScenarioError("the request has no " + digest_field);
        json reply = json::parse(answer.reply_json);
        const auto algorithm = request.find(sign.value("algorithm", std::string("algorithm")));
        // An existing field of that name in the reply is overwritten. A request without a text
        // algorithm passes an empty string to sign_digest.
        reply[sign.value("signature", std::string("data"))] =
            sign_digest(sign["key"].get<std::string>(), digest->get<std::string>(),
                        algorithm != request.end() && algorithm->is_string() ? algorithm->get<std::string>() : "");
        answer.reply_json = reply.dump();
    } catch (const ScenarioError& e) {
        // Only kind, code and message change, so a delay or hold of the spec still applies to the
        // error answer.
        answer.kind = Answer::Kind::Status;
        answer.code = 13;  // INTERNAL
        answer.message = std::string("sim: sign_with: ") + e.what();
    }
}

// Reads one reader's PIN entry. Its answers are ordinary specs checked by check_spec, so they may
// use selectors, delays and holds like a method's spec.
PinRule to_pin_rule(const json& value, const std::string& where) {
    if (!value.is_object()) fail(where, "must be an object {\"pin\", \"tries\"?, \"wrong\", \"blocked\"?}");
    PinRule rule;
    for (const auto& [k, v] : value.items()) {
        const std::string at = where + "." + k;
        if (ignored_key(k)) continue;
        if (k == "pin") {
            if (!v.is_string()) fail(at, "must be a text");
            rule.pin = v.get<std::string>();
        } else if (k == "tries") {
            if (!v.is_number_integer() || v.get<std::int64_t>() < 1 || v.get<std::int64_t>() > 255)
                fail(at, "must be a number from 1 to 255");
            rule.tries = v.get<int>();
        } else if (k == "wrong") {
            // The list must not be empty: the default for "blocked" below takes element 0, and
            // pin_verdict computes size() - 1.
            if (!v.is_array() || v.empty()) fail(at, "must be a list of answers (the first answers the try that blocks)");
            for (std::size_t i = 0; i < v.size(); ++i) check_spec(v[i], at + "[" + std::to_string(i) + "]");
            rule.wrong = v;
        } else if (k == "blocked") {
            check_spec(v, at);
            rule.blocked = v;
        } else {
            fail(at, "unknown key");
        }
    }
    if (!value.contains("pin")) fail(where, "needs a pin");
    if (!value.contains("wrong")) fail(where, "needs the wrong-PIN answers");
    // Null can only mean that the key was absent, since check_spec refuses a null. A blocked card
    // then repeats the answer of the try that blocked it.
    if (rule.blocked.is_null()) rule.blocked = rule.wrong[0];
    return rule;
}

// Makes "pkg.Service/method" and "/pkg.Service/method" the same key. gRPC reports methods with the
// leading slash, and answer looks them up in that form.
std::string method_key(std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    return "/" + std::string(name);
}

}  // namespace

// Names must match exactly, capitals included. A number outside the table gives nullopt, as does
// any other JSON type.
std::optional<int> status_code_from_json(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        const auto code = value.get<std::int64_t>();
        if (code >= 0 && code < static_cast<std::int64_t>(kStatusNames.size())) return static_cast<int>(code);
        return std::nullopt;
    }
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        for (std::size_t i = 0; i < kStatusNames.size(); ++i)
            if (text == kStatusNames[i]) return static_cast<int>(i);
    }
    return std::nullopt;
}

// A code outside the table is written as its number, so 42 gives "42".
std::string status_code_name(int code) {
    if (code >= 0 && code < static_cast<int>(kStatusNames.size())) return kStatusNames[static_cast<std::size_t>(code)];
    return std::to_string(code);
}

// `high` keeps the first digit of a pair, or -1 between pairs. For "1F" it holds 1, then 1 * 16 +
// 15 gives the byte 31. White space is skipped even between the two digits of one byte.
std::string decode_hex(std::string_view hex) {
    std::string bytes;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
        const int digit = hex_digit(c);
        if (digit < 0) throw ScenarioError(std::string("not a hex digit: '") + c + "'");
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) throw ScenarioError("odd number of hex digits");
    return bytes;
}

std::string padded_message(std::size_t size) {
    // Field 15, wire type 2, then the length as a varint of as many bytes as the
    // size leaves (a longer form than the shortest where it must: parsers take it).
    for (std::size_t varint = 1; varint <= 9 && size >= 1 + varint; ++varint) {
        // The payload is what remains after the key byte and the length bytes. For size 129, one
        // length byte leaves 127, which fits in 7 bits. For size 130 it would leave 128, which
        // does not, so two length bytes are used with a payload of 127, written as 0xff 0x00.
        std::size_t length = size - 1 - varint;
        if (length >> (7 * varint) != 0) continue;
        std::string message(1, '\x7a');
        for (std::size_t i = 0; i + 1 < varint; ++i, length >>= 7) message += static_cast<char>(0x80 | (length & 0x7f));
        message += static_cast<char>(length);
        // Counts from the message built so far, because the loop above has shifted `length` down.
        message.append(size - message.size(), 'A');
        return message;
    }
    // Sizes 0 and 1 end here, since they leave no room for a key byte and a length byte.
    throw ScenarioError("no message is " + std::to_string(size) + " bytes long");
}

std::string encode_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and b >> 4 would index
        // before the table.
        const auto b = static_cast<unsigned char>(c);
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0f]);
    }
    return hex;
}

// Fills a local Scenario and returns it only when the whole text has passed; the first fault
// throws, so a caller does not get a half-read scenario.
Scenario Scenario::parse(std::string_view text) {
    json root;
    try {
        root = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        throw ScenarioError(std::string("not JSON: ") + e.what());
    }
    if (!root.is_object()) fail("scenario", "must be a JSON object");

    Scenario scenario;
    for (const auto& [key, value] : root.items()) {
        if (ignored_key(key)) continue;
        if (key == "readers") {
            if (!value.is_array()) fail("readers", "must be a list of readers");
            // Only the outer shape is checked. Whether the fields fit the reader message shows
            // when the reply is built for a call.
            for (std::size_t i = 0; i < value.size(); ++i)
                if (!value[i].is_object()) fail("readers[" + std::to_string(i) + "]", "must be an object");
            scenario.readers_ = value;
        } else if (key == "methods") {
            if (!value.is_object()) fail("methods", "must be an object keyed by method path");
            for (const auto& [name, spec] : value.items()) {
                const std::string path = method_key(name);
                check_spec(spec, "methods[\"" + path + "\"]");
                scenario.methods_[path] = spec;
            }
        } else if (key == "pins") {
            if (!value.is_object()) fail("pins", "must be an object keyed by reader id");
            for (const auto& [id, spec] : value.items()) {
                scenario.pins_[id] = to_pin_rule(spec, "pins[\"" + id + "\"]");
                // Gives each reader in pins_ its counter; pin_verdict relies on the two maps
                // having the same keys. Parsing again therefore starts with full tries.
                scenario.tries_left_[id] = scenario.pins_[id].tries;
            }
        } else if (key == "stall") {
            if (!value.is_boolean()) fail("stall", "must be true or false");
            scenario.stall_ = value.get<bool>();
        } else if (key == "exit") {
            if (!value.is_object()) fail("exit", "must be an object {\"after_calls\": N, \"code\": C}");
            // Both fields have defaults, so "exit": {} stands for after_calls 0 and code 0, which
            // the server takes as a stop on load.
            ExitRule rule;
            for (const auto& [k, v] : value.items()) {
                if (k == "after_calls") {
                    if (!is_count(v)) fail("exit.after_calls", "must be a whole number, 0 or more");
                    rule.after_calls = v.get<std::uint64_t>();
                } else if (k == "code") {
                    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255)
                        fail("exit.code", "must be a number from 0 to 255");
                    rule.code = v.get<int>();
                } else if (!ignored_key(k)) {
                    fail("exit." + k, "unknown key");
                }
            }
            scenario.exit_ = rule;
        } else {
            fail(key, "unknown key");
        }
    }
    return scenario;
}

std::optional<Answer> Scenario::answer(const std::string& method, std::uint64_t call_no,
                                       const std::optional<std::string>& reader_id,
                                       const nlohmann::ordered_json& request) const {
    const auto found = methods_.find(method);
    // An unlisted method is no error here: the caller may have a built-in answer for it.
    if (found == methods_.end()) return std::nullopt;
    // Each step goes one level deeper into the scenario, so this ends.
    const auto choose = [&](const json* spec) {
        for (;;) {
            // Call numbers start at 1. With two elements, calls 1 and 2 take them, while call 3
            // goes on to the other selectors and then to the spec's own answer. A nested by_call
            // sees the same call number, not one counted from its own start.
            if (auto calls = spec->find("by_call"); calls != spec->end() && call_no >= 1 && call_no <= calls->size()) {
                spec = &(*calls)[call_no - 1];
                continue;
            }
            if (auto without = spec->find("without"); without != spec->end()) {
                const json* missing = nullptr;
                // When several of the named fields are missing, the first in the JSON object's
                // sorted key order decides. A request that could not be decoded counts as missing
                // all of them.
                for (auto it = without->begin(); it != without->end() && missing == nullptr; ++it)
                    if (!request.is_object() || !request.contains(it.key())) missing = &*it;
                if (missing != nullptr) {
                    spec = missing;
                    continue;
                }
            }
            // A reader that is not listed, or a request without a reader id, falls through to the
            // spec's own answer.
            if (auto readers = spec->find("by_reader"); readers != spec->end() && reader_id) {
                if (auto inner = readers->find(*reader_id); inner != readers->end()) {
                    spec = &*inner;
                    continue;
                }
            }
            return spec;
        }
    };
    const json* spec = choose(&found->second);
    // The card looks at the PIN of a call that reaches it: a wrong one, or a
    // blocked card, answers instead of the chosen answer.
    if (auto check = spec->find("check_pin"); check != spec->end())
        if (const json* refused = pin_verdict(*check, reader_id, request)) spec = choose(refused);
    Answer answer = to_answer(*spec, method);
    // Has to follow to_answer, as the signature is added to the reply JSON made there. When the
    // PIN was refused, it is the refusing spec's sign_with that counts.
    if (auto sign = spec->find("sign_with"); sign != spec->end()) sign_reply(answer, *sign, request);
    return answer;
}

const json* Scenario::pin_verdict(const json& check, const std::optional<std::string>& reader_id,
                                  const nlohmann::ordered_json& request) const {
    if (!reader_id) return nullptr;
    const auto rule = pins_.find(*reader_id);
    if (rule == pins_.end()) return nullptr;
    const std::string field = check.is_string() ? check.get<std::string>() : "pin";
    // A call without a PIN (a PIN-pad reader asks the user itself) is not checked.
    const auto pin = request.is_object() ? request.find(field) : request.end();
    if (!request.is_object() || pin == request.end() || !pin->is_string()) return nullptr;
    // A reference into the map, so the changes below last for later calls. The map is mutable
    // because answer is const.
    int& left = tries_left_[*reader_id];
    // Tested before the PIN is compared: once blocked, a card refuses the right PIN too, until the
    // scenario is loaded again.
    if (left <= 0) return &rule->second.blocked;
    if (pin->get<std::string>() == rule->second.pin) {
        // A right PIN gives back all tries, so only wrong PINs in a row lead to a block.
        left = rule->second.tries;
        return nullptr;
    }
    --left;
    const json& wrong = rule->second.wrong;
    // Indexed by the tries left, with the last element serving higher counts. With 3 tries and two
    // answers, the first wrong PIN leaves 2 and takes element 1, the second leaves 1 and takes
    // element 1, and the third leaves 0 and takes element 0. After that `blocked` answers.
    return &wrong[std::min<std::size_t>(static_cast<std::size_t>(left), wrong.size() - 1)];
}

}  // namespace vrk::sim
