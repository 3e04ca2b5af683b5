/*
 * Drives the reader library through its free functions, from loading a PKCS#11 module to slot
 * lookup, token information, certificates, signing, login and verification. Most tests script a
 * FakeModule with JSON, load it through load_fake(), and then compare both the returned outcome
 * and the C_ calls the fake recorded. The fake is declared before the context, so the context is
 * destroyed first and its closing calls still find the fake alive. loaded_libraries() takes no
 * context and counts for the whole process, so a handle that outlives its test would disturb later
 * counts. The last two tests run the same functions against a real SoftHSM token, with openssl as
 * an independent check of the signature.
 */
#include "reader/pkcs11/pkcs11_impl.hpp"

#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "pkcs11/fake_module.hpp"
#include "pkcs11/softhsm.hpp"

namespace vrk::reader_lib {
namespace {

using nlohmann::json;
using test::FakeModule;
using test::fake_slot;

// Reports a failed load with EXPECT rather than ASSERT, because ASSERT macros return without a
// value and cannot stand in a function that returns one. After a failure the caller goes on with a
// null handle.
ContextHandle load_fake() {
    auto context = initialize(FakeModule::path());
    EXPECT_TRUE(context) << (context ? "" : context.error().debug());
    return context ? *context : nullptr;
}

TEST(ReaderInitialize, RefusedLibrariesAreInitializeExceptionAndLeaveNothingLoaded) {
    FakeModule fake(json{{"initialize_rv", CKR_DEVICE_ERROR}});
    // The three paths fail at successive stages: no file to open, a library without a usable
    // function list, and a module whose C_Initialize answers CKR_DEVICE_ERROR. The caller sees one
    // and the same error for them.
    for (const std::string& path : {std::string("/nonexistent/lib.so"), FakeModule::no_function_list_path(),
                                   FakeModule::path()}) {
        auto context = initialize(path);
        ASSERT_FALSE(context) << path;
        EXPECT_EQ(context.error().reader, Pkcs11ReaderError::InitializeException) << path;
        EXPECT_EQ(context.error().text(), "PKCS11 Initialization exception");
    }
    // The contexts lived inside the loop body, so nothing here can still hold a library. The call
    // list below has a single C_Initialize because the first two paths fail before reaching it.
    EXPECT_EQ(loaded_libraries(), 0u);
    // The context whose C_Initialize failed is finalised all the same.
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"C_Initialize", "C_Finalize"}));
}

TEST(ReaderInitialize, OverlappingHoldersShareOneInitializedLibrary) {
    FakeModule fake(json{{"slots", json::array({fake_slot(1, "Reader 1")})}});
    {
        auto first = load_fake();
        auto second = load_fake();
        EXPECT_EQ(loaded_libraries(), 1u);
        // Letting go of one of two holders must not finalise the library, since PKCS#11
        // initialisation is per process and the other holder would lose its module.
        first.reset();
        // The second holder still works after the first let go.
        EXPECT_TRUE(match_slot(second, "Reader 1"));
    }
    EXPECT_EQ(loaded_libraries(), 0u);
    // Two calls of initialize() led to one C_Initialize, and the single C_Finalize belongs to the
    // second holder's release at the end of the block.
    EXPECT_EQ(fake.calls_of("C_Initialize").size(), 1u);
    EXPECT_EQ(fake.calls_of("C_Finalize").size(), 1u);
    // A later holder loads it afresh.
    auto again = load_fake();
    // The record is cumulative: one call from the shared load above and one from this new load
    // make 2.
    EXPECT_EQ(fake.calls_of("C_Initialize").size(), 2u);
}

// Blanks around a slot description are dropped before comparing, so "Reader 1" fits slots 1 and 2
// and the answer is 2; "Twin" fits 5 and 6 and gives 6. Case counts, which is why "reader 1" gives
// 3, and the prefix "Reader" fits nothing. Slot 7 is not found by its name "Empty" because it
// holds no token.
TEST(ReaderMatchSlot, TrimmedDescriptionsCompareExactlyAndTheLastMatchWins) {
    json slots = json::array({fake_slot(1, "Reader 1"), fake_slot(2, "   Reader 1"), fake_slot(3, "reader 1"),
                              fake_slot(4, "Reader 2"), fake_slot(5, "Twin"), fake_slot(6, "Twin"),
                              json{{"id", 7}, {"description", "Empty"}, {"token", false}}});
    FakeModule fake(json{{"slots", slots}});
    auto context = load_fake();
    struct Case {
        std::string name;
        std::optional<SlotId> slot;
    } cases[] = {{"Reader 1", 2}, {"reader 1", 3}, {"Reader 2", 4}, {"Twin", 6}, {"Empty", std::nullopt},
                 {"Reader", std::nullopt}};
    for (const auto& c : cases) {
        auto slot = match_slot(context, c.name);
        if (c.slot) {
            ASSERT_TRUE(slot) << c.name;
            EXPECT_EQ(*slot, *c.slot) << c.name;
        } else {
            ASSERT_FALSE(slot) << c.name;
            // A name without a match gives the same code as a library that fails to load, so
            // callers cannot tell the two apart by this value.
            EXPECT_EQ(slot.error().reader, Pkcs11ReaderError::InitializeException);
        }
    }
}

TEST(ReaderMatchSlot, FailingSlotCallsHaveTheirOwnErrors) {
    struct Case {
        const char* key;
        Pkcs11ReaderError error;
    } cases[] = {{"slot_list_rv", Pkcs11ReaderError::GetSlotListException},
                 {"slot_info_rv", Pkcs11ReaderError::GetSlotInfoException}};
    for (const auto& c : cases) {
        // c.key becomes a key of the script, so each pass makes a different slot call answer
        // CKR_DEVICE_ERROR. Fake and context are local to the pass, and the next one starts with a
        // fresh load.
        FakeModule fake(json{{"slots", json::array({fake_slot(1, "Reader 1")})}, {c.key, CKR_DEVICE_ERROR}});
        auto context = load_fake();
        auto slot = match_slot(context, "Reader 1");
        ASSERT_FALSE(slot);
        EXPECT_EQ(slot.error().reader, c.error);
    }
}

TEST(ReaderTokenInfo, CountsVersionsTextsAndOnlyKnownMechanisms) {
    json slot = fake_slot(1, "Reader 1");
    slot["label"] = "Eight ch";
    slot["max_sessions"] = 10;
    // Three mechanisms go in and two come out: 0x80000001 lies in the vendor-defined range, has no
    // standard name and is dropped, so 0x1056 moves up to index 1 in the result.
    slot["mechanisms"] = json::array({json{{"type", 0x40}, {"flags", CKF_SIGN | CKF_HW}, {"min", 1024}, {"max", 4096}},
                                      json{{"type", 0x80000001UL}, {"flags", 0}},
                                      json{{"type", 0x1056}, {"flags", CKF_GENERATE_KEY_PAIR}}});
    FakeModule fake(json{{"slots", json::array({slot})}});
    auto context = load_fake();
    auto info = get_token_info(context, 1);
    // The streamed text is evaluated on failure alone, so error() is not called on a successful
    // outcome.
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->slot, "1");
    EXPECT_EQ(info->label, "Eight ch");
    EXPECT_EQ(info->model, "fake");
    EXPECT_EQ(info->ul_max_session_count, "Max(10)");
    // A count the token does not give is left without a value; the JSON made from such a reading
    // has no ulSessionCount key either.
    EXPECT_FALSE(info->ul_session_count);
    EXPECT_FALSE(info->ul_total_public_memory);
    EXPECT_EQ(info->ul_total_private_memory, 4096u);
    EXPECT_EQ(info->ul_min_pin_len, 4u);
    EXPECT_EQ(info->hardware_version, "1.0");
    // The minor number is written without padding: "2.10" here, "1.0" above and "2.6" for SoftHSM.
    EXPECT_EQ(info->firmware_version, "2.10");
    // Compared with true on purpose: the flag is an optional, and an optional holding false would
    // still pass EXPECT_TRUE.
    EXPECT_EQ(info->flags->is_user_pin_initialized, true);
    EXPECT_EQ(info->flags->is_user_pin_locked, false);
    ASSERT_EQ(info->mechanisms->size(), 2u);
    EXPECT_EQ((*info->mechanisms)[0].mechanism, "CKM_SHA256_RSA_PKCS");
    EXPECT_EQ((*info->mechanisms)[0].flags->is_sign, true);
    EXPECT_EQ((*info->mechanisms)[0].flags->is_hardware, true);
    EXPECT_EQ((*info->mechanisms)[0].flags->is_verify, false);
    EXPECT_EQ((*info->mechanisms)[0].ul_max_key_size, 4096u);
    EXPECT_EQ((*info->mechanisms)[1].mechanism, "CKM_EC_MONTGOMERY_KEY_PAIR_GEN");
}

// The script is JSON, so raw bytes travel as base64: an id of "\x01" becomes "AQ==". The value
// need not be a real certificate, since the reader library hands it on without parsing it.
json certificate(const std::string& id, const std::string& value) {
    return {{"class", "certificate"}, {"id", base64::encode(id)}, {"value", base64::encode(value)}};
}

TEST(ReaderCertificates, SearchesInBatchesOfTenAndLogsOut) {
    json slot = fake_slot(1, "Reader 1");
    json c = certificate("\x01", "DER");
    // One scripted object stands for 25 found ones, enough for two full batches and a short one.
    c["repeat"] = 25;
    slot["objects"] = json::array({c});
    FakeModule fake(json{{"slots", json::array({slot})}});
    auto context = load_fake();
    auto all = get_certificates(context, 1);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 25u);
    // The trailing space keeps C_FindObjectsInit and C_FindObjectsFinal out of the result. The
    // recorded numbers are the handles handed back: 10 + 10 + 5 = 25. The short batch of 5 does
    // not end the search; the empty one after it does.
    EXPECT_EQ(fake.calls_of("C_FindObjects "),
              (std::vector<std::string>{"C_FindObjects 10", "C_FindObjects 10", "C_FindObjects 5", "C_FindObjects 0"}));
    // The listing takes no PIN, yet C_Logout is still called once before it finishes.
    EXPECT_EQ(fake.calls_of("C_Logout").size(), 1u);
    EXPECT_EQ((*all)[0].id, "AQ==");
    EXPECT_EQ((*all)[0].data, base64::encode("DER"));
    EXPECT_FALSE((*all)[0].subject);
}

TEST(ReaderCertificates, ObjectsWithoutValueOrWithLyingLengthsAreLeftOut) {
    json slot = fake_slot(1, "Reader 1");
    json no_value = {{"class", "certificate"}, {"id", "Ag=="}};
    // The object with id 02 has no value and must be skipped without failing the whole listing,
    // which leaves the one with id 01.
    slot["objects"] = json::array({certificate("\x01", "one"), no_value});
    {
        FakeModule fake(json{{"slots", json::array({slot})}});
        auto context = load_fake();
        auto all = get_certificates(context, 1);
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), 1u);
        EXPECT_EQ((*all)[0].id, "AQ==");
    }
    {
        // The library claims to have written more than the buffer it was given.
        FakeModule fake(json{{"slots", json::array({slot})}, {"attribute_reported_length", 1 << 20}});
        auto context = load_fake();
        auto all = get_certificates(context, 1);
        ASSERT_TRUE(all);
        // A reported length of 1 << 20, or 1048576 bytes, for a three-byte value makes the object
        // unusable. The outcome is a success with an empty list, not an error, and no bytes past
        // the buffer are taken.
        EXPECT_TRUE(all->empty());
    }
}

TEST(ReaderCertificates, GetCertificateTakesTheLastMatchAndUnknownIdsFail) {
    json slot = fake_slot(1, "Reader 1");
    json no_id = {{"class", "certificate"}, {"value", base64::encode("anon")}};
    // Two certificates share id 01, and the later one, "second", is the answer, the same
    // last-match rule as for slots.
    slot["objects"] = json::array({certificate("\x01", "first"), certificate("\x01", "second"), no_id});
    FakeModule fake(json{{"slots", json::array({slot})}});
    auto context = load_fake();
    auto twin = get_certificate(context, 1, "AQ==");
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->data, base64::encode("second"));
    auto anonymous = get_certificate(context, 1, "???");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->data, base64::encode("anon"));
    auto missing = get_certificate(context, 1, "Aw==");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().reader, Pkcs11ReaderError::CertificateNotFoundException);
}

// Letter case is levelled before the lookup, but nothing else is: "Sha384" is found, while
// "SHA-256" keeps its hyphen and is refused.
TEST(ReaderMechanism, NamesAreUpperCasedAndMatchedExactly) {
    struct Case {
        std::string name;
        std::optional<MechanismType> mechanism;
    } cases[] = {{"sha256", CKM_SHA256_RSA_PKCS}, {"Sha384", CKM_SHA384_RSA_PKCS}, {"SHA512", CKM_SHA512_RSA_PKCS},
                 {"ecdsa", CKM_ECDSA},            {"SHA-256", std::nullopt},        {"", std::nullopt}};
    for (const auto& c : cases) {
        auto m = mechanism_for(c.name);
        if (c.mechanism) {
            ASSERT_TRUE(m) << c.name;
            EXPECT_EQ(*m, *c.mechanism);
        } else {
            ASSERT_FALSE(m) << c.name;
            EXPECT_EQ(m.error().reader, Pkcs11ReaderError::AlgorithmNotFoundException);
        }
    }
}

// Gives the key search its three outcomes: id 01 has one private key, id 02 has two, and another
// id such as 03 has none.
json signing_slot() {
    json slot = fake_slot(1, "Reader 1");
    slot["objects"] = json::array({certificate("\x01", "cert"), json{{"class", "private_key"}, {"id", "AQ=="}},
                                   json{{"class", "private_key"}, {"id", "Ag=="}},
                                   json{{"class", "private_key"}, {"id", "Ag=="}}});
    return slot;
}

// The error depends on where the search stops: an id that does not decode and an id with two keys
// give CertificateNotFoundException, an id without a key gives CertificateIdException. The last
// row uses an id that works, so its failure can come from the algorithm name alone.
TEST(ReaderSign, KeySearchAndAlgorithmFailures) {
    FakeModule fake(json{{"slots", json::array({signing_slot()})}, {"signature", base64::encode("SIG")}});
    auto context = load_fake();
    struct Case {
        std::string id, algorithm;
        std::optional<Pkcs11ReaderError> error;
    } cases[] = {{"AQ==", "sha256", std::nullopt},
                 {"not base64", "sha256", Pkcs11ReaderError::CertificateNotFoundException},
                 {"Aw==", "sha256", Pkcs11ReaderError::CertificateIdException},
                 {"Ag==", "sha256", Pkcs11ReaderError::CertificateNotFoundException},
                 {"AQ==", "SHA-256", Pkcs11ReaderError::AlgorithmNotFoundException}};
    for (const auto& c : cases) {
        auto signature = sign(context, 1, "1234", c.id, c.algorithm, "data");
        if (!c.error) {
            ASSERT_TRUE(signature) << signature.error().debug();
            // The module's raw signature bytes come back base64 encoded, unlike the input data,
            // which is passed as it is.
            EXPECT_EQ(*signature, base64::encode("SIG"));
        } else {
            ASSERT_FALSE(signature) << c.id;
            EXPECT_EQ(signature.error().reader, *c.error) << c.id;
        }
    }
}

TEST(ReaderSign, LengthsBeyondTheBufferFailCleanly) {
    // 1UL << 40 is a tebibyte and 1UL << 20 a mebibyte, both far beyond a real signature. Neither
    // may lead to a huge allocation or a read past the buffer; they must end in
    // SignatureException.
    std::vector<json> scripts = {json{{"sign_length", 1UL << 40}}, json{{"sign_reported_length", 1UL << 20}}};
    for (auto& script : scripts) {
        script["slots"] = json::array({signing_slot()});
        FakeModule fake(script);
        auto context = load_fake();
        auto signature = sign(context, 1, "1234", "AQ==", "sha256", "data");
        ASSERT_FALSE(signature);
        EXPECT_EQ(signature.error().reader, Pkcs11ReaderError::SignatureException);
        // rfind with position 0 tests for a prefix, so the rest of the message stays free to vary.
        EXPECT_EQ(signature.error().text().rfind("PKCS11 Signature failed: ", 0), 0u);
    }
}

// Every refusal has the same reader code, so is_pin_refusal() is what separates the five PIN codes
// from a device error. The session was opened before C_Login and must be closed although no
// session is returned.
TEST(ReaderLogin, RefusalsCarryTheirCodeAndCloseTheSession) {
    struct Case {
        CK_RV rv;
        bool pin_refusal;
    } cases[] = {{CKR_PIN_INCORRECT, true}, {CKR_PIN_LOCKED, true},   {CKR_PIN_EXPIRED, true},
                 {CKR_PIN_INVALID, true},   {CKR_PIN_LEN_RANGE, true}, {CKR_DEVICE_ERROR, false}};
    for (const auto& c : cases) {
        json slot = signing_slot();
        slot["login_rv"] = c.rv;
        FakeModule fake(json{{"slots", json::array({slot})}});
        auto context = load_fake();
        auto session = login(context, 1, "0000");
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().reader, Pkcs11ReaderError::LoginFailedException);
        EXPECT_EQ(session.error().is_pin_refusal(), c.pin_refusal) << rv_name(c.rv);
        EXPECT_EQ(session.error().text(), "PKCS11 Login failed: C_Login: " + rv_name(c.rv));
        EXPECT_EQ(fake.calls_of("C_CloseSession").size(), 1u);
    }
}

TEST(ReaderVerify, MismatchIsVerificationExceptionAfterLogout) {
    json slot = fake_slot(1, "Reader 1");
    slot["objects"] = json::array({json{{"class", "public_key"}, {"id", "AQ=="}}});
    FakeModule fake(json{{"slots", json::array({slot})}, {"signature", base64::encode("SIG")}});
    auto context = load_fake();
    // The signature is passed as raw bytes here, not in the base64 form that sign() returns.
    auto good = verify(context, 1, "1234", "AQ==", "sha256", "data", "SIG");
    ASSERT_TRUE(good);
    auto bad = verify(context, 1, "1234", "AQ==", "sha256", "data", "GIS");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().reader, Pkcs11ReaderError::VerificationException);
    // One logout for the good check and one for the mismatch, so a failed verification does not
    // leave the token logged in. Read before the call below, which would blur the count.
    EXPECT_EQ(fake.calls_of("C_Logout").size(), 2u);
    // An id that does not decode gives CertificateIdException here, whereas sign() answers
    // CertificateNotFoundException for the same kind of input.
    auto bad_id = verify(context, 1, "1234", "%%", "sha256", "data", "SIG");
    EXPECT_EQ(bad_id.error().reader, Pkcs11ReaderError::CertificateIdException);
}

// ------------------------------------------------------------------ SoftHSM

TEST(ReaderSoftHsm, TokenInformation) {
    // Must come before initialize(): the first use creates the token and sets SOFTHSM2_CONF, which
    // the library needs to find it.
    auto& hsm = test::SoftHsm::instance();
    auto context = initialize(test::kSoftHsmLibrary);
    ASSERT_TRUE(context);
    auto slot = match_slot(*context, hsm.slot_description());
    ASSERT_TRUE(slot);
    auto info = get_token_info(*context, *slot);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, "Test Token");
    // The counterpart of "Max(10)" in the scripted test: a token without a session limit is
    // reported as a word.
    EXPECT_EQ(info->ul_max_session_count, "Infinite");
    EXPECT_FALSE(info->ul_session_count);
    EXPECT_EQ(info->hardware_version, "2.6");
}

TEST(ReaderSoftHsm, SignatureVerifiesWithOpenSslAndOnTheToken) {
    auto& hsm = test::SoftHsm::instance();
    auto context = initialize(test::kSoftHsmLibrary);
    ASSERT_TRUE(context);
    auto slot = match_slot(*context, hsm.slot_description());
    ASSERT_TRUE(slot);
    auto certificates = get_certificates(*context, *slot);
    ASSERT_TRUE(certificates);
    // Holds as long as no earlier test in the same program has called add_ca_certificates() or
    // split_signers(), since both leave more certificates on the shared token.
    ASSERT_EQ(certificates->size(), 1u);
    EXPECT_EQ((*certificates)[0].id, "AQ==");

    const std::string data = "the data to sign";
    auto signature = sign(*context, *slot, hsm.pin(), hsm.key_id(), "sha256", data);
    ASSERT_TRUE(signature) << signature.error().debug();
    test::write_text(hsm.folder() / "data.bin", data);
    // openssl reads the signature as raw bytes, so the base64 layer is taken off first.
    test::write_text(hsm.folder() / "sig.bin", *base64::decode(*signature));
    const std::string d = hsm.folder().string();
    // pub.pem was extracted from the certificate of the token's key, so exit status 0 proves the
    // signature without relying on the library under test.
    EXPECT_EQ(std::system(("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d + "/sig.bin " + d +
                           "/data.bin >/dev/null")
                              .c_str()),
              0);

    auto verified = verify(*context, *slot, hsm.pin(), hsm.key_id(), "sha256", data, *base64::decode(*signature));
    ASSERT_TRUE(verified) << verified.error().debug();
    std::string changed = *base64::decode(*signature);
    // Flips one bit and keeps the length, so the refusal is about the content and not about a
    // signature of the wrong size.
    changed[10] ^= 1;
    auto refused = verify(*context, *slot, hsm.pin(), hsm.key_id(), "sha256", data, changed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reader, Pkcs11ReaderError::VerificationException);

    auto wrong_pin = sign(*context, *slot, "9999", hsm.key_id(), "sha256", data);
    ASSERT_FALSE(wrong_pin);
    EXPECT_TRUE(wrong_pin.error().is_pin_refusal());
}

}  // namespace
}  // namespace vrk::reader_lib
