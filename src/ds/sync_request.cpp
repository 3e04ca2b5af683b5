/*
 * Builds synchronisation records, writes them as JSON text and reads them back. Writing goes
 * through the record's field table and the write_json overloads defined here. Reading first runs
 * parse_strict_json, then picks members out of the resulting object by name, through small helpers
 * that throw Refused for a wrong type or a missing required member. read_sync_request turns those
 * exceptions into the error text of its Result.
 */
#include "ds/sync_request.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "ds/strict_json.hpp"
#include "platform/host_identity.hpp"
#include "security/machine_id.hpp"

namespace vrk::ds {

namespace {

// A name's position is the numeric value of its DsUseCase enumerator, so both lists must keep the
// same order and length. UPLOAD, for instance, is index 4 here and value 4 in the enum; a name
// inserted in one list alone would shift the meaning of those after it.
constexpr std::array<std::string_view, 10> kUseCaseNames = {
    "AUTHENTICATE", "SIGN", "VALIDATE_SIGNATURE", "DOWNLOAD", "UPLOAD",
    "READ", "VERIFY_PIN", "RESET_PIN", "UPDATE_PIN", "PRINT"};

using Json = nlohmann::json;

// Its message becomes the error text of read_sync_request, so the messages built here name members
// and leave out their values.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A member of an object: absent (or null) gives nothing.
const Json* member_of(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    // The pointer refers into the parsed document, so it is valid only as long as that document
    // lives.
    return &*found;
}

std::optional<std::string> text_of(const Json& object, const char* key) {
    const Json* value = member_of(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) throw Refused(std::string("\"") + key + "\" is not a text");
    return value->get<std::string>();
}

std::string required_text(const Json& object, const char* key) {
    auto value = text_of(object, key);
    if (!value) throw Refused(std::string("missing member \"") + key + "\"");
    return std::move(*value);
}

std::optional<DsUseCase> use_case_of(const Json& object, const char* key) {
    const Json* value = member_of(object, key);
    if (value == nullptr) return std::nullopt;
    std::string name;
    // A use case may be a plain string, "SIGN", or an object with the name as its single key and
    // null as its value, {"SIGN": null}. Both give DsUseCase::SIGN.
    if (value->is_string()) {
        name = value->get<std::string>();
    } else if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) {
        name = value->begin().key();
    } else {
        throw Refused(std::string("\"") + key + "\" is not a use case");
    }
    auto use_case = use_case_named(name);
    if (!use_case) throw Refused(std::string("\"") + key + "\" names no use case");
    return use_case;
}

DeviceTransactions transaction_of(const Json& value) {
    if (!value.is_object()) throw Refused("a transaction is not an object");
    DeviceTransactions tx;
    tx.label = text_of(value, "label");
    if (const Json* counter = member_of(value, "counter")) {
        // The parser stores a non-negative integer as unsigned, so -1 and 2.0 are refused here. So
        // is an integer beyond 64 bits, which the parser reads as floating point.
        if (!counter->is_number_unsigned()) throw Refused("\"counter\" is not an unsigned integer");
        tx.counter = counter->get<std::uint64_t>();
    }
    tx.module = text_of(value, "module");
    tx.use_case = use_case_of(value, "useCase");
    tx.tx_date = text_of(value, "txDate");
    tx.tag = text_of(value, "tag");
    return tx;
}

}  // namespace

// at() throws std::out_of_range for a value that is no enumerator, instead of reading past the
// table.
std::string_view to_string(DsUseCase use_case) { return kUseCaseNames.at(static_cast<std::size_t>(use_case)); }

std::optional<DsUseCase> use_case_named(std::string_view name) {
    for (std::size_t i = 0; i < kUseCaseNames.size(); ++i)
        if (kUseCaseNames[i] == name) return static_cast<DsUseCase>(i);
    return std::nullopt;
}

void write_json(vrk::json::Writer& w, DsUseCase use_case) { w.value(to_string(use_case)); }

void UserAgents::insert(std::string agent) {
    if (std::find(items.begin(), items.end(), agent) == items.end()) items.push_back(std::move(agent));
}

void write_json(vrk::json::Writer& w, const UserAgents& agents) { w.value(agents.items); }

SyncRequest new_sync_request(std::string certificate, std::optional<UserAgents> user_agents,
                             std::optional<std::vector<DeviceTransactions>> txs) {
    // dns_rebind_issue is not set here, so a new record holds no value for it.
    SyncRequest record;
    record.id = security::get_vrk_machine_id();
    record.vrk_version = std::string(kVrkVersion);
    record.ctx_user = platform::current_user_name().value_or("unknown");
    record.certificate = std::move(certificate);
    record.status = "ACTIVE";
    record.device_type = "DEVICE";
    record.user_agents = std::move(user_agents);
    record.txs = std::move(txs);
    return record;
}

std::string to_json(const SyncRequest& record) { return vrk::json::to_string(record); }

Result<SyncRequest, std::string> read_sync_request(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed) return parsed.error();
    try {
        const Json& document = *parsed;
        if (!document.is_object()) throw Refused("the text is not an object");

        SyncRequest record;
        record.id = text_of(document, "id");
        record.vrk_version = text_of(document, "vrkVersion");
        record.ctx_user = text_of(document, "ctxUser");
        record.certificate = required_text(document, "certificate");
        record.status = required_text(document, "status");
        record.device_type = required_text(document, "deviceType");
        if (const Json* agents = member_of(document, "userAgents")) {
            if (!agents->is_array()) throw Refused("\"userAgents\" is not an array");
            // Filling through insert drops repeats: ["a", "b", "a"] gives two items. An empty
            // array still sets the member, unlike an absent or null one.
            UserAgents set;
            for (const Json& agent : *agents) {
                // A null element is refused, although null as a member's value counts as absent.
                if (!agent.is_string()) throw Refused("a user agent is not a text");
                set.insert(agent.get<std::string>());
            }
            record.user_agents = std::move(set);
        }
        if (const Json* txs = member_of(document, "transactions")) {
            if (!txs->is_array()) throw Refused("\"transactions\" is not an array");
            std::vector<DeviceTransactions> list;
            for (const Json& tx : *txs) list.push_back(transaction_of(tx));
            record.txs = std::move(list);
        }
        if (const Json* flag = member_of(document, "dnsRebindIssue")) {
            if (!flag->is_boolean()) throw Refused("\"dnsRebindIssue\" is not a boolean");
            record.dns_rebind_issue = flag->get<bool>();
        }
        return record;
    } catch (const Refused& e) {
        return std::string(e.what());
    } catch (const Json::exception& e) {
        return "not a record: error " + std::to_string(e.id);
    }
}

}  // namespace vrk::ds
