#include "diagnostic/exporter.hpp"

#include "core/log.hpp"
#include "diagnostic/utils.hpp"

namespace vrk::diagnostic {

namespace {

// "&", "<" and ">" as character references, so that names from the process
// table or the configuration show as text; other text is left as it is.
std::string html_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The entries of one map: separator, key, "-" and the quoted entry line.
std::string entries_text(CheckMap& map, std::string_view separator) {
    auto held = lock(map);
    std::string text;
    for (const auto& [key, result] : map.entries) {
        text += separator;
        text += html_escaped(key);
        text += '-';
        text += log::quoted("[" + html_escaped(key) + "] ==> " + html_escaped(result.message.value_or("none")));
    }
    return text;
}

}  // namespace

std::string report_text(CheckMap& results, CheckMap& evidence) {
    const auto summary = entries_text(results, " </br> ");
    const auto found = entries_text(evidence, "  </br> ");
    return "<h2>VRK Diagnostics Summary:</h2> " + summary + " </br> </br>  <h2> VRK Evidence: </h2> " + found;
}

std::optional<std::string> export_report(CheckMap& results, CheckMap& evidence) {
    const auto outcome = output_html(".", report_text(results, evidence));
    switch (outcome.status) {
        case OutputOutcome::Status::write_failed: return "Unable to write data: " + outcome.error.message();
        case OutputOutcome::Status::flush_failed: return "Unable to flush data: " + outcome.error.message();
        default: return std::nullopt;
    }
}

}  // namespace vrk::diagnostic
