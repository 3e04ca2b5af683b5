// Card-access messages in tests: the hex text of a message's wire bytes, and
// a message from protobuf's JSON mapping (as the simulator's scenarios write
// replies).
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <string>

namespace vrk::test {

// The message's wire bytes as lower-case hex, no separators.
inline std::string hex(const google::protobuf::Message& m) {
    std::string bytes;
    EXPECT_TRUE(m.SerializeToString(&bytes));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// The message that `text` describes in protobuf's JSON mapping; the test fails when it does not fit.
template <class Message>
Message from_json(const std::string& text) {
    Message m;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(text, &m).ok()) << text;
    return m;
}

}  // namespace vrk::test
