// The process and system check: a snapshot of the host for the log, then the
// configured programs looked up in the process table by their exact names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostic/check_map.hpp"
#include "diagnostic/cli_params_diagnostics.hpp"

namespace vrk::diagnostic {

// A process's disk counters (/proc/<pid>/io; zero when unreadable): totals
// since it started, and what moved between the two reads of the snapshot.
struct DiskUsage {
    static constexpr std::string_view kTypeName = "DiskUsage";
    std::uint64_t total_written_bytes = 0;
    std::uint64_t written_bytes = 0;
    std::uint64_t total_read_bytes = 0;
    std::uint64_t read_bytes = 0;

    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("total_written_bytes", &DiskUsage::total_written_bytes),
                          field("written_bytes", &DiskUsage::written_bytes),
                          field("total_read_bytes", &DiskUsage::total_read_bytes),
                          field("read_bytes", &DiskUsage::read_bytes)};
    }
};

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;
    DiskUsage disk_usage;
};

// The names to look for: proc_api, proc_reg, proc_sandbox, empty ones dropped.
std::vector<std::string> lookup_list(const YamlConfig& config);

// Steps after the snapshot: a "FOUND" line and a result per process whose
// name is on the list, the "processes" evidence, and a failed result per
// name no process has.
void record_processes(const std::vector<std::string>& lookup, const std::vector<ProcessEntry>& processes,
                      CheckMap& results, CheckMap& evidence);

// The whole check on this host.
void process_dump(const YamlConfig& config, CheckMap& results, CheckMap& evidence);

}  // namespace vrk::diagnostic
