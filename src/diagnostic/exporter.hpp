// The HTML report of a run: "vrk-diagnostics-output.html" in the current
// working folder.
#pragma once

#include <optional>
#include <string>

#include "diagnostic/check_map.hpp"

namespace vrk::diagnostic {

// The report text: the summary heading, one entry per result, the evidence
// heading, one entry per evidence item; entries in key order. Text from
// outside (process and host names) has "&", "<" and ">" escaped.
std::string report_text(CheckMap& results, CheckMap& evidence);

// Writes the report into the current working folder. A report that cannot be
// created is passed over in silence; answers the message that ends the run
// when writing or flushing it failed.
std::optional<std::string> export_report(CheckMap& results, CheckMap& evidence);

}  // namespace vrk::diagnostic
