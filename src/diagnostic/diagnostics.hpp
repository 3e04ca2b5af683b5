// One run of vrk-diagnostics: the outcome of each check item, the two maps
// the checks fill, and the console summary.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "diagnostic/cli_params_diagnostics.hpp"

namespace vrk::diagnostic {

// The outcome of one check item. `subject` is never printed; an absent
// message prints as "none".
struct CheckResult {
    std::string subject;
    std::optional<std::string> message;
    bool success = false;

    bool operator==(const CheckResult&) const = default;
};

// Check items by key, in ascending byte order of the keys; a key inserted
// again replaces the earlier entry. The run is one task, so the lock is never
// contended: `lock` takes it without waiting and treats a held lock as a
// fault of the program (std::logic_error). Whoever needs both maps takes
// `results` before `evidence`.
using Entries = std::map<std::string, CheckResult>;

struct CheckMap {
    std::mutex mutex;
    Entries entries;
};

std::unique_lock<std::mutex> lock(CheckMap& map);

// The counted outcomes and the supporting findings of a run.
struct Checks {
    CheckMap results;
    CheckMap evidence;
};

// One line per entry, "[<key>]: <message>", INFO when it passed, ERROR when not.
void log_check_results(const std::vector<std::pair<std::string, CheckResult>>& entries);
// The summary block: banner, "| RESULT: <ok> of <total> checks succeeded |" and the sorted entries.
void print_summary(Entries results);
// The evidence block.
void print_evidence(Entries evidence);

// The checks, the information check, the report and the console summary.
// Answers the exit status: 0 whatever the checks found; 1 when the report
// could not be written whole.
boost::asio::awaitable<int> run_checks(YamlConfig config);

}  // namespace vrk::diagnostic
