// The outcome of one check item and the two maps a run's checks fill: what
// every check and the report share, below the run that drives them.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace vrk::diagnostic
