/*
 * Turns JSON request bodies into typed records and, as a separate step, checks the content of some
 * of them. The readers hand the body to json::read_record and do not apply the length and range
 * rules, so a record that was read successfully can still fail validate. The validate overloads
 * run their rules through a local Checker, which gathers failures instead of stopping at the first
 * one. An empty report means that the record passed.
 */
#include "gen_api/requests.hpp"

#include "core/unicode.hpp"

namespace vrk::gen_api {

json::ReadResult<VerifyPinRequest> read_verify_pin_request(std::string_view body) {
    return json::read_record<VerifyPinRequest>(body);
}
json::ReadResult<GetPinTryCounterRequest> read_get_pin_try_counter_request(std::string_view body) {
    return json::read_record<GetPinTryCounterRequest>(body);
}
json::ReadResult<ChangePinRequest> read_change_pin_request(std::string_view body) {
    return json::read_record<ChangePinRequest>(body);
}
json::ReadResult<ResetPinRequest> read_reset_pin_request(std::string_view body) {
    return json::read_record<ResetPinRequest>(body);
}
json::ReadResult<SignRequest> read_sign_request(std::string_view body) {
    return json::read_record<SignRequest>(body);
}
json::ReadResult<ValidateSignatureRequest> read_validate_signature_request(std::string_view body) {
    return json::read_record<ValidateSignatureRequest>(body);
}
json::ReadResult<AuthenticationRequest> read_authentication_request(std::string_view body) {
    return json::read_record<AuthenticationRequest>(body);
}

// Scans linearly and compares the key text. The returned pointer aims into this report's vector,
// so it must not be used after the report is destroyed or its fields change.
const FieldFailures* ValidationReport::find(std::string_view field) const {
    for (const auto& f : fields) {
        if (f.field == field) return &f;
    }
    return nullptr;
}

namespace {

constexpr std::uint64_t kTimeoutMin = 10;
constexpr std::uint64_t kTimeoutMax = 300;

// Collects the failures of one record, rule by rule, in the order they are checked.
class Checker {
public:
    // A length rule on a text; `max` absent: no upper bound.
    void length(std::string_view field, std::string_view text, std::uint64_t min,
                std::optional<std::uint64_t> max = std::nullopt) {
        // Counts Unicode scalar values, not bytes: "é" as the single scalar U+00E9 takes two UTF-8
        // bytes but counts as 1.
        const std::uint64_t n = unicode::count_scalars(text);
        // Both bounds are inclusive: with 4 and 1,000, lengths 3 and 1,001 fail while 4 and 1,000
        // pass.
        if (n < min || (max && n > *max)) add(field, RuleFailure{"length", min, max});
    }
    // Optional field: the rule applies only when the text is present.
    void length_if(std::string_view field, const std::optional<std::string>& text, std::uint64_t min,
                std::optional<std::uint64_t> max = std::nullopt) {
        if (text) length(field, *text, min, max);
    }
    void range(std::string_view field, const std::optional<std::uint64_t>& value, std::uint64_t min,
               std::uint64_t max) {
        // An absent value passes. With the timeout bounds, 9 and 301 fail, 10 and 300 pass.
        if (value && (*value < min || *value > max)) add(field, RuleFailure{"range", min, max});
    }

    // Callable only on an rvalue, because it moves the report out and leaves the checker spent;
    // hence the std::move(c).take() at the end of each validate.
    ValidationReport take() && { return std::move(report_); }

private:
    void add(std::string_view field, RuleFailure failure) {
        // Failures of the same field are merged into one entry, so find sees them all and a field
        // is listed once, at the place of its first failure. The entry keeps only a view of the
        // name, which must outlive the report; the validate functions pass string literals.
        for (auto& f : report_.fields) {
            if (f.field == field) {
                f.failures.push_back(failure);
                return;
            }
        }
        report_.fields.push_back(FieldFailures{field, {failure}});
    }

    ValidationReport report_;
};

}  // namespace

ValidationReport validate(const VerifyPinRequest& r) {
    Checker c;
    c.length_if("pin", r.pin, 1, 10'000);
    c.range("timeout", r.timeout, kTimeoutMin, kTimeoutMax);
    return std::move(c).take();
}

ValidationReport validate(const SignRequest& r) {
    Checker c;
    // Tighter than for the other two requests with a PIN rule: "123" passes for VerifyPinRequest
    // but fails here.
    c.length_if("pin", r.pin, 4, 1'000);
    c.length("algorithm", r.algorithm, 1);
    c.length("data", r.data, 1);
    c.range("timeout", r.timeout, kTimeoutMin, kTimeoutMax);
    // A minimum of 1 on an optional text means that it may be left out but not sent empty.
    c.length_if("id", r.id, 1);
    c.length_if("txId", r.tx_id, 1);
    c.length_if("language", r.language, 1);
    return std::move(c).take();
}

ValidationReport validate(const AuthenticationRequest& r) {
    Checker c;
    c.length_if("pin", r.pin, 1, 10'000);
    c.length("algorithm", r.algorithm, 1);
    c.length("data", r.data, 1);
    c.range("timeout", r.timeout, kTimeoutMin, kTimeoutMax);
    c.length_if("id", r.id, 1);
    return std::move(c).take();
}

ValidationReport validate(const ReaderIdSelector& r) {
    Checker c;
    c.length("reader_id", r.reader_id, 1, 10'000);
    return std::move(c).take();
}

}  // namespace vrk::gen_api
