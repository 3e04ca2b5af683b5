// The PIN, sign and authenticate rows against the card-access simulator (what
// goes on the wire, what comes back), and what a signature's answer tells the
// bulk-PIN signing core: which failures count as the card refusing the PIN,
// and what the cache keeps after each.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "jcop.pb.h"
#include "modules/frames/pin_call.hpp"
#include "modules/frames/token_service.hpp"
#include "modules/frames/verify_pin.hpp"
#include "modules/mod_grpc/methods/jcop.hpp"
#include "support/json_lines.hpp"
#include "support/proto_text.hpp"
#include "support/run_awaitable.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace vrk::modules::frames {
namespace {

using Text = std::optional<std::string>;
using nlohmann::json;
using methods = mod_grpc::methods::jcop::G_Jcop_Service;

// A token package on the JCOP service.
struct Card {
    static constexpr std::string_view kTarget = "vrk_api::pin_call_test";
    static constexpr bool kEmptySignature = false;
    // The row templates take their calls from here, so the generic verifyPin becomes
    // verifyGlobalPin on this service. The members are references to the same method objects whose
    // paths key the scenario below.
    struct M {
        static constexpr const auto& verifyPin = methods::verifyGlobalPin;
        static constexpr const auto& sign = methods::sign;
        static constexpr const auto& authenticate = methods::authenticate;
    };
};

// Runs one awaitable to its end and returns its plain value. The wrapper exists because
// run_awaitable works with an optional result; the task is moved into the wrapper's parameter, so
// the coroutine owns it while it runs.
template <class T>
T run(boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    return *test::run_awaitable(wrapped(std::move(task)));
}

// Each test gets a simulator of its own, because the replies depend on how many calls came before
// and the journal must hold just the calls of that test.
class PinRows : public ::testing::Test {
protected:
    void SetUp() override {
        // A "by_call" list answers by position: the first verify gets success false and the second
        // error 105; the first sign gets data and the second error 106. Reordering the calls in a
        // test therefore changes what they receive.
        const json methods_ = {
            {std::string(methods::verifyGlobalPin.path),
             {{"by_call", {{{"reply", {{"success", false}}}}, {{"reply", {{"error", {{"error_code", 105}}}}}}}}}},
            {std::string(methods::sign.path),
             {{"by_call",
               {{{"reply", {{"success", true}, {"data", " c2ln\n"}}}}, {{"reply", {{"error", {{"error_code", 106}}}}}}}}}},
            {std::string(methods::authenticate.path), {{"reply", {{"success", true}}}}}};
        test::write_text(dir_ / "scenario.json", json{{"methods", methods_}}.dump());
        sim_ = std::make_unique<test::SimProcess>(
            dir_, std::map<std::string, std::string>{{"VRK_SIM_SCENARIO", (dir_ / "scenario.json").string()},
                                                     {"VRK_SIM_JOURNAL", (dir_ / "journal.jsonl").string()}});
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // empty target_.
        ASSERT_TRUE(sim_->wait_listening());
        target_ = "http://127.0.0.1:" + std::to_string(sim_->port());
    }

    // The request bytes of each call, in order.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        // Each journal line is one call with its request in hex, which lets the test compare whole
        // messages and not just single fields.
        for (const json& call : test::read_json_lines(dir_ / "journal.jsonl")) out.push_back(call.at("request_hex"));
        return out;
    }

    // Members are destroyed in reverse order of declaration, so keeping dir_ above sim_ lets the
    // simulator go before its scenario and journal files do.
    test::TempDir dir_;
    std::unique_ptr<test::SimProcess> sim_;
    std::string target_;
};

TEST_F(PinRows, TheFrameSendsThePinJudgesTheReplyAndConvertsIt) {
    const core::SecretString pin("1234");
    // A reply of success false without an error is a value, not a failure: the call worked and its
    // answer is false.
    EXPECT_EQ(run(card_read<kVerifyGlobalPin<Card>>(target_, "R1", &pin)).value(), false);
    // A null PIN leaves the pin field out of the request, as the journal comparison below
    // confirms. This is the second verify, so error 105 arrives and becomes PinBlockedError.
    EXPECT_EQ(run(card_read<kVerifyGlobalPin<Card>>(target_, "R1", nullptr)).error(), VRKError::PinBlockedError);

    gen_api::SignRequest sign;
    sign.pin = "1234";
    sign.algorithm = "sha256";
    sign.data = "AAAA";
    sign.id = "k";
    const SignAnswer<Text> signed_ = sign_answer(run(card_read<token_service::kSign<Card>>(target_, "R1", sign)));
    // The simulator sent " c2ln\n"; the surrounding blank and line break are gone from the
    // signature.
    EXPECT_EQ(signed_.signature.value(), Text("c2ln"));
    EXPECT_FALSE(signed_.pin_refused);
    // The same request again draws the second reply, error 106, which comes out as InvalidPinError
    // and counts as a refusal.
    const SignAnswer<Text> refused = sign_answer(run(card_read<token_service::kSign<Card>>(target_, "R1", sign)));
    EXPECT_EQ(refused.signature.error(), VRKError::InvalidPinError);
    EXPECT_TRUE(refused.pin_refused);

    gen_api::AuthenticationRequest auth;
    auth.algorithm = "sha256";
    auth.data = "x";
    // The reply has success true but no data, and that yields an empty optional, not an error.
    EXPECT_EQ(run(card_read<token_service::kAuthenticate<Card>>(target_, "R1", auth)).value(), Text());

    ::jcop::GVerifyPinRequest verify;
    verify.mutable_reader_id()->set_value("R1");
    ::jcop::GVerifyPinRequest verify_with_pin = verify;
    // The copy was taken while only the reader was set, so the two messages differ in the PIN
    // alone.
    verify_with_pin.mutable_pin()->set_value("1234");
    ::jcop::GSignRequest signing;
    signing.mutable_reader_id()->set_value("R1");
    signing.mutable_pin()->set_value("1234");
    signing.mutable_algorithm()->set_value("sha256");
    signing.mutable_data()->set_value("AAAA");
    signing.mutable_id()->set_value("k");
    ::jcop::GAuthenticateRequest authenticating;
    authenticating.mutable_reader_id()->set_value("R1");
    authenticating.mutable_algorithm()->set_value("sha256");
    authenticating.mutable_data()->set_value("x");
    // The order follows the calls above: verify with the PIN, verify without it, two identical
    // sign requests, then authenticate. Comparing bytes also catches a field that was sent but not
    // expected.
    EXPECT_EQ(requests(), (std::vector<std::string>{test::hex(verify_with_pin), test::hex(verify), test::hex(signing),
                                                    test::hex(signing), test::hex(authenticating)}));
}

// A PIN that never reached a card cannot have been refused by it, so the error must come through
// without the refusal flag.
TEST_F(PinRows, NoConnectionIsSandboxConnectionErrorAndNoRefusal) {
    const core::SecretString pin("1234");
    EXPECT_EQ(run(card_read<kVerifyGlobalPin<Card>>("http://127.0.0.1:1", "R1", &pin)).error(),
              VRKError::SandboxConnectionError);
    gen_api::SignRequest sign;
    sign.pin = "1234";
    const SignAnswer<Text> answer =
        sign_answer(run(card_read<token_service::kSign<Card>>("http://127.0.0.1:1", "R1", sign)));
    EXPECT_EQ(answer.signature.error(), VRKError::SandboxConnectionError);
    EXPECT_FALSE(answer.pin_refused);
}

TEST(SignOutcome, OnlyTheCardsRefusalCostsTheCachedPin) {
    const struct {
        const char* name;
        // A row holds either an answer with its own refusal flag or a bare error, the two shapes
        // sign_answer has to bring together.
        Result<SignAnswer<Text>> answer;  // as a signing row answers
        bool refused;
        std::string signature;  // the text, or the error's name
        // A refusal empties the cache only if the refused PIN came from there. For "wrong PIN" the
        // cached PIN is dropped, while a refused body PIN leaves the cache as it was.
        CacheAction cached_pin;  // after a signature with the cached PIN
        CacheAction body_pin;    // after one with the body's PIN, bulk true
    } cases[] = {
        {"signed", SignAnswer<Text>{Text("c2ln"), false}, false, "c2ln", CacheAction::replace,
         CacheAction::replace},
        {"success false", SignAnswer<Text>{Text("x"), true}, true, "x", CacheAction::empty, CacheAction::leave},
        {"wrong PIN", VRKError::InvalidPinError, true, "InvalidPinError", CacheAction::empty, CacheAction::leave},
        {"blocked", VRKError::PinBlockedError, true, "PinBlockedError", CacheAction::empty, CacheAction::leave},
        {"one try left", VRKError::InvalidPin1RetriesRemaining, true, "InvalidPin1RetriesRemaining",
         CacheAction::empty, CacheAction::leave},
        {"reader error", VRKError::ReaderError, false, "ReaderError", CacheAction::leave, CacheAction::leave},
        {"no connection", VRKError::SandboxConnectionError, false, "SandboxConnectionError", CacheAction::leave,
         CacheAction::leave},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For an error the flag is derived from its kind: InvalidPinError sets it, ReaderError
        // does not. In the "success false" row the flag is already set, and the text "x" still
        // comes through as the signature.
        const SignAnswer<Text> answer = sign_answer(c.answer);
        EXPECT_EQ(answer.pin_refused, c.refused);
        const std::string signature =
            answer.signature ? answer.signature->value_or("") : std::string(name(answer.signature.error()));
        EXPECT_EQ(signature, c.signature);

        // The bulk flag is absent here, yet the "signed" row expects replace: a PIN from the cache
        // stays cached without being asked for again.
        PinOutcome<Text> cached =
            sign_outcome(sign_answer(c.answer), PinChoice{core::SecretString("9999"), PinSource::cache}, std::nullopt);
        EXPECT_EQ(cached.cache.action, c.cached_pin);
        EXPECT_EQ(cached.result.has_value(), answer.signature.has_value());
        PinOutcome<Text> body =
            sign_outcome(sign_answer(c.answer), PinChoice{core::SecretString("1234"), PinSource::body}, true);
        EXPECT_EQ(body.cache.action, c.body_pin);
        // Only replace carries a PIN to store, and it must be the one just used, not some earlier
        // one.
        if (body.cache.action == CacheAction::replace) {
            EXPECT_EQ(body.cache.pin->view(), "1234");
        }
    }
}

}  // namespace
}  // namespace vrk::modules::frames
