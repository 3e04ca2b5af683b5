// The process-wide settings store. Each setting is created on first use with its
// initial value and guarded by its own lock; setters store copies, getters
// answer copies, and no accessor fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vrk::commons::utils {

// The agent record of this API instance; ports and process ids as decimal text.
struct AgentInfo {
    std::string username;
    std::string api_ip;
    std::string api_port;
    std::string api_pid;
    std::string sandbox_ip;
    std::string sandbox_port;
    std::string sandbox_pid;

    bool operator==(const AgentInfo&) const = default;
};

void set_ds_pub_key(std::string key);
std::string get_ds_pub_key();

void set_dialog_timeout(std::int32_t timeout_i32, std::uint64_t timeout_usize);
std::int32_t get_dialog_timeout_i32();
std::uint64_t get_dialog_timeout_usize();

void set_jwt_enabled(bool enabled);
bool get_jwt_enabled();

void set_response_checksum(bool enabled);
bool get_response_checksum();

void set_ds_central_reg_enabled(bool enabled);
bool get_ds_central_reg_enabled();

void set_jwt_iss(std::optional<std::string> issuer);

void set_agent_info(AgentInfo info);
AgentInfo get_agent_info();

void set_ds_cycle_u64(std::uint64_t seconds);
std::uint64_t get_ds_cycle_u64();

void append_to_loaded_mods(std::string name);

// The fixed card-access address that the proxy store writes as the version of
// "proxy.json"; not the address of the running service (that is AppState::grpc_url).
std::string get_grpc_url();

void set_os(std::string value);

void set_user_folder(std::filesystem::path path);
std::filesystem::path get_user_folder();

void set_ds(std::string value);
std::string get_ds();

void set_version(std::string value);

}  // namespace vrk::commons::utils
