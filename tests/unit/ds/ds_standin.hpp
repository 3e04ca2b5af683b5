// The Distribution Service stand-in (tests/doubles/ds) started for one test:
// HTTPS on 127.0.0.1 under its own test CA, a journal line per request.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace vrk::test {

class DsStandIn {
public:
    DsStandIn() {
        std::vector<std::string> args = {"python3", VRK_DS_STANDIN, "--folder", dir_.path().string()};
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(dir_ / "port") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(std::filesystem::exists(dir_ / "port")) << "the DS stand-in did not start";
        if (std::filesystem::exists(dir_ / "port")) port_ = std::stoi(read_text(dir_ / "port"));
    }
    ~DsStandIn() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    DsStandIn(const DsStandIn&) = delete;
    DsStandIn& operator=(const DsStandIn&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string api_url() const { return "https://" + address() + "/v3_5"; }
    std::filesystem::path ca() const { return dir_ / "ca.pem"; }
    std::filesystem::path ds_public_key() const { return dir_ / "vrkds.pub"; }

    // Scripts the answers of the given paths (see the stand-in's help).
    void script(const nlohmann::json& routes) const { write_text(dir_ / "script.json", routes.dump()); }
    // Registers a device directly: its identifier and base64 certificate.
    void know_device(const std::string& id, const std::string& certificate) const {
        write_text(dir_ / "devices.json", nlohmann::json{{id, certificate}}.dump());
    }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "journal.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Serves `bytes` at GET "/file/<name>".
    void serve_file(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(dir_ / "files");
        std::ofstream(dir_ / "files" / name, std::ios::binary) << bytes;
    }
    std::string file_url(const std::string& name) const { return "https://" + address() + "/file/" + name; }
    void forget_requests() const { std::filesystem::remove(dir_ / "journal.jsonl"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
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
