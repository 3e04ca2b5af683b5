// The Distribution Service settings start-up builds once in online mode; every
// program and module that talks to the DS reads a copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vrk::commons {

struct DsSettings {
    std::string api_key;
    std::uint64_t cycle = 60;
    std::string state_file = "ds-txs.json";
    std::string api_version = "v3_5";
    std::string root_url;  // "https://" + DS host
    std::string api_url;   // root_url + "/v3_5"
    std::filesystem::path user_folder;
    std::filesystem::path tls_key_path;
    std::filesystem::path tls_cert_path;
    bool central_registry = false;
    bool use_curl = false;
    bool logs_allowed = true;
};

}  // namespace vrk::commons
