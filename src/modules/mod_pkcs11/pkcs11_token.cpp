/*
 * Runs certificate reads, token information, PIN checks, signing and validation against a PKCS#11
 * library, with the library calls made on the blocking pool. Functions taking a context and a slot
 * build a temporary Pkcs11Token and forward to the overload that takes one. That overload goes
 * through with_refresh, which makes one attempt, or a second one when the first found the token
 * gone. An attempt takes the slot lock (token information excepted), runs its job and returns a
 * TokenOutcome. Requests share the lock table; the calls of one request share the token's slot and
 * its refreshed flag.
 */
#include "modules/mod_pkcs11/pkcs11_token.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/base64.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/secret.hpp"
#include "core/unicode.hpp"

namespace vrk::modules::mod_pkcs11 {
namespace {

// The lock of one slot of one library; waited for without blocking the worker.
boost::asio::awaitable<core::AsyncMutex::Guard> lock_slot(const ContextHandle& context, SlotId slot) {
    // Guards the map alone, not the slots, so it is held just for the lookup.
    static std::mutex mutex;
    // Allocated once and never deleted, so the table stays usable while the process shuts down.
    // Entries are never erased either: a guard outlives the local `lock` pointer, and the table's
    // own reference keeps its mutex alive.
    static auto* locks = new std::map<std::pair<std::string, SlotId>, std::shared_ptr<core::AsyncMutex>>();
    std::shared_ptr<core::AsyncMutex> lock;
    {
        std::lock_guard guard(mutex);
        // The key holds the library's path rather than the handle, so two handles on the same path
        // and slot wait for the same lock.
        auto& entry = (*locks)[{context->path(), slot}];
        if (!entry) entry = std::make_shared<core::AsyncMutex>();
        lock = entry;
    }
    // Awaited after the block above has released the std::mutex. Holding that mutex across a
    // suspension would stall other threads, and the coroutine could resume on a thread that does
    // not own it.
    auto guard = co_await lock->lock();
    co_return guard;
}

}  // namespace

// ---- conversions

VrkCertificateInfo trim_certificate_info(const VrkCertificateInfo& info) {
    // Works on a copy, so the caller's value stays as it was; an absent `id` or `data` stays
    // absent rather than becoming an empty string.
    VrkCertificateInfo out = info;
    if (out.id) out.id = std::string(unicode::trim(*out.id));
    if (out.data) out.data = std::string(unicode::trim(*out.data));
    return out;
}

// A field-by-field copy in which some names change: `data` becomes `certificate`, and the two hash
// fields take their longer names. It does no trimming, so attempt_get_certificate passes it a
// trimmed value.
commons::CertificateResponse to_certificate_response(const VrkCertificateInfo& info) {
    commons::CertificateResponse out;
    out.certificate = info.data;
    out.id = info.id;
    out.subject = info.subject;
    out.issuer = info.issuer;
    out.serial_number = info.serial_number;
    out.url = info.url;
    out.hash_subject_pub_key = info.hash_sub_pub_key;
    out.hash_issuer_pub_key = info.hash_iss_pub_key;
    return out;
}

// The order of the tests is the priority. With both the locked and the final-try flag set, the
// answer is PinBlockedError, because the locked test comes first; with final try alone it is
// InvalidPin1RetriesRemaining, whatever `final_case` says.
VRKError classify_token_state(const reader_lib::Outcome<reader_lib::PKCS11TokenInfo>& fresh, VRKError final_case) {
    if (!fresh) return VRKError::PKCS11ReaderException;
    // A reading without flags, or without one of them, says nothing of it: a
    // missing flag is no condition (an absent "PIN initialised" is no
    // uninitialised PIN).
    if (!fresh->flags) return final_case;
    const auto& f = *fresh->flags;
    if (f.is_user_pin_to_be_changed.value_or(false)) return VRKError::PinChangeNeeded;
    if (f.is_user_pin_locked.value_or(false)) return VRKError::PinBlockedError;
    if (f.is_user_pin_final_try.value_or(false)) return VRKError::InvalidPin1RetriesRemaining;
    // The default is true here and false in the tests above, since this flag signals trouble when
    // it is false. A default of false would report every token that omits the flag as
    // uninitialised.
    if (!f.is_user_pin_initialized.value_or(true)) return VRKError::PKCS11InitException;
    return final_case;
}

// ---- token operations

namespace {

using CertificateList = std::optional<std::vector<VrkCertificateInfo>>;

// On the pool, after a call found no certificate on the token: whether the
// token itself is gone (its information unreadable for that reason), as a
// library that still lists a token whose files went away answers.
bool token_gone_after_nothing_found(const ContextHandle& context, SlotId slot) {
    auto info = reader_lib::get_token_info(context, slot);
    // Readable information ends the test at once, and the token counts as present but empty. The
    // literal true is right because both callers ask only when `may_refresh` is set.
    return !info && settle(context, info.error(), true);
}

// Each call below is one attempt on one slot; `may_refresh` says whether the
// request may still initialise the library again when the token or its slot
// is gone (TokenOutcome::token_gone).

boost::asio::awaitable<TokenOutcome<CertificateList>> attempt_get_certificates(ContextHandle context, SlotId slot,
                                                                               bool may_refresh) {
    // The listing ends with C_Logout, which ends the login of every session on
    // the token: it waits for the slot, so it never falls inside another
    // request's login.
    auto locking = lock_slot(context, slot);
    // The guard is a local of this coroutine, so the slot stays locked until the coroutine
    // returns, which covers the whole pool job with its second look at the token information.
    const auto slot_lock = co_await std::move(locking);
    auto job = [context, slot, may_refresh] {
        // An error and an empty list are different results here: an error is judged by its own
        // content, while an empty list needs another reading before it can be believed.
        auto listed = reader_lib::get_certificates(context, slot);
        bool gone = false;
        if (!listed) {
            gone = settle(context, listed.error(), may_refresh);
        } else if (listed->empty() && may_refresh) {
            gone = token_gone_after_nothing_found(context, slot);
        }
        return std::pair(std::move(listed), gone);
    };
    auto [listed, gone] = co_await core::on_blocking_pool(std::move(job));
    if (!listed) co_return TokenOutcome<CertificateList>{VRKError::PKCS11ReaderException, false, gone};
    // An empty list is a success holding an absent value, and it can still carry `gone` as true. A
    // caller deciding on a retry must therefore look at token_gone and not at whether the result
    // is an error.
    if (listed->empty()) co_return TokenOutcome<CertificateList>{CertificateList(), false, gone};
    std::vector<VrkCertificateInfo> out;
    out.reserve(listed->size());
    for (const auto& info : *listed) out.push_back(trim_certificate_info(info));
    co_return TokenOutcome<CertificateList>{CertificateList(std::move(out))};
}

// Reads one certificate by its id. Every failure leaves as CertificateNotFoundError, so the
// reader's own error must be examined inside the job, before it is dropped.
boost::asio::awaitable<TokenOutcome<std::optional<commons::CertificateResponse>>> attempt_get_certificate(
    ContextHandle context, SlotId slot, std::string id, bool may_refresh) {
    using Out = TokenOutcome<std::optional<commons::CertificateResponse>>;
    auto locking = lock_slot(context, slot);  // as the listing: its C_Logout ends any login
    const auto slot_lock = co_await std::move(locking);
    auto job = [context = std::move(context), slot, id = std::move(id), may_refresh] {
        auto found = reader_lib::get_certificate(context, slot, id);
        bool gone = false;
        if (!found) {
            gone = settle(context, found.error(), may_refresh);
            // The extra reading is made only if the error did not already show the token gone, a
            // refresh is still possible, and the reader said that no certificate has this id.
            // Other errors are left to `settle` alone.
            if (!gone && may_refresh &&
                found.error().reader == reader_lib::Pkcs11ReaderError::CertificateNotFoundException)
                gone = token_gone_after_nothing_found(context, slot);
        }
        return std::pair(std::move(found), gone);
    };
    auto [found, gone] = co_await core::on_blocking_pool(std::move(job));
    if (!found) co_return Out{VRKError::CertificateNotFoundError, false, gone};
    co_return Out{std::optional(to_certificate_response(trim_certificate_info(*found)))};
}

// Takes no slot lock, unlike the other attempts, so it can run while another request is logged in
// on the same slot.
boost::asio::awaitable<TokenOutcome<commons::ModuleInfo>> attempt_get_token_info(ContextHandle context,
                                                                                 commons::ModuleDescription module,
                                                                                 SlotId slot, bool may_refresh) {
    auto job = [context, slot, may_refresh] {
        auto info = reader_lib::get_token_info(context, slot);
        // The && keeps `settle` for failures: info.error() has a meaning only when `info` holds no
        // value.
        const bool gone = !info && settle(context, info.error(), may_refresh);
        return std::pair(std::move(info), gone);
    };
    auto [info, gone] = co_await core::on_blocking_pool(std::move(job));
    if (!info) co_return TokenOutcome<commons::ModuleInfo>{VRKError::PKCS11ReaderException, false, gone};
    commons::ModuleInfo out;
    out.module = std::move(module);
    out.pkcs11_info = commons::render_json(*info);
    out.info_type = commons::ModuleInfoType::PKCS11;
    co_return TokenOutcome<commons::ModuleInfo>{std::move(out)};
}

// Runs a token operation and, when it fails, re-reads the token flags to
// classify the failure; all on one pool job. Only a failure that says the
// library or the device is broken lets the library go.
template <class T, class Operation>
TokenOutcome<T> with_classification(const ContextHandle& context, SlotId slot, VRKError final_case,
                                    bool may_refresh, Operation&& operation) {
    // Runs the operation synchronously, so lambdas that capture the job's members by reference
    // stay valid. A session opened inside the operation is closed by the time the flags are read
    // below.
    auto done = operation();
    if (done) return {Result<T>(std::move(done).value())};
    // Taken from the operation's own error, because the result returned below is built from the
    // flags and no longer tells whether the PIN was refused.
    const bool refused = done.error().is_pin_refusal();
    bool gone = settle(context, done.error(), may_refresh);
    auto fresh = reader_lib::get_token_info(context, slot);
    // `settle` stands on the left of || on purpose: it has to run for the second error even when
    // the first already set `gone`. Swapping the operands would skip it.
    if (!fresh) gone = settle(context, fresh.error(), may_refresh) || gone;
    // The operation's error does not reach the caller. For example, a refused PIN with the
    // final-try flag set gives InvalidPin1RetriesRemaining with `refused` true; with no flag
    // raised, the same refusal gives `final_case`.
    return {Result<T>(classify_token_state(fresh, final_case)), refused, gone};
}

// Checks a PIN by logging in and dropping the session. The PIN comes as a shared pointer, so a
// second attempt uses the same object instead of another copy of the secret.
boost::asio::awaitable<TokenOutcome<bool>> attempt_verify_pin(ContextHandle context, SlotId slot,
                                                              std::shared_ptr<const core::SecretString> pin,
                                                              bool may_refresh) {
    auto locking = lock_slot(context, slot);
    const auto slot_lock = co_await std::move(locking);
    // The context may be moved only now: lock_slot took it by reference and has finished with it.
    auto job = [context = std::move(context), slot, pin = std::move(pin), may_refresh] {
        return with_classification<bool>(context, slot, VRKError::InvalidPinError, may_refresh,
                                         [&]() -> reader_lib::Outcome<bool> {
                                             // The view points into the SecretString that the job
                                             // co-owns through `pin`, so it stays valid for the
                                             // whole login.
                                             auto session = reader_lib::login(context, slot, pin->view());
                                             if (!session) return session.error();
                                             return true;  // the session logs out and closes here
                                         });
    };
    co_return co_await core::on_blocking_pool(std::move(job));
}

// The bytes a signature or a validation hands the token, decoded once.
struct SigningInput {
    core::SecretString pin;
    std::string id;
    std::string algorithm;
    // Decoded bytes when signing, but the caller's text unchanged when validating; signing_input
    // decides which.
    std::string data;
    // Filled for a validation only. The default initialiser lets signing_input build the struct
    // from the four members before it.
    std::string signature{};
};
using SharedInput = std::shared_ptr<const SigningInput>;

// Signs under the slot lock. A failure that no token flag explains ends as PKCS11Exception, where
// a PIN check would end as InvalidPinError.
boost::asio::awaitable<TokenOutcome<std::string>> attempt_sign(ContextHandle context, SlotId slot, SharedInput input,
                                                               bool may_refresh) {
    auto locking = lock_slot(context, slot);
    const auto slot_lock = co_await std::move(locking);
    auto job = [context = std::move(context), slot, input = std::move(input), may_refresh] {
        return with_classification<std::string>(context, slot, VRKError::PKCS11Exception, may_refresh, [&] {
            return reader_lib::sign(context, slot, input->pin.view(), input->id, input->algorithm, input->data);
        });
    };
    co_return co_await core::on_blocking_pool(std::move(job));
}

// Follows the same path as attempt_sign, so a failed verification also has the token flags read
// again, and a raised flag decides the error in place of PKCS11Exception.
boost::asio::awaitable<TokenOutcome<bool>> attempt_validate(ContextHandle context, SlotId slot, SharedInput input,
                                                            bool may_refresh) {
    auto locking = lock_slot(context, slot);
    const auto slot_lock = co_await std::move(locking);
    auto job = [context = std::move(context), slot, input = std::move(input), may_refresh] {
        return with_classification<bool>(context, slot, VRKError::PKCS11Exception, may_refresh, [&] {
            return reader_lib::verify(context, slot, input->pin.view(), input->id, input->algorithm, input->data,
                                      input->signature);
        });
    };
    co_return co_await core::on_blocking_pool(std::move(job));
}

// Makes a token call (`call(context, slot, may_refresh)`) and, when it found
// the token or its slot gone, initialises the library again (when the request
// alone holds it), matches the slot afresh and makes the call again there,
// once per request (Pkcs11Token).
template <class T, class Call>
boost::asio::awaitable<TokenOutcome<T>> with_refresh(Pkcs11Token& token, Call call) {
    // The context is copied into the call because a second call may need it. `may_refresh` is true
    // only while the request has not used its refresh.
    auto calling = call(token.context, token.slot, !token.refreshed);
    TokenOutcome<T> first = co_await std::move(calling);
    // Covers successes and ordinary failures alike. The attempt has ended by now and released its
    // slot lock, so the refresh below runs without it.
    if (!first.token_gone) co_return first;
    // Set before the refresh is tried, so a refresh that fails is spent as well. The flag lives in
    // the request's token, and later operations on that token see it too.
    token.refreshed = true;
    // Cleared because `first` may still be the final answer, and by then no refresh is left to act
    // on the flag.
    first.token_gone = false;
    auto job = [context = token.context, name = token.reader_name] { return refresh_slot(context, name); };
    auto slot = co_await core::on_blocking_pool(std::move(job));
    // Two levels are tested in turn: an error here means the library was not initialised again,
    // while an empty optional further down means it was, but no slot matched.
    if (!slot) {
        // Others use the library: the answer stands, and the library goes
        // once they let it go.
        forget_library(token.context);
        co_return first;
    }
    if (!*slot) co_return TokenOutcome<T>{token.no_slot};
    // Stored in the token so that the request's later operations use the new slot too. If the
    // first call ran on slot 1 and the refresh finds the token on slot 2, the second call locks
    // and uses slot 2.
    token.slot = **slot;
    // Passing false bounds the work at two calls: whatever this one answers is returned without
    // another look at token_gone.
    auto again = call(token.context, token.slot, false);
    co_return co_await std::move(again);
}

// A signature's or validation's input; DecodingError when `encoded` is no
// strict base64 (before any session).
Result<SharedInput> signing_input(std::string pin, std::string id, std::string algorithm, std::string data,
                                  std::string_view encoded, bool encoded_is_data) {
    // The PIN is wrapped before the decoding, so the early return for bad base64 also leaves it
    // held in a SecretString.
    core::SecretString secret(std::move(pin));
    auto decoded = base64::decode(encoded);
    if (!decoded) return VRKError::DecodingError;
    auto input = std::make_shared<SigningInput>(
        SigningInput{std::move(secret), std::move(id), std::move(algorithm), std::move(data)});
    // reader_sign passes true: its base64 text is the data, and the `data` argument it gave is
    // just a placeholder overwritten here. reader_validate_signature passes false: `data` is kept
    // and the decoded bytes become the signature.
    if (encoded_is_data) {
        input->data = std::move(*decoded);
    } else {
        input->signature = std::move(*decoded);
    }
    // Converted to a pointer to const, so the attempts that share the input cannot change it.
    return SharedInput(std::move(input));
}

// A token for one call on `slot`: its re-initialisation counted as spent, so
// the call is made once and its answer stands.
Pkcs11Token one_call(ContextHandle context, SlotId slot) {
    // The reader name and the no-slot error are left unset, since with_refresh reads them only
    // after a call reports the token gone.
    return Pkcs11Token{.context = std::move(context), .slot = slot, .refreshed = true};
}

}  // namespace

boost::asio::awaitable<Result<std::optional<std::vector<VrkCertificateInfo>>>> reader_get_certificates(
    ContextHandle context, SlotId slot) {
    // The token overload keeps a reference to this local, so the token must live until the await
    // below completes; this coroutine's frame ensures that.
    auto token = one_call(std::move(context), slot);
    auto listing = reader_get_certificates(token);
    co_return co_await std::move(listing);
}

boost::asio::awaitable<Result<std::optional<std::vector<VrkCertificateInfo>>>> reader_get_certificates(
    Pkcs11Token& token) {
    log::Span span(kPkcs11Target, "reader_get_certificates");
    auto listing = with_refresh<CertificateList>(token, [](ContextHandle context, SlotId slot, bool may_refresh) {
        return attempt_get_certificates(std::move(context), slot, may_refresh);
    });
    // Only the result is passed on. The other two fields of the outcome are dropped, as a
    // certificate read takes no PIN and the refresh is over.
    co_return (co_await std::move(listing)).result;
}

boost::asio::awaitable<Result<std::optional<commons::CertificateResponse>>> reader_get_certificate(
    ContextHandle context, SlotId slot, std::string id) {
    auto token = one_call(std::move(context), slot);
    auto reading = reader_get_certificate(token, std::move(id));
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<std::optional<commons::CertificateResponse>>> reader_get_certificate(Pkcs11Token& token,
                                                                                                  std::string id) {
    log::Span span(kPkcs11Target, "reader_get_certificate");
    auto reading = with_refresh<std::optional<commons::CertificateResponse>>(
        token, [&id](ContextHandle context, SlotId slot, bool may_refresh) {
            // `id` is copied for each attempt. Moving it would leave a second attempt searching
            // with a moved-from string.
            return attempt_get_certificate(std::move(context), slot, id, may_refresh);
        });
    co_return (co_await std::move(reading)).result;
}

boost::asio::awaitable<Result<commons::ModuleInfo>> reader_get_token_info(ContextHandle context,
                                                                          commons::ModuleDescription module,
                                                                          SlotId slot) {
    auto token = one_call(std::move(context), slot);
    auto reading = reader_get_token_info(token, std::move(module));
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<commons::ModuleInfo>> reader_get_token_info(Pkcs11Token& token,
                                                                          commons::ModuleDescription module) {
    log::Span span(kPkcs11Target, "reader_get_token_info");
    auto reading = with_refresh<commons::ModuleInfo>(
        token, [&module](ContextHandle context, SlotId slot, bool may_refresh) {
            // The description is copied here for the same reason: the lambda may run twice, and
            // each attempt moves its own copy into the answer.
            return attempt_get_token_info(std::move(context), module, slot, may_refresh);
        });
    co_return (co_await std::move(reading)).result;
}

boost::asio::awaitable<TokenOutcome<bool>> reader_verify_pin(ContextHandle context, SlotId slot, std::string pin) {
    auto token = one_call(std::move(context), slot);
    auto verifying = reader_verify_pin(token, std::move(pin));
    co_return co_await std::move(verifying);
}

// Returns the whole outcome rather than just its result, so the caller can see pin_refused.
boost::asio::awaitable<TokenOutcome<bool>> reader_verify_pin(Pkcs11Token& token, std::string pin) {
    log::Span span(kPkcs11Target, "reader_verify_pin");
    // Made once, outside the lambda, so both attempts share one secret.
    auto secret = std::make_shared<const core::SecretString>(std::move(pin));
    auto verifying = with_refresh<bool>(token, [&secret](ContextHandle context, SlotId slot, bool may_refresh) {
        return attempt_verify_pin(std::move(context), slot, secret, may_refresh);
    });
    co_return co_await std::move(verifying);
}

boost::asio::awaitable<TokenOutcome<std::string>> reader_sign(ContextHandle context, SlotId slot, std::string pin,
                                                              std::string id, std::string algorithm,
                                                              std::string data) {
    auto token = one_call(std::move(context), slot);
    auto signing = reader_sign(token, std::move(pin), std::move(id), std::move(algorithm), std::move(data));
    co_return co_await std::move(signing);
}

boost::asio::awaitable<TokenOutcome<std::string>> reader_sign(Pkcs11Token& token, std::string pin, std::string id,
                                                              std::string algorithm, std::string data) {
    log::Span span(kPkcs11Target, "reader_sign");
    // `data` is not moved, because it is passed as a view that must stay readable during the
    // decoding.
    auto input = signing_input(std::move(pin), std::move(id), std::move(algorithm), {}, data, true);
    // Bad base64 ends the request here, before any lock is awaited, and leaves the token's one
    // refresh unused.
    if (!input) co_return TokenOutcome<std::string>{input.error()};
    auto signing = with_refresh<std::string>(token, [&input](ContextHandle context, SlotId slot, bool may_refresh) {
        // Dereferencing the Result gives the shared pointer, so each attempt copies a pointer and
        // not the data.
        return attempt_sign(std::move(context), slot, *input, may_refresh);
    });
    co_return co_await std::move(signing);
}

boost::asio::awaitable<TokenOutcome<bool>> reader_validate_signature(ContextHandle context, SlotId slot,
                                                                     std::string pin, std::string id,
                                                                     std::string algorithm, std::string data,
                                                                     std::string signature) {
    auto token = one_call(std::move(context), slot);
    auto validating = reader_validate_signature(token, std::move(pin), std::move(id), std::move(algorithm),
                                                std::move(data), std::move(signature));
    co_return co_await std::move(validating);
}

boost::asio::awaitable<TokenOutcome<bool>> reader_validate_signature(Pkcs11Token& token, std::string pin,
                                                                     std::string id, std::string algorithm,
                                                                     std::string data, std::string signature) {
    log::Span span(kPkcs11Target, "reader_validate_signature");
    auto input =
        signing_input(std::move(pin), std::move(id), std::move(algorithm), std::move(data), signature, false);
    if (!input) co_return TokenOutcome<bool>{input.error()};
    auto validating = with_refresh<bool>(token, [&input](ContextHandle context, SlotId slot, bool may_refresh) {
        return attempt_validate(std::move(context), slot, *input, may_refresh);
    });
    co_return co_await std::move(validating);
}

}  // namespace vrk::modules::mod_pkcs11
