// One run of vrk-diagnostics: the checks in their order, the report and the
// console summary.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "diagnostic/check_map.hpp"
#include "diagnostic/cli_params_diagnostics.hpp"

namespace vrk::diagnostic {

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
