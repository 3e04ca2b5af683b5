// The API side of the PKCS#11 layer: library selection, the token operations
// with their error classification, key-usage selection and the PIN entry
// points, against the scripted module and SoftHSM2.
#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "modules/frames/pkcs11_pin.hpp"
#include "modules/mod_pkcs11/pkcs11_token.hpp"
#include "modules/mod_pkcs11/pkcs11_certificates.hpp"
#include "pkcs11/fake_module.hpp"
#include "pkcs11/softhsm.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vrk::modules::mod_pkcs11 {
namespace {

using gen_api::PlatformKind;
using nlohmann::json;
using test::FakeModule;
using test::fake_slot;

// Runs one awaitable to its end on a fresh io_context (results here have no
// default value).
template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
    // A new io_context per call keeps runs apart: run() returns once this task has no work left,
    // and no stopped state carries over to the next call.
    boost::asio::io_context io;
    // Holds the value in an optional because T may lack a default constructor; it is filled inside
    // the coroutine.
    std::optional<T> result;
    std::exception_ptr failure;
    // The lambda needs a name: a coroutine made from it reaches its captures through the lambda
    // object, which has to live until io.run() is done. A temporary would be gone before the first
    // resumption.
    auto body = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
    // The completion handler stores an exception of the task, which would otherwise be lost to the
    // caller.
    boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    // Has to come before the dereference below, because a task that threw has left result empty.
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// ------------------------------------------------------------------ selection

TEST(InitPkcs11, PathRules) {
    // One fake serves the whole table, so its record of calls adds up over the cases and can be
    // counted at the end.
    FakeModule fake(json{{"slots", json::array({fake_slot(1, "Reader 1")})}});
    test::TempDir dir;
    std::filesystem::create_symlink(FakeModule::path(), dir / "link.so");
    // The expected path is the resolved one. For the "a link" case the context must report the
    // target of link.so, not the link itself.
    const auto canonical = std::filesystem::canonical(FakeModule::path()).string();
    // The rows fall into three groups. A path that is relative or names no file is
    // DependingMiddlewareNotFound; a path that exists but cannot be used as a module, such as a
    // folder, is PKCS11Exception; with no Linux path at all it is NoPKCS11PathKnown, even though
    // Windows paths are set. An override wins over the default, so the last row succeeds despite
    // its unusable default.
    struct Case {
        const char* name;
        LibraryPaths defaults;
        std::optional<std::string> linux_override, win_override;
        std::optional<VRKError> error;
    } cases[] = {
        {"nothing for linux", {.win_path = "C:\\vendor.dll"}, std::nullopt, "C:\\x.dll", VRKError::NoPKCS11PathKnown},
        {"empty override", {}, "", std::nullopt, VRKError::DependingMiddlewareNotFound},
        {"relative override", {}, "libsofthsm2.so", std::nullopt, VRKError::DependingMiddlewareNotFound},
        {"missing file", {}, "/nonexistent/lib.so", std::nullopt, VRKError::DependingMiddlewareNotFound},
        {"not a library", {}, "/etc/hostname", std::nullopt, VRKError::PKCS11Exception},
        {"a folder", {}, dir.path().string(), std::nullopt, VRKError::PKCS11Exception},
        {"no function list", {}, FakeModule::no_function_list_path(), std::nullopt, VRKError::PKCS11Exception},
        {"a link", {}, (dir / "link.so").string(), std::nullopt, std::nullopt},
        {"default", {.linux_path = FakeModule::path()}, std::nullopt, std::nullopt, std::nullopt},
        {"override over default", {.linux_path = "/nonexistent.so"}, FakeModule::path(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so an override from one row cannot leak into the next.
        gen_api::SharedAppState state;
        gen_api::Pkcs11PathOverrides overrides;
        // Assigned only when the row has a value, which keeps "no override" distinct from an
        // override that is present but unusable.
        if (c.linux_override) overrides.pkcs11_path_linux = *c.linux_override;
        if (c.win_override) overrides.pkcs11_path_win = *c.win_override;
        state.replace_pkcs11_paths(overrides);
        {
            // The handle lives in this inner block and is dropped at its end. The release below
            // could not unload the library while the test still held it.
            auto context = run_awaitable(init_pkcs11(state, c.defaults, PlatformKind::Linux));
            if (c.error) {
                ASSERT_FALSE(context);
                EXPECT_EQ(context.error(), *c.error);
            } else {
                ASSERT_TRUE(context);
                EXPECT_EQ((*context)->path(), canonical);
            }
        }
        // Once the idle hold is let go, the last holder's release runs on the
        // blocking pool: then the next case loads the library afresh.
        release_idle_pkcs11();
        // True means the releases finished within five seconds; without the wait the count on the
        // next line could still be 1.
        EXPECT_TRUE(drain_pkcs11_releases(std::chrono::seconds(5)));
        EXPECT_EQ(reader_lib::loaded_libraries(), 0u);
    }
    // Only the loads that were meant to happen reached a library.
    EXPECT_EQ(fake.calls_of("C_Initialize").size(), 3u);
}

// The reader library compares the wanted name exactly, so trailing blanks and tabs such as "Reader
// 1 \t" have to be removed in this layer. A missing reader becomes ReaderNotFound here instead of
// the library's InitializeException.
TEST(MatchSlotForReader, TrimsTheNameAndAnswersReaderNotFound) {
    FakeModule fake(json{{"slots", json::array({fake_slot(4, "Reader 1")})}, {"slot_info_rv", 0}});
    auto context = *reader_lib::initialize(FakeModule::path());
    EXPECT_EQ(*run_awaitable(match_slot_for_reader(context, "Reader 1 \t")), 4u);
    EXPECT_EQ(run_awaitable(match_slot_for_reader(context, "Reader 2")).error(), VRKError::ReaderNotFound);
}

// ------------------------------------------------------------------ token operations

// A blocking-pool job lets go of its handle on the library just after it has
// handed its result over, so the test's own handle is not always the last:
// a step that needs the library loaded afresh (another fake module's answers)
// first waits until the one before is unloaded.
bool unloaded_soon() {
    // A steady clock is used so that a change of the system time cannot stretch or cut the
    // ten-second limit.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reader_lib::loaded_libraries() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reads the count once more instead of reporting the timeout, so an unload just at the
    // deadline still counts as success.
    return reader_lib::loaded_libraries() == 0;
}

// The slot reports `flags_after` once a login has been refused, which lets a test choose the state
// the classification reads. The private key with id 01 is there so that signing has a key to look
// for and fails on the PIN instead.
json refusing_slot(unsigned long flags_after) {
    json slot = fake_slot(1, "Reader 1");
    slot["flags_after_refusal"] = flags_after;
    slot["objects"] = json::array({json{{"class", "private_key"}, {"id", "AQ=="}}});
    return slot;
}

// The flags are weighed in a fixed order: a PIN to be changed comes before a locked one, and
// locked before the final try. For example, LOCKED together with FINAL_TRY gives PinBlockedError,
// and TO_BE_CHANGED together with LOCKED gives PinChangeNeeded. Verification and signing differ
// only when no such flag is set: InvalidPinError for the one, PKCS11Exception for the other.
TEST(TokenClassification, FlagsReadAfterARefusalChooseTheError) {
    // The healthy baseline. Without CKF_USER_PIN_INITIALIZED a refusal would be classified as
    // PKCS11InitException, as the last row shows.
    constexpr unsigned long kOk = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    struct Case {
        const char* name;
        unsigned long flags;
        VRKError verify, sign;
    } cases[] = {
        {"wrong PIN", kOk, VRKError::InvalidPinError, VRKError::PKCS11Exception},
        {"final try", kOk | CKF_USER_PIN_FINAL_TRY, VRKError::InvalidPin1RetriesRemaining,
         VRKError::InvalidPin1RetriesRemaining},
        {"locked", kOk | CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY, VRKError::PinBlockedError,
         VRKError::PinBlockedError},
        {"to be changed", kOk | CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_LOCKED, VRKError::PinChangeNeeded,
         VRKError::PinChangeNeeded},
        {"not initialised", CKF_TOKEN_INITIALIZED, VRKError::PKCS11InitException, VRKError::PKCS11InitException},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's blocking-pool jobs may still hold the library. Loading now would
        // share that instance instead of starting one with this case's script.
        ASSERT_TRUE(unloaded_soon());
        FakeModule fake(json{{"slots", json::array({refusing_slot(c.flags)})}});
        auto context = *reader_lib::initialize(FakeModule::path());
        auto verified = run_awaitable(reader_verify_pin(context, 1, "0000"));
        ASSERT_FALSE(verified.result);
        EXPECT_EQ(verified.result.error(), c.verify);
        // Set for each row whatever the error code says, so a caller can tell a refused PIN from
        // other failures even when the code is the general PKCS11Exception.
        EXPECT_TRUE(verified.pin_refused);
        auto signed_ = run_awaitable(reader_sign(context, 1, "0000", "AQ==", "sha256", base64::encode("x")));
        ASSERT_FALSE(signed_.result);
        EXPECT_EQ(signed_.result.error(), c.sign);
        EXPECT_TRUE(signed_.pin_refused);
        // Authentication answers every failure alike.
        gen_api::AuthenticationRequest auth{.pin = "0000", .algorithm = "sha256", .data = base64::encode("x"),
                                            .id = "AQ=="};
        Pkcs11Token token{context, 1};
        auto authenticated = run_awaitable(frames::h_auth(auth, token));
        // The same refusal that gives PinBlockedError or PinChangeNeeded above is reduced to
        // PKCS11Exception on this path.
        EXPECT_EQ(authenticated.error(), VRKError::PKCS11Exception);
    }
}

// The rows read flags that are there: a reading without flags, or without
// the "PIN initialised" flag, meets no row and answers the final case.
TEST(TokenClassification, AFlagTheReadingLacksMeetsNoRow) {
    json slot = fake_slot(1, "Reader 1");
    // The token is initialised but its user PIN is not, so the first row gets a flag that is
    // present and false.
    slot["flags"] = CKF_TOKEN_INITIALIZED;
    FakeModule fake(json{{"slots", json::array({slot})}});
    auto context = *reader_lib::initialize(FakeModule::path());
    const reader_lib::Outcome<reader_lib::PKCS11TokenInfo> read = reader_lib::get_token_info(context, 1);
    ASSERT_TRUE(read);
    // The copies below write through flags, so it must hold a value before they are made.
    ASSERT_TRUE(read->flags);
    auto without_flags = *read;
    without_flags.flags.reset();
    auto without_pin_initialized = *read;
    // Empties the flag instead of setting it to false. False means "PIN not initialised" and gives
    // PKCS11InitException; an absent flag says nothing and lets the caller's fallback through.
    without_pin_initialized.flags->is_user_pin_initialized.reset();
    auto locked_without_pin_initialized = without_pin_initialized;
    // Shows that the rows are independent: the locked flag is still honoured when the one about
    // initialisation is absent.
    locked_without_pin_initialized.flags->is_user_pin_locked = true;
    const struct {
        const char* name;
        // Kept as an outcome rather than plain token information, so the unreadable token can be a
        // row of the same table.
        reader_lib::Outcome<reader_lib::PKCS11TokenInfo> fresh;
        VRKError verify, sign;
    } cases[] = {
        {"as read: PIN not initialised", *read, VRKError::PKCS11InitException, VRKError::PKCS11InitException},
        {"no flags", without_flags, VRKError::InvalidPinError, VRKError::PKCS11Exception},
        {"no PIN-initialised flag", without_pin_initialized, VRKError::InvalidPinError, VRKError::PKCS11Exception},
        {"locked, no PIN-initialised flag", locked_without_pin_initialized, VRKError::PinBlockedError,
         VRKError::PinBlockedError},
        {"unreadable", reader_lib::Error::of(reader_lib::Pkcs11ReaderError::GetSlotInfoException),
         VRKError::PKCS11ReaderException, VRKError::PKCS11ReaderException},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the answer for a reading that meets no row. The two calls pass
        // the fallbacks of verification and signing; an unreadable token ignores both and gives
        // PKCS11ReaderException.
        EXPECT_EQ(classify_token_state(c.fresh, VRKError::InvalidPinError), c.verify);
        EXPECT_EQ(classify_token_state(c.fresh, VRKError::PKCS11Exception), c.sign);
    }
}

TEST(TokenOperations, UndecodableInputNeverReachesTheToken) {
    FakeModule fake(json{{"slots", json::array({refusing_slot(0)})}});
    auto context = *reader_lib::initialize(FakeModule::path());
    // The decoder is strict. "QQ" lacks its padding, " QQ==" has a leading blank, and "QR==" has
    // leftover bits that are not zero: R is 17, binary 010001, and its last four bits belong to no
    // byte. "QQ==" would be valid.
    for (const std::string data : {"not base64", "QQ", "QR==", " QQ=="}) {
        EXPECT_EQ(run_awaitable(reader_sign(context, 1, "1234", "AQ==", "sha256", data)).result.error(),
                  VRKError::DecodingError);
        EXPECT_EQ(
            run_awaitable(reader_validate_signature(context, 1, "1234", "AQ==", "sha256", "data", data)).result.error(),
            VRKError::DecodingError);
    }
    // Decoding comes before any session is opened, so malformed input cannot cost the user a PIN
    // attempt.
    EXPECT_TRUE(fake.calls_of("C_OpenSession").empty());
}

TEST(TokenOperations, CertificatesAreTrimmedAndANoCertificateTokenHasNoList) {
    json slot = fake_slot(1, "Reader 1");
    {
        FakeModule fake(json{{"slots", json::array({slot})}});
        auto context = *reader_lib::initialize(FakeModule::path());
        auto none = run_awaitable(reader_get_certificates(context, 1));
        ASSERT_TRUE(none);
        // Two layers: the call succeeded, but the optional list inside is empty.
        // h_get_certificate_auth turns that absence into CertificateNotFoundError.
        EXPECT_FALSE(none->has_value());
        EXPECT_EQ(h_get_certificate_auth(*none).error(), VRKError::CertificateNotFoundError);
        EXPECT_EQ(run_awaitable(reader_get_certificate(context, 1, "AQ==")).error(),
                  VRKError::CertificateNotFoundError);
    }
    slot["objects"] = json::array({json{{"class", "certificate"},
                                        {"id", "AQ=="},
                                        {"value", base64::encode("DER")},
                                        {"url", base64::encode(" http://x ")}}});
    // The jobs of the first block may still hold the library, and with it the script without
    // certificates.
    ASSERT_TRUE(unloaded_soon());
    FakeModule fake(json{{"slots", json::array({slot})}});
    auto context = *reader_lib::initialize(FakeModule::path());
    auto one = run_awaitable(reader_get_certificate(context, 1, "AQ=="));
    ASSERT_TRUE(one);
    // Compares the whole object, so an extra key for an attribute the token lacks would fail the
    // test. Blanks around the url are kept as the token gave them.
    EXPECT_EQ(json::parse(vrk::json::to_string(**one)),
              json({{"certificate", base64::encode("DER")}, {"id", "AQ=="}, {"url", " http://x "}}));
    // "DER" is no certificate: no kind keeps it, and that is an empty success.
    auto listed = run_awaitable(reader_get_certificates(context, 1));
    auto auth = h_get_certificate_auth(*listed);
    // A success with nothing in it, in contrast to the error above: here the token does have a
    // certificate, but it suits no kind.
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->value().empty());
}

TEST(TokenOperations, TokenInfoIsAModuleInfoOfKindPkcs11) {
    json slot = fake_slot(1, "Reader 1");
    slot["max_sessions"] = 10;
    FakeModule fake(json{{"slots", json::array({slot})}});
    auto context = *reader_lib::initialize(FakeModule::path());
    auto info = run_awaitable(reader_get_token_info(context, {"fake", false}, 1));
    ASSERT_TRUE(info);
    const std::string text = vrk::json::to_string(*info);
    // Checks the raw text because the order of keys is lost once the JSON is parsed. The values
    // further down are compared on the parsed form, where order does not matter.
    EXPECT_EQ(text.rfind(R"({"module":{"name":"fake","isHashedByToken":false},"info":{"slot":"1","label":"Fake Token",)", 0),
              0u)
        << text;
    const json parsed = json::parse(text);
    EXPECT_EQ(parsed["infoType"], "PKCS11");
    EXPECT_EQ(parsed["info"]["ulMaxSessionCount"], "Max(10)");
    // A count without a value leaves its key out, while an empty list of mechanisms is still
    // written as an array.
    EXPECT_FALSE(parsed["info"].contains("ulSessionCount"));
    EXPECT_EQ(parsed["info"]["ulTotalPrivateMemory"], 4096);
    EXPECT_EQ(parsed["info"]["mechanisms"], json::array());
    EXPECT_EQ(parsed["info"]["hardwareVersion"], "1.0");
}

// ------------------------------------------------------------------ SoftHSM

TEST(TokenOperationsSoftHsm, WrongPinAndUninitialisedToken) {
    // Creates the token and points SOFTHSM2_CONF at it, so this has to run before the library is
    // loaded below.
    auto& hsm = test::SoftHsm::instance();
    gen_api::SharedAppState state;
    auto context = run_awaitable(init_pkcs11(state, {.linux_path = test::kSoftHsmLibrary}, PlatformKind::Linux));
    ASSERT_TRUE(context);
    auto slot = run_awaitable(match_slot_for_reader(*context, hsm.slot_description()));
    ASSERT_TRUE(slot);
    EXPECT_EQ(run_awaitable(reader_verify_pin(*context, *slot, "1234")).result.value(), true);
    // A real token shows the same split as the scripted "wrong PIN" row: InvalidPinError for
    // verification, PKCS11Exception for signing. "QQ==" in the next call decodes properly, so its
    // failure comes from the PIN.
    EXPECT_EQ(run_awaitable(reader_verify_pin(*context, *slot, "9999")).result.error(), VRKError::InvalidPinError);
    EXPECT_EQ(run_awaitable(reader_sign(*context, *slot, "9999", hsm.key_id(), "sha256", "QQ==")).result.error(),
              VRKError::PKCS11Exception);
    // Validation: the signature of the data verifies; a changed one is PKCS11Exception.
    auto signed_ = run_awaitable(reader_sign(*context, *slot, "1234", hsm.key_id(), "sha256", base64::encode("text")));
    ASSERT_TRUE(signed_.result);
    EXPECT_EQ(run_awaitable(reader_validate_signature(*context, *slot, "1234", hsm.key_id(), "sha256", "text",
                                                      *signed_.result))
                  .result.value(),
              true);
    // Changed on the raw bytes and encoded again. Altering the base64 text directly could end in
    // DecodingError and would not reach the comparison of signatures.
    std::string changed = *base64::decode(*signed_.result);
    changed[0] ^= 1;
    EXPECT_EQ(run_awaitable(reader_validate_signature(*context, *slot, "1234", hsm.key_id(), "sha256", "text",
                                                      base64::encode(changed)))
                  .result.error(),
              VRKError::PKCS11Exception);
    // The free slot can be matched by name because it has a token, but that token is not
    // initialised. The PIN check therefore reports PKCS11InitException instead of a wrong PIN.
    auto free_slot = run_awaitable(match_slot_for_reader(*context, hsm.free_slot_description()));
    ASSERT_TRUE(free_slot);
    EXPECT_EQ(run_awaitable(reader_verify_pin(*context, *free_slot, "1234")).result.error(),
              VRKError::PKCS11InitException);
    // The last holder's release runs on the blocking pool: the drain waits for
    // it, so the library is finalised before the program exits.
    context->reset();
    // Dropping the test's own handle is not enough, because an idle hold also keeps the library
    // loaded. Both must be gone before the drain, or there would be no last release to wait for.
    release_idle_pkcs11();
    EXPECT_TRUE(drain_pkcs11_releases(std::chrono::seconds(5)));
    EXPECT_EQ(reader_lib::loaded_libraries(), 0u);
}

// ------------------------------------------------------------------ PIN entry points

std::shared_ptr<gen_api::AppData> app_data() {
    auto app = std::make_shared<gen_api::AppData>();
    app->app_state = std::make_shared<const gen_api::AppState>(
        gen_api::AppState{"http://127.0.0.1:1", "https://127.0.0.1:1", "sandbox", "reg", true});
    // The platform decides how a missing PIN is handled: on Linux a request that allows the dialog
    // ends in DialogNotImplemented.
    app->platform = PlatformKind::Linux;
    return app;
}

// A PIN in the request wins over a cached one; with neither, the dialog is tried unless os_dialog
// is false. A request PIN that worked is kept when bulk is true and otherwise empties the cache,
// while a cached PIN that worked stays even with bulk false. A refused cached PIN is thrown out,
// but a refused request PIN leaves the cache alone, since it says nothing about the PIN stored
// there.
TEST(Pkcs11PinHelpers, PinChoiceAndWhatIsCached) {
    json slot = fake_slot(1, "Reader 1");
    slot["objects"] = json::array({json{{"class", "private_key"}, {"id", "AQ=="}}});
    FakeModule fake(json{{"slots", json::array({slot})}, {"signature", base64::encode("SIG")}});
    auto context = *reader_lib::initialize(FakeModule::path());
    auto app = app_data();
    using frames::CacheAction;
    // `cached` is the PIN held before the call, and `kept` the one the outcome asks to store, set
    // for the rows whose action is replace.
    struct Case {
        const char* name;
        std::optional<std::string> pin;
        std::optional<bool> os_dialog;
        std::optional<std::string> cached;
        std::optional<bool> bulk;
        std::optional<VRKError> error;
        CacheAction action;
        std::optional<std::string> kept;
    } cases[] = {
        {"request PIN, no bulk", "1234", false, std::nullopt, std::nullopt, std::nullopt, CacheAction::empty, {}},
        {"request PIN, bulk", "1234", false, std::nullopt, true, std::nullopt, CacheAction::replace, "1234"},
        {"request PIN over cached", "1234", false, "0000", true, std::nullopt, CacheAction::replace, "1234"},
        {"cached PIN", std::nullopt, false, "1234", false, std::nullopt, CacheAction::replace, "1234"},
        {"nothing, no dialog", std::nullopt, false, std::nullopt, true, VRKError::InvalidInput, CacheAction::leave, {}},
        {"dialog on Linux", std::nullopt, std::nullopt, std::nullopt, true, VRKError::DialogNotImplemented,
         CacheAction::leave, {}},
        {"refused cached PIN", std::nullopt, false, "0000", true, VRKError::PKCS11Exception, CacheAction::empty, {}},
        {"refused request PIN", "0000", false, "1234", true, VRKError::PKCS11Exception, CacheAction::leave, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gen_api::SignRequest request{.pin = c.pin, .algorithm = "sha256", .data = base64::encode("data"),
                                     .os_dialog = c.os_dialog, .id = "AQ=="};
        // Built anew for each case because the helper takes it over by move.
        std::optional<core::SecretString> cached;
        if (c.cached) cached.emplace(*c.cached);
        Pkcs11Token token{context, 1};
        auto outcome = run_awaitable(frames::sign_helper(request, token, *app, std::move(cached), c.bulk));
        if (c.error) {
            ASSERT_FALSE(outcome.result);
            EXPECT_EQ(outcome.result.error(), *c.error);
        } else {
            ASSERT_TRUE(outcome.result);
            EXPECT_EQ(*outcome.result, base64::encode("SIG"));
        }
        // Checked for failures as well, because the cache instruction comes beside the result and
        // applies even when signing was refused.
        EXPECT_EQ(outcome.cache.action, c.action);
        if (c.kept) {
            ASSERT_TRUE(outcome.cache.pin);
            EXPECT_EQ(outcome.cache.pin->view(), *c.kept);
        }
    }
    // Verification and authentication never take the cached PIN.
    Pkcs11Token token{context, 1};
    // With the dialog ruled out and no PIN in the request, nothing is left to try. The helpers
    // called below have no parameter for a cached PIN, so the answer is InvalidInput.
    gen_api::VerifyPinRequest verify{.pin = std::nullopt, .os_dialog = false};
    EXPECT_EQ(run_awaitable(frames::verify_pin_helper(verify, token, *app)).error(), VRKError::InvalidInput);
    gen_api::AuthenticationRequest auth{.algorithm = "sha256", .data = base64::encode("x"), .os_dialog = false,
                                        .id = "AQ=="};
    EXPECT_EQ(run_awaitable(frames::auth_helper(auth, token, *app)).error(), VRKError::InvalidInput);
    auth.pin = "1234";
    // The PIN is now present, so the missing certificate id is what stops the request.
    auth.id.reset();
    EXPECT_EQ(run_awaitable(frames::auth_helper(auth, token, *app)).error(),
              VRKError::CertificateNotFoundException);
    verify.pin = "1234";
    // The request that failed above succeeds once it carries its own PIN.
    EXPECT_EQ(run_awaitable(frames::verify_pin_helper(verify, token, *app)).value(), true);
}

}  // namespace
}  // namespace vrk::modules::mod_pkcs11
