// The request bodies and reply records of the remote-loading routes.
//
// Bodies are read by the strict record reader (core/json_reader.hpp): unknown
// keys are dropped with their value, null counts as absent, a key given twice or
// a value of another JSON type refuses the body, and a body may also be an
// array of its values in table order. Texts are kept exactly as sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_writer.hpp"
#include "core/record.hpp"

namespace vrk::modules::mod_relo {

// ---- request bodies ----------------------------------------------------------

struct OpenSessionRequest {
    // Handed to the card-access service unchanged: no default, no bounds, no unit.
    std::optional<std::int32_t> timeout;
    static constexpr auto fields() { return std::tuple{record::field("timeout", &OpenSessionRequest::timeout)}; }
};

// The body of close-session and of card-present.
struct CloseSessionRequest {
    std::optional<std::string> session_id;
    static constexpr auto fields() {
        return std::tuple{record::field("sessionId", &CloseSessionRequest::session_id)};
    }
};

struct AtrRequest {
    std::optional<std::string> session_id;
    static constexpr auto fields() { return std::tuple{record::field("sessionId", &AtrRequest::session_id)}; }
};

struct CcidFeaturesRequest {
    std::optional<std::string> session_id;
    static constexpr auto fields() {
        return std::tuple{record::field("sessionId", &CcidFeaturesRequest::session_id)};
    }
};

struct CcidRequest {
    std::optional<std::string> session_id;
    // A number only (no name, no fraction or exponent), any signed 32-bit value.
    std::int32_t feature = 0;
    std::optional<std::string> command;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("sessionId", &CcidRequest::session_id), field("feature", &CcidRequest::feature),
                          field("command", &CcidRequest::command)};
    }
};

struct CommandRequest {
    std::optional<std::string> session_id;
    std::optional<std::string> tx;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("sessionId", &CommandRequest::session_id), field("tx", &CommandRequest::tx)};
    }
};

struct CommandsRequest {
    std::optional<std::string> session_id;
    // Required by the route (checked there); an empty list is accepted.
    std::optional<std::vector<std::string>> tx;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("sessionId", &CommandsRequest::session_id), field("tx", &CommandsRequest::tx)};
    }
};

// One command APDU, field by field; every field a text (a number refuses the body).
struct ApduObj {
    std::optional<std::string> cla;
    std::optional<std::string> ins;
    std::optional<std::string> p1;
    std::optional<std::string> p2;
    std::optional<std::string> data;
    std::optional<std::string> le;
    bool operator==(const ApduObj&) const = default;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("cla", &ApduObj::cla), field("ins", &ApduObj::ins),   field("p1", &ApduObj::p1),
                          field("p2", &ApduObj::p2),   field("data", &ApduObj::data), field("le", &ApduObj::le)};
    }
};

struct ApduRequest {
    std::optional<std::string> session_id;
    // Required by the route (checked there).
    std::optional<ApduObj> apdu;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("sessionId", &ApduRequest::session_id), field("apdu", &ApduRequest::apdu)};
    }
};

struct ApdusRequest {
    std::optional<std::string> session_id;
    // The key is "apdu" here too; required and not empty (checked by the route).
    std::optional<std::vector<ApduObj>> apdu;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("sessionId", &ApdusRequest::session_id), field("apdu", &ApdusRequest::apdu)};
    }
};

// ---- reply records -------------------------------------------------------------

struct OpenSessionResponse {
    std::optional<std::string> session_id;
    static constexpr auto fields() {
        return std::tuple{record::field("sessionId", &OpenSessionResponse::session_id)};
    }
};

struct CloseSessionResponse {
    std::optional<bool> closed;
    static constexpr auto fields() { return std::tuple{record::field("closed", &CloseSessionResponse::closed)}; }
};

struct CardPresentResponse {
    std::optional<bool> present;
    static constexpr auto fields() { return std::tuple{record::field("present", &CardPresentResponse::present)}; }
};

struct AtrResponse {
    std::optional<std::string> atr;
    static constexpr auto fields() { return std::tuple{record::field("atr", &AtrResponse::atr)}; }
};

// A CCID feature by the card-access service's own numbering (0, 1, 2), written
// by its PC/SC name.
enum class CcidFeatureKind { VERIFY_PIN_DIRECT, MODIFY_PIN_DIRECT, GET_TLV_PROPERTIES };

inline constexpr std::array<std::string_view, 3> kCcidFeatureNames{"VERIFY_PIN_DIRECT", "MODIFY_PIN_DIRECT",
                                                                   "GET_TLV_PROPERTIES"};

inline void write_json(json::Writer& w, CcidFeatureKind kind) {
    w.value(kCcidFeatureNames[static_cast<std::size_t>(kind)]);
}

// 0 and 1 name their features; every other number, negative ones included, is
// GET_TLV_PROPERTIES.
constexpr CcidFeatureKind ccid_feature_kind(std::int32_t number) {
    if (number == 0) return CcidFeatureKind::VERIFY_PIN_DIRECT;
    if (number == 1) return CcidFeatureKind::MODIFY_PIN_DIRECT;
    return CcidFeatureKind::GET_TLV_PROPERTIES;
}

struct CcidFeatureItem {
    std::optional<CcidFeatureKind> feature;
    bool operator==(const CcidFeatureItem&) const = default;
    static constexpr auto fields() { return std::tuple{record::field("feature", &CcidFeatureItem::feature)}; }
};

// "features" is always written, an empty list included.
struct CcidFeaturesResponse {
    std::vector<CcidFeatureItem> features;
    static constexpr auto fields() { return std::tuple{record::field("features", &CcidFeaturesResponse::features)}; }
};

struct CcidResponse {
    std::optional<std::string> response;
    static constexpr auto fields() { return std::tuple{record::field("response", &CcidResponse::response)}; }
};

// One exchange; each text left out when absent.
struct ApduExchangeResponse {
    std::optional<std::string> tx;
    std::optional<std::string> rx;
    std::optional<std::string> sw;
    bool operator==(const ApduExchangeResponse&) const = default;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("tx", &ApduExchangeResponse::tx), field("rx", &ApduExchangeResponse::rx),
                          field("sw", &ApduExchangeResponse::sw)};
    }
};

// The exchanges of a batch; the routes always set the list.
struct ApduExchangesResponse {
    std::optional<std::vector<ApduExchangeResponse>> response_apdu;
    static constexpr auto fields() {
        return std::tuple{record::field("response_apdu", &ApduExchangesResponse::response_apdu)};
    }
};

}  // namespace vrk::modules::mod_relo
