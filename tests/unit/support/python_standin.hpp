// A Python stand-in (tests/doubles/...) run for one test: started as
// "python3 <script> --folder <its own temporary folder>", ready once it has
// written its port to "port" there, stopped with SIGTERM at the end.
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

class PythonStandIn {
public:
    // `what` names the stand-in in the failure when it does not start.
    PythonStandIn(const char* script, const char* what) {
        std::vector<std::string> args = {"python3", script, "--folder", dir_.path().string()};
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
        EXPECT_TRUE(std::filesystem::exists(dir_ / "port")) << "the " << what << " stand-in did not start";
        if (std::filesystem::exists(dir_ / "port")) port_ = std::stoi(read_text(dir_ / "port"));
    }
    ~PythonStandIn() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    PythonStandIn(const PythonStandIn&) = delete;
    PythonStandIn& operator=(const PythonStandIn&) = delete;

    const TempDir& folder() const { return dir_; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The lines of its "journal.jsonl", one JSON value each.
    std::vector<nlohmann::json> journal() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "journal.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    void forget_journal() const { std::filesystem::remove(dir_ / "journal.jsonl"); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vrk::test
