/*
 * Checks the messages that build_token_sign_request and build_token_authenticate_request make for
 * the jcop, airbus and luxtrust protobuf types. The builders turn a reader name and a page request
 * into a message, and describe flattens that message into text compared with a table of expected
 * strings. One request built from each table row goes through the builders of all three families,
 * so a field lost or altered for a single family shows up. The second test runs wipe_pin on
 * finished messages, with and without a PIN.
 */
#include "modules/frames/token_request.hpp"

#include <gtest/gtest.h>

#include "airbus.pb.h"
#include "jcop.pb.h"
#include "luxtrust.pb.h"

namespace vrk::modules::frames {
namespace {

// Which of the five fields a built message carries, and their texts.
template <class Message>
std::string describe(const Message& m) {
    std::string out;
    // Writes a field only when it is present, so an absent PIN leaves no trace while an empty one
    // gives "pin=;". Comparing values alone could not tell the two apart.
    auto put = [&out](bool has, const char* name, const std::string& value) {
        if (has) out += std::string(name) + "=" + value + ";";
    };
    put(m.has_reader_id(), "reader", m.reader_id().value());
    put(m.has_pin(), "pin", m.pin().value());
    put(m.has_algorithm(), "algorithm", m.algorithm().value());
    put(m.has_data(), "data", m.data().value());
    // The id is read only when the message type has an id() accessor. For the LuxTrust types the
    // branch is discarded at compile time, so one template serves all three families.
    if constexpr (requires { m.id(); }) put(m.has_id(), "id", m.id().value());
    return out;
}

struct Case {
    std::optional<std::string> pin;
    std::optional<std::string> id;
    std::string expected;
    // LuxTrust's messages have no key id.
    std::string expected_without_id;
};

const Case kCases[] = {
    {"Pin#2468", "7", "reader=T1;pin=Pin#2468;algorithm= sha256 ;data=ZA==\n;id=7;",
     "reader=T1;pin=Pin#2468;algorithm= sha256 ;data=ZA==\n;"},
    {std::nullopt, "9", "reader=T1;algorithm= sha256 ;data=ZA==\n;id=9;", "reader=T1;algorithm= sha256 ;data=ZA==\n;"},
    {"Pin#2468", std::nullopt, "reader=T1;pin=Pin#2468;algorithm= sha256 ;data=ZA==\n;",
     "reader=T1;pin=Pin#2468;algorithm= sha256 ;data=ZA==\n;"},
    {std::nullopt, std::nullopt, "reader=T1;algorithm= sha256 ;data=ZA==\n;", "reader=T1;algorithm= sha256 ;data=ZA==\n;"},
    // An empty PIN or id given by the page is sent as given.
    {"", "", "reader=T1;pin=;algorithm= sha256 ;data=ZA==\n;id=;", "reader=T1;pin=;algorithm= sha256 ;data=ZA==\n;"},
};

TEST(TokenRequestTest, SignAndAuthenticateCarryTheGivenFieldsAsTheyAre) {
    for (const Case& c : kCases) {
        // The spaces around sha256 and the newline after ZA== are deliberate: trimming or
        // re-encoding by a builder would change the described text.
        gen_api::SignRequest sign{.pin = c.pin, .algorithm = " sha256 ", .data = "ZA==\n", .os_dialog = false,
                                  .timeout = 5, .id = c.id, .tx_id = "tx", .language = "fr"};
        gen_api::AuthenticationRequest auth{.pin = c.pin, .algorithm = " sha256 ", .data = "ZA==\n",
                                            .os_dialog = true, .timeout = 5, .id = c.id};
        EXPECT_EQ(describe(build_token_sign_request<::jcop::GSignRequest>("T1", sign)), c.expected);
        EXPECT_EQ(describe(build_token_sign_request<::airbus::GSignRequest>("T1", sign)), c.expected);
        EXPECT_EQ(describe(build_token_sign_request<::luxtrust::GSignRequest>("T1", sign)), c.expected_without_id);
        EXPECT_EQ(describe(build_token_authenticate_request<::luxtrust::GAuthenticateRequest>("T1", auth)),
                  c.expected_without_id);
        EXPECT_EQ(describe(build_token_authenticate_request<::jcop::GAuthenticateRequest>("T1", auth)), c.expected);
        EXPECT_EQ(describe(build_token_authenticate_request<::airbus::GAuthenticateRequest>("T1", auth)),
                  c.expected);
    }
}

TEST(TokenRequestTest, WipePinClearsOnlyThePin) {
    gen_api::SignRequest sign{.pin = "Pin#2468", .algorithm = "a", .data = "d", .id = "7"};
    auto message = build_token_sign_request<::jcop::GSignRequest>("T1", sign);
    wipe_pin(message);
    EXPECT_EQ(message.pin().value(), "");
    EXPECT_EQ(describe(message), "reader=T1;pin=;algorithm=a;data=d;id=7;");

    // A default request has no PIN. Wiping must not touch the field then, since setting it to ""
    // would make has_pin() true.
    auto without = build_token_sign_request<::jcop::GSignRequest>("T1", gen_api::SignRequest{});
    wipe_pin(without);
    EXPECT_FALSE(without.has_pin());
}

}  // namespace
}  // namespace vrk::modules::frames
