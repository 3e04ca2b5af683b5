// The JSON request bodies shared by the token modules, their readers and the
// content rules some handlers apply after reading.
//
// "pin", "newPin" and "puk" hold page secrets: these records deliberately have no
// text form (no operator<<, no to_string, no JSON writer), so a secret cannot end
// up in a log line or an error text by way of the record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_reader.hpp"
#include "gen_api/path_query.hpp"

namespace vrk::gen_api {

// ---------------------------------------------------------------- enumerations

enum class PinReference : std::uint8_t { Global, Local };
enum class ResetPinReference : std::uint8_t { IsSign, IsAuthenticate, IsEncrypt };

// The JSON names of the values, in declaration order (the reader maps the i-th
// name to the i-th value).
inline constexpr std::array<std::string_view, 2> kPinReferenceNames{"Global", "Local"};
inline constexpr std::array<std::string_view, 3> kResetPinReferenceNames{"IsSign", "IsAuthenticate",
                                                                         "IsEncrypt"};
constexpr std::span<const std::string_view> json_enum_names(PinReference) { return kPinReferenceNames; }
constexpr std::span<const std::string_view> json_enum_names(ResetPinReference) {
    return kResetPinReferenceNames;
}

// ---------------------------------------------------------------- bodies

struct VerifyPinRequest {
    std::optional<std::string> pin{};
    std::optional<bool> os_dialog{};
    std::optional<std::uint64_t> timeout{};

    static constexpr auto fields() {
        using record::field;
        return std::tuple{
            field("pin", &VerifyPinRequest::pin),
            field("osDialog", &VerifyPinRequest::os_dialog),
            field("timeout", &VerifyPinRequest::timeout),
        };
    }
};

struct GetPinTryCounterRequest {
    std::optional<PinReference> reference{};

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("reference", &GetPinTryCounterRequest::reference)};
    }
};

struct ChangePinRequest {
    std::optional<std::string> pin{};
    std::optional<std::string> new_pin{};
    std::optional<bool> os_dialog{};
    std::optional<std::uint64_t> timeout{};

    static constexpr auto fields() {
        using record::field;
        return std::tuple{
            field("pin", &ChangePinRequest::pin),
            field("newPin", &ChangePinRequest::new_pin),
            field("osDialog", &ChangePinRequest::os_dialog),
            field("timeout", &ChangePinRequest::timeout),
        };
    }
};

struct ResetPinRequest {
    std::optional<std::string> pin{};
    std::optional<std::string> puk{};
    std::optional<bool> reset_only{};
    std::optional<bool> os_dialog{};
    std::optional<std::uint64_t> timeout{};
    std::optional<ResetPinReference> reference{};

    static constexpr auto fields() {
        using record::field;
        return std::tuple{
            field("pin", &ResetPinRequest::pin),
            field("puk", &ResetPinRequest::puk),
            field("resetOnly", &ResetPinRequest::reset_only),
            field("osDialog", &ResetPinRequest::os_dialog),
            field("timeout", &ResetPinRequest::timeout),
            field("reference", &ResetPinRequest::reference),
        };
    }
};

struct SignRequest {
    std::optional<std::string> pin{};
    std::string algorithm{};
    std::string data{};
    std::optional<bool> os_dialog{};
    std::optional<std::uint64_t> timeout{};
    std::optional<std::string> id{};
    std::optional<std::string> tx_id{};
    std::optional<std::string> language{};

    static constexpr auto fields() {
        using record::field;
        return std::tuple{
            field("pin", &SignRequest::pin),
            field("algorithm", &SignRequest::algorithm),
            field("data", &SignRequest::data),
            field("osDialog", &SignRequest::os_dialog),
            field("timeout", &SignRequest::timeout),
            field("id", &SignRequest::id),
            field("txId", &SignRequest::tx_id),
            field("language", &SignRequest::language),
        };
    }
};

struct ValidateSignatureRequest {
    std::optional<std::string> pin{};
    std::string algorithm{};
    std::string hash{};
    std::string signed_hash{};
    std::optional<bool> os_dialog{};
    std::optional<std::uint64_t> timeout{};
    std::optional<std::string> id{};
    std::optional<std::string> tx_id{};
    std::optional<std::string> language{};

    static constexpr auto fields() {
        using record::field;
        return std::tuple{
            field("pin", &ValidateSignatureRequest::pin),
            field("algorithm", &ValidateSignatureRequest::algorithm),
            field("hash", &ValidateSignatureRequest::hash),
            field("signedHash", &ValidateSignatureRequest::signed_hash),
            field("osDialog", &ValidateSignatureRequest::os_dialog),
            field("timeout", &ValidateSignatureRequest::timeout),
            field("id", &ValidateSignatureRequest::id),
            field("txId", &ValidateSignatureRequest::tx_id),
            field("language", &ValidateSignatureRequest::language),
        };
    }
};

struct AuthenticationRequest {
    std::optional<std::string> pin{};
    std::string algorithm{};
    std::string data{};
    std::optional<bool> os_dialog{};
    std::optional<std::uint64_t> timeout{};
    std::optional<std::string> id{};

    static constexpr auto fields() {
        using record::field;
        return std::tuple{
            field("pin", &AuthenticationRequest::pin),
            field("algorithm", &AuthenticationRequest::algorithm),
            field("data", &AuthenticationRequest::data),
            field("osDialog", &AuthenticationRequest::os_dialog),
            field("timeout", &AuthenticationRequest::timeout),
            field("id", &AuthenticationRequest::id),
        };
    }
};

// One reader per body: the record, or the reader's failure description (kept
// inside the server as "JSON error: " + description; never sent to the page).
json::ReadResult<VerifyPinRequest> read_verify_pin_request(std::string_view body);
json::ReadResult<GetPinTryCounterRequest> read_get_pin_try_counter_request(std::string_view body);
json::ReadResult<ChangePinRequest> read_change_pin_request(std::string_view body);
json::ReadResult<ResetPinRequest> read_reset_pin_request(std::string_view body);
json::ReadResult<SignRequest> read_sign_request(std::string_view body);
json::ReadResult<ValidateSignatureRequest> read_validate_signature_request(std::string_view body);
json::ReadResult<AuthenticationRequest> read_authentication_request(std::string_view body);

// ---------------------------------------------------------------- content rules

// One broken rule: "length" (in Unicode scalar values) or "range" (of a number),
// with its inclusive bounds; a length rule without an upper bound has no max.
struct RuleFailure {
    std::string_view rule;
    std::uint64_t min = 0;
    std::optional<std::uint64_t> max{};

    friend bool operator==(const RuleFailure&, const RuleFailure&) = default;
};

struct FieldFailures {
    std::string_view field;  // the JSON key (or the path field name)
    std::vector<RuleFailure> failures;

    friend bool operator==(const FieldFailures&, const FieldFailures&) = default;
};

// The check report: empty when every rule holds; otherwise the failing fields
// in rule order. It names fields and bounds only, never a value.
struct ValidationReport {
    std::vector<FieldFailures> fields;

    bool empty() const { return fields.empty(); }
    bool passed() const { return fields.empty(); }
    // The failures of one field (nullptr when it passed).
    const FieldFailures* find(std::string_view field) const;
};

ValidationReport validate(const VerifyPinRequest& r);
ValidationReport validate(const SignRequest& r);
ValidationReport validate(const AuthenticationRequest& r);
ValidationReport validate(const ReaderIdSelector& r);

}  // namespace vrk::gen_api
