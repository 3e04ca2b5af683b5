// The simulator's scenario: which readers exist and how each method answers.
// The format is described in README.md beside this file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vrk::sim {

struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What one call gets.
struct Answer {
    enum class Kind { Reply, ReplyHex, ReplySize, Status, Never };
    Kind kind = Kind::Reply;
    std::string reply_json = "{}";      // Kind::Reply: the reply message in protobuf's JSON mapping
    std::string bytes;                  // Kind::ReplyHex: the reply message as sent
    std::size_t size = 0;               // Kind::ReplySize: the reply message's length
    int code = 0;                       // Kind::Status: gRPC status code
    std::string message;                // Kind::Status: status message
    std::int64_t delay_ms = 0;          // wait before answering (after a hold is released)
    std::optional<std::string> hold;    // held until released under this tag
};

// A card's PIN as a reader holds it: the PIN that verifies, how many wrong
// tries the card allows, and its answers to a wrong PIN.
struct PinRule {
    std::string pin;
    int tries = 3;
    nlohmann::json wrong;    // answers by tries left after the wrong PIN (index 0: the try that blocks)
    nlohmann::json blocked;  // the answer once no try is left
};

struct ExitRule {
    std::uint64_t after_calls = 0;      // answered calls counted from the scenario's load
    int code = 0;                       // process exit code
};

// gRPC status code from its number (0..16) or its name ("UNAVAILABLE"); nullopt otherwise.
std::optional<int> status_code_from_json(const nlohmann::json& value);
std::string status_code_name(int code);

// Throws ScenarioError when a digit is not hex or the count is odd; white space is skipped.
std::string decode_hex(std::string_view hex);
std::string encode_hex(std::string_view bytes);

// A message of exactly `size` bytes (at least 2) that any message type reads:
// one length-delimited field of a number no type here uses, filled with 'A'.
std::string padded_message(std::size_t size);

class Scenario {
public:
    Scenario() : readers_(nlohmann::json::array()) {}

    // Throws ScenarioError naming the offending place.
    static Scenario parse(std::string_view text);

    bool stall() const { return stall_; }
    const std::optional<ExitRule>& exit_rule() const { return exit_; }
    // The top-level reader list (GoReader objects), empty when the scenario gives none.
    const nlohmann::json& readers() const { return readers_; }

    // The answer the scenario gives to the call_no-th call (1-based) of `method`
    // ("/pkg.Service/method"), or nullopt when the scenario does not list the method.
    // `request` is the decoded request (present fields only; null when it could not
    // be decoded), for the "without" selection and the PIN check. A PIN check counts
    // the reader's tries, so calls must not overlap (the simulator holds its lock).
    std::optional<Answer> answer(const std::string& method, std::uint64_t call_no,
                                 const std::optional<std::string>& reader_id,
                                 const nlohmann::ordered_json& request = nullptr) const;

private:
    bool stall_ = false;
    std::optional<ExitRule> exit_;
    nlohmann::json readers_;
    std::map<std::string, nlohmann::json, std::less<>> methods_;
    std::map<std::string, PinRule, std::less<>> pins_;
    // Tries left per reader with a PIN, from the scenario's load on.
    mutable std::map<std::string, int, std::less<>> tries_left_;

    // The answer of a checked call with a wrong PIN, or of a blocked card;
    // nullptr when the PIN verifies or the call is not checked.
    const nlohmann::json* pin_verdict(const nlohmann::json& check, const std::optional<std::string>& reader_id,
                                      const nlohmann::ordered_json& request) const;
};

}  // namespace vrk::sim
