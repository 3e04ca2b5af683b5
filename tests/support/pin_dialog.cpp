#include "support/pin_dialog.hpp"

#include <filesystem>

#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace vrk::test {

nlohmann::json reply(const nlohmann::json& body) { return {{"reply", body}}; }

nlohmann::json pin_dialog_reply(const std::optional<std::string>& text) {
    if (!text) return reply(nlohmann::json::object());
    return reply({{"input_response", *text}});
}

std::string encrypt_for_device(const ApiInstance& instance, const std::string& text) {
    const auto key = key_from_public_b64(instance.device_public_key());
    return encrypt_b64(key, text);
}

void expect_no_secret(const std::string& log, std::initializer_list<std::string> secrets) {
    for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

void PinRoutesTest::SetUp() {
    ApiWithSimulator::SetUp();
    ASSERT_EQ(data_of(get(reset_bulk_pin_path())), nlohmann::json(true));
    api().mark_journal();
}

std::uint64_t PinRoutesTest::count(const std::string& module, const std::string& use_case) {
    const std::filesystem::path file = api().folder() / "ds-txs.json";
    if (!std::filesystem::exists(file)) return 0;
    const nlohmann::json record = nlohmann::json::parse(read_text(file));
    if (!record.contains("transactions")) return 0;
    for (const auto& tx : record["transactions"]) {
        if (tx.value("module", "") == module && tx.value("useCase", "") == use_case &&
            tx.value("label", "") == "unknown_origin" && tx.value("tag", "") == "_untagged_") {
            return tx["counter"].get<std::uint64_t>();
        }
    }
    return 0;
}

}  // namespace vrk::test
