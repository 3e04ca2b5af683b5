// The synchronisation record that "ds-txs.json" holds: the device identity
// the Distribution Service knows, the user agents seen and the usage counters
// gathered since the last successful synchronisation.
//
// Written as compact JSON, members in table order, absent ones left out.
// Read strictly: white space around tokens, members in any order, unknown
// members skipped, a member given twice refused, null read as absent, a value
// of the wrong type refused ("counter" is an unsigned 64-bit integer), nothing
// but white space after the closing brace; a byte-order mark is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_writer.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace vrk::ds {

// What a usage counter counts, written as its name.
enum class DsUseCase {
    AUTHENTICATE,
    SIGN,
    VALIDATE_SIGNATURE,
    DOWNLOAD,
    UPLOAD,
    READ,
    VERIFY_PIN,
    RESET_PIN,
    UPDATE_PIN,
    PRINT,
};

std::string_view to_string(DsUseCase use_case);
// The use case of an exact (case-sensitive) name.
std::optional<DsUseCase> use_case_named(std::string_view name);
void write_json(json::Writer& w, DsUseCase use_case);

// One usage counter.
struct DeviceTransactions {
    std::optional<std::string> label;
    std::optional<std::uint64_t> counter;
    std::optional<std::string> module;
    std::optional<DsUseCase> use_case;
    std::optional<std::string> tx_date;
    std::optional<std::string> tag;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("label", &DeviceTransactions::label), field("counter", &DeviceTransactions::counter),
                          field("module", &DeviceTransactions::module),
                          field("useCase", &DeviceTransactions::use_case),
                          field("txDate", &DeviceTransactions::tx_date), field("tag", &DeviceTransactions::tag)};
    }
    bool operator==(const DeviceTransactions&) const = default;
};

// A set of texts: adding one already there changes nothing. Kept in the order
// of first arrival, which nothing relies on.
struct UserAgents {
    std::vector<std::string> items;
    void insert(std::string agent);
    bool operator==(const UserAgents&) const = default;
};
void write_json(json::Writer& w, const UserAgents& agents);

struct SyncRequest {
    std::optional<std::string> id;
    std::optional<std::string> vrk_version;
    std::optional<std::string> ctx_user;
    std::string certificate;
    std::string status;
    std::string device_type;
    std::optional<UserAgents> user_agents;
    std::optional<std::vector<DeviceTransactions>> txs;
    std::optional<bool> dns_rebind_issue;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("id", &SyncRequest::id),
                          field("vrkVersion", &SyncRequest::vrk_version),
                          field("ctxUser", &SyncRequest::ctx_user),
                          field("certificate", &SyncRequest::certificate),
                          field("status", &SyncRequest::status),
                          field("deviceType", &SyncRequest::device_type),
                          field("userAgents", &SyncRequest::user_agents),
                          field("transactions", &SyncRequest::txs),
                          field("dnsRebindIssue", &SyncRequest::dns_rebind_issue)};
    }
    bool operator==(const SyncRequest&) const = default;
};

// The product version a new record carries.
inline constexpr std::string_view kVrkVersion = "3.7.9";

// A fresh record: this device's identifier, the product version, the
// operating-system user ("unknown" when it cannot be read), the certificate,
// "ACTIVE", "DEVICE", and the given user agents and counters.
SyncRequest new_sync_request(std::string certificate, std::optional<UserAgents> user_agents = std::nullopt,
                             std::optional<std::vector<DeviceTransactions>> txs = std::nullopt);

// The compact JSON text of a record.
std::string to_json(const SyncRequest& record);

// The record of a JSON text, or why it is none (names the member or position,
// never repeats the text).
Result<SyncRequest, std::string> read_sync_request(std::string_view text);

}  // namespace vrk::ds
