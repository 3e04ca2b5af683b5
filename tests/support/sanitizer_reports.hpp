// Sanitizer reports of the programs the tests start.
//
// A test program built with AddressSanitizer (the "asan" preset) starts
// vrk-api and the simulator with sanitizer options that write every report
// into the test's folder ("asan.<pid>") instead of a standard error nobody
// reads, with the known leaks of system libraries suppressed
// (tests/sanitizers/lsan.supp, copied beside the test programs). The process objects then fail the test on any
// report with content and on an abnormal end. In a build without sanitizers
// nothing here is used: the programs run and end as before.
//
// UndefinedBehaviorSanitizer, a runtime of its own beside AddressSanitizer's
// with g++, writes its reports to standard error whatever "log_path" says. So
// vrk-api's collected output is searched for reports too; a simulator started
// directly writes to the test's own error output, and as the build stops a
// program at its first such report, the exit check catches it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

#if !defined(VRK_SANITIZED)
#if defined(__SANITIZE_ADDRESS__)
#define VRK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VRK_SANITIZED 1
#endif
#endif
#endif

namespace vrk::test::sanitizers {

#if defined(VRK_SANITIZED)
inline constexpr bool kEnabled = true;
#else
inline constexpr bool kEnabled = false;
#endif

// The suppressions file for leaks inside system libraries: the build copies
// it beside the test programs ("lsan.supp"). Its path stays off the compile
// line, so that a clone in another folder compiles the tests from the cache.
inline std::filesystem::path leak_suppressions() {
    std::error_code ec;
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "lsan.supp";
    return !ec && std::filesystem::is_regular_file(beside, ec) ? beside : std::filesystem::path();
}

// The report files' common prefix in `folder`: each process writes "asan.<pid>".
inline std::filesystem::path report_prefix(const std::filesystem::path& folder) { return folder / "asan"; }

// One option as the sanitizers read it: quoted, so a path with ':' or ' ' stays whole.
inline std::string option(const std::string& name, const std::string& value) {
    return name + "=\"" + value + "\"";
}

// Adds the options that send the reports of a program started in `folder`
// (and of the programs it starts, which inherit its environment) there.
// Options this test program was given come first; ours win over them.
inline void add_options(std::map<std::string, std::string>& env, const std::filesystem::path& folder) {
    const std::string log_path = option("log_path", report_prefix(folder).string());
    const auto with_inherited = [](const char* name, const std::string& ours) {
        const char* inherited = std::getenv(name);
        return inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" + ours : ours;
    };
    // Some tests preload a double (LD_PRELOAD) ahead of the runtime on purpose.
    env["ASAN_OPTIONS"] = with_inherited("ASAN_OPTIONS", log_path + ":detect_leaks=1:verify_asan_link_order=0");
    env["UBSAN_OPTIONS"] = with_inherited("UBSAN_OPTIONS", log_path + ":print_stacktrace=1");
    std::string leak = log_path;
    if (const auto supp = leak_suppressions(); !supp.empty())
        leak += ":" + option("suppressions", supp.string()) + ":print_suppressions=0";
    env["LSAN_OPTIONS"] = with_inherited("LSAN_OPTIONS", leak);
}

// The report files of `folder` (of one process when `pid` is given).
inline std::vector<std::filesystem::path> report_files(const std::filesystem::path& folder,
                                                       std::optional<pid_t> pid = std::nullopt) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    const std::string prefix = report_prefix(folder).filename().string() + ".";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        if (pid && name != prefix + std::to_string(*pid)) continue;
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Fails the test for every report file with content in `folder` (only those of
// `pid` when given), quoting the report.
inline void check_reports(const std::filesystem::path& folder, const std::string& who,
                          std::optional<pid_t> pid = std::nullopt) {
    constexpr std::size_t kQuoted = 16000;
    for (const auto& file : report_files(folder, pid)) {
        const std::string text = read_text(file);
        if (text.empty()) continue;
        ADD_FAILURE() << "sanitizer report from " << who << " in " << file.string() << ":\n"
                      << text.substr(0, kQuoted) << (text.size() > kQuoted ? "\n[...]" : "");
    }
}

// Fails the test when `output` holds a sanitizer report, quoting it from its first line.
inline void check_output(const std::string& output, const std::string& who) {
    constexpr std::size_t kQuoted = 16000;
    std::size_t first = std::string::npos;
    for (const char* marker : {"runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "SUMMARY: UndefinedBehaviorSanitizer"})
        first = std::min(first, output.find(marker));
    if (first == std::string::npos) return;
    const auto line = output.rfind('\n', first);
    const std::string report = output.substr(line == std::string::npos ? 0 : line + 1);
    ADD_FAILURE() << "sanitizer report in the output of " << who << ":\n"
                  << report.substr(0, kQuoted) << (report.size() > kQuoted ? "\n[...]" : "");
}

// How a process ended, as a sentence for a failure; empty when the end is a
// sound one: exit code 0, a code the test asked for (`code_read`), or a
// signal the harness itself sent (`sent`).
inline std::string abnormal_end(int status, bool code_read, const std::vector<int>& sent) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (std::find(sent.begin(), sent.end(), sig) != sent.end()) return {};
        return "ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && !code_read)
        return "exited with code " + std::to_string(WEXITSTATUS(status)) + " that no test expected";
    return {};
}

}  // namespace vrk::test::sanitizers
