// Python stand-ins (tests/doubles/...) run for one test: started, ready once
// they have written their port to a file, stopped with SIGTERM at the end.
// PythonStandIn runs "python3 <script> --folder <its own temporary folder>".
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

#include "support/json_lines.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test {

// A Python program started for a test, stopped with SIGTERM (and reaped) when
// this goes.
struct PythonChild {
    pid_t pid = -1;
    int port = 0;  // what it wrote to its port file; 0 when it did not start

    PythonChild(pid_t p, int port_number) : pid(p), port(port_number) {}
    ~PythonChild() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    PythonChild(const PythonChild&) = delete;
    PythonChild& operator=(const PythonChild&) = delete;
};

// Starts "python3 <args>" and waits (up to 20 s) until it has written its
// port to `port_file`; a stand-in that does not start fails the test, naming
// `what`.
inline PythonChild start_python(std::vector<std::string> args, const std::filesystem::path& port_file,
                                const char* what) {
    args.insert(args.begin(), "python3");
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("python3", argv.data());
        ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool started = std::filesystem::exists(port_file);
    EXPECT_TRUE(started) << "the " << what << " stand-in did not start";
    return PythonChild(pid, started ? std::stoi(read_text(port_file)) : 0);
}

class PythonStandIn {
public:
    // `what` names the stand-in in the failure when it does not start.
    PythonStandIn(const std::string& script, const char* what)
        : child_(start_python({script, "--folder", dir_.path().string()}, dir_ / "port", what)) {}
    PythonStandIn(const PythonStandIn&) = delete;
    PythonStandIn& operator=(const PythonStandIn&) = delete;

    const TempDir& folder() const { return dir_; }
    int port() const { return child_.port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(child_.port); }

    // The lines of its "journal.jsonl", one JSON value each.
    std::vector<nlohmann::json> journal() const { return read_json_lines(dir_ / "journal.jsonl"); }
    void forget_journal() const { std::filesystem::remove(dir_ / "journal.jsonl"); }

private:
    TempDir dir_;
    PythonChild child_;
};

}  // namespace vrk::test
