// The Crelan sign message and reply verdict, and the checked-by-a-card mark
// of the bulk-PIN cache.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json_writer.hpp"
#include "crelan.pb.h"
#include "gen_api/gen_state/app_state.hpp"
#include "modules/frames/token_pin.hpp"
#include "modules/mod_crelan/crelan.hpp"
#include "support/run_awaitable.hpp"

namespace {

using vrk::VRKError;
using vrk::json::to_string;

// The whole serialized message is compared, so a field that slipped in would fail the test. The
// pin, algorithm, id, os_dialog and timeout set below must leave no trace in the bytes.
TEST(CrelanSign, MessageCarriesReaderTxIdLanguageAndDataOnly) {
    using vrk::modules::mod_crelan::crelan::build_crelan_sign_request;
    vrk::gen_api::SignRequest request;
    request.pin = "1234";
    request.algorithm = "sha256";
    request.data = "d";
    request.id = "9";
    request.os_dialog = false;
    request.timeout = 5;
    std::string bytes;
    ASSERT_TRUE(build_crelan_sign_request("P1", request).SerializeToString(&bytes));
    // The reader goes out as field 1 (0x0a, length 4), a nested message whose own field 1 is "P1".
    // The data goes out as field 4 (0x22, length 3), nested the same way. The "d" is written \x64
    // because a plain d after \x01 would be read as one more hex digit of that escape.
    EXPECT_EQ(bytes, std::string("\x0a\x04\x0a\x02P1\x22\x03\x0a\x01\x64", 11));  // no txId, no language

    request.tx_id = "t1";
    request.language = "";
    ASSERT_TRUE(build_crelan_sign_request("P1", request).SerializeToString(&bytes));
    // A language set to "" still goes out, as field 3 with length 0 (0x1a 0x00), unlike the unset
    // one above. The zero byte is why the length is given: without the 19 the string would end
    // there. The parts add up to 6 + 6 + 2 + 5 bytes.
    EXPECT_EQ(bytes, std::string("\x0a\x04\x0a\x02P1\x12\x04\x0a\x02t1\x1a\x00\x22\x03\x0a\x01\x64", 19));
}

TEST(CrelanSign, SuccessFirstThenTheFourPinAnswers) {
    // The sign row's answer to a reply (its rule, then its conversion).
    auto to_crelan_sign_result = [](const crelan::GoSignResult& reply) {
        // reply_answer applies the rule of kSign to the reply, and sign_answer turns that into the
        // API's answer. Its signature holds either the record or a VRKError, which is what the
        // cases below compare.
        return vrk::modules::frames::sign_answer(
                   vrk::modules::frames::reply_answer<vrk::modules::mod_crelan::crelan::kSign>(reply))
            .signature;
    };
    struct Case {
        std::optional<bool> success;
        bool has_error;
        std::optional<int> code;
        std::optional<VRKError> error;
    };
    const Case cases[] = {
        {true, false, std::nullopt, std::nullopt},
        {false, true, 105, std::nullopt},  // success present: a result whatever the error says
        {std::nullopt, false, std::nullopt, VRKError::ReaderError},
        {std::nullopt, true, std::nullopt, VRKError::ReaderError},
        {std::nullopt, true, 103, VRKError::InvalidPin2RetriesRemaining},
        {std::nullopt, true, 104, VRKError::InvalidPin1RetriesRemaining},
        {std::nullopt, true, 105, VRKError::PinBlockedError},
        {std::nullopt, true, 106, VRKError::InvalidPinError},
        {std::nullopt, true, 107, VRKError::ReaderError},
        {std::nullopt, true, 101, VRKError::ReaderError},  // not the card-service code table
    };
    for (const auto& c : cases) {
        crelan::GoSignResult reply;
        if (c.success) reply.mutable_success()->set_value(*c.success);
        // Touching the submessage is enough to mark it present, which gives the case of an error
        // without a code.
        if (c.has_error) reply.mutable_error();
        if (c.code) reply.mutable_error()->mutable_error_code()->set_value(*c.code);
        // Set in every case, so the failing ones also show that a signature in the reply does not
        // turn an error into a result.
        reply.mutable_card_signature()->set_value(" CS\n");
        auto result = to_crelan_sign_result(reply);
        if (c.error) {
            // Must stop the test here, as error() may only be read when there is no value.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result);
            EXPECT_EQ(to_string(*result), R"({"cardSignature":"CS"})");
        }
    }
    crelan::GoSignResult bare;
    bare.mutable_success()->set_value(true);
    // Success without a signature is still a result: the key is left out, not written as an empty
    // string.
    EXPECT_EQ(to_string(*to_crelan_sign_result(bare)), "{}");
}

TEST(BulkPinCache, RecordsWhetherACardCheckedThePin) {
    vrk::gen_api::SharedAppState state;
    vrk::gen_api::SharedAppState other;
    // The lambda has a name because the coroutine reaches state and other through its captures, so
    // it must live until the run ends. The checks inside are EXPECT ones, as ASSERT uses a plain
    // return, which a coroutine does not allow.
    auto check = [&]() -> boost::asio::awaitable<bool> {
        auto guard = co_await state.lock_bulk_pin();
        EXPECT_FALSE(guard.pin_checked_by_card());  // nothing cached
        guard.replace(vrk::core::SecretString("1234"), false);
        EXPECT_TRUE(guard.has_pin());
        EXPECT_FALSE(guard.pin_checked_by_card());
        {
            auto second = co_await other.lock_bulk_pin();  // another cache: its own entry
            second.replace(vrk::core::SecretString("1234"));
            EXPECT_TRUE(second.pin_checked_by_card());
        }
        guard.replace(vrk::core::SecretString("5678"), true);
        EXPECT_TRUE(guard.pin_checked_by_card());
        // Puts the mark back to false, so that the true seen after the next replace comes from its
        // default argument and not from the earlier call.
        guard.replace(vrk::core::SecretString("1234"), false);
        guard.replace(vrk::core::SecretString("9999"));  // stored by a card operation: checked
        EXPECT_TRUE(guard.pin_checked_by_card());
        guard.replace(vrk::core::SecretString("1234"), false);
        guard.clear();
        EXPECT_FALSE(guard.pin_checked_by_card());
        // Given up before the cache is cleared and locked again through state, so that this
        // coroutine does not wait for a lock it holds itself.
        guard.unlock();
        co_await state.clear_bulk_pin();
        auto again = co_await state.lock_bulk_pin();
        co_return again.has_pin();
    };
    EXPECT_FALSE(vrk::test::run_awaitable(check()));
}

}  // namespace
