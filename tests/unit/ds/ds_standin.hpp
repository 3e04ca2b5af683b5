// The Distribution Service stand-in (tests/doubles/ds) started for one test:
// HTTPS on 127.0.0.1 under its own test CA, a journal line per request.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/built_paths.hpp"
#include "support/python_standin.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

class DsStandIn {
public:
    int port() const { return standin_.port(); }
    std::string address() const { return standin_.address(); }
    std::string api_url() const { return "https://" + address() + "/v3_5"; }
    std::filesystem::path ca() const { return dir_ / "ca.pem"; }
    std::filesystem::path ds_public_key() const { return dir_ / "vrkds.pub"; }

    // Scripts the answers of the given paths (see the stand-in's help).
    void script(const nlohmann::json& routes) const { write_text(dir_ / "script.json", routes.dump()); }
    // Registers a device directly: its identifier and base64 certificate.
    void know_device(const std::string& id, const std::string& certificate) const {
        write_text(dir_ / "devices.json", nlohmann::json{{id, certificate}}.dump());
    }
    std::vector<nlohmann::json> requests() const { return standin_.journal(); }
    // Serves `bytes` at GET "/file/<name>".
    void serve_file(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(dir_ / "files");
        std::ofstream(dir_ / "files" / name, std::ios::binary) << bytes;
    }
    std::string file_url(const std::string& name) const { return "https://" + address() + "/file/" + name; }
    void forget_requests() const { standin_.forget_journal(); }

private:
    PythonStandIn standin_{VRK_DS_STANDIN, "DS"};
    const TempDir& dir_ = standin_.folder();
};

// The value of a header as the stand-in received it (exact name), or "<none>".
inline std::string header_of(const nlohmann::json& request, const std::string& exact_name) {
    for (const auto& h : request["headers"])
        if (h[0] == exact_name) return h[1];
    return "<none>";
}

// Whether a header of that name (any case) was received.
inline bool has_header(const nlohmann::json& request, std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& h : request["headers"]) {
        std::string got = h[0];
        for (auto& c : got) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (got == name) return true;
    }
    return false;
}

}  // namespace vrk::test
