/*
 * Drives one diagnostic run and prints its outcome. The process, host and port checks fill two
 * shared maps in turn, the registry is asked for its information, and the report is exported from
 * the maps before the console output consumes them. A failed export ends the run with status 1 and
 * without the console blocks.
 */
#include "diagnostic/diagnostics.hpp"

#include <cstdio>
#include "core/source_location.hpp"

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "diagnostic/api.hpp"
#include "diagnostic/exporter.hpp"
#include "diagnostic/network.hpp"
#include "diagnostic/process.hpp"

namespace vrk::diagnostic {

namespace {

constexpr std::string_view kTarget = "vrk_diagnostics";
constexpr std::string_view kEnd = "======================== [END]] ================================";
constexpr std::string_view kRule = "-------------------------------------";

// The default argument is evaluated where the call is written, so the log shows the caller's
// place. A wrapper has to pass its own location on, as info does, or its own line would be logged
// instead.
void line(log::Level level, std::string_view message, vrk::SourceLocation where = vrk::SourceLocation::current()) {
    log::event_at(where, kTarget, level, message);
}

void info(std::string_view message, vrk::SourceLocation where = vrk::SourceLocation::current()) {
    line(log::Level::Info, message, where);
}

}  // namespace

void log_check_results(const std::vector<std::pair<std::string, CheckResult>>& entries) {
    for (const auto& [key, result] : entries) {
        line(result.success ? log::Level::Info : log::Level::Error,
             fmt::format("[{}]: {}", key, result.message.value_or("none")));
    }
}

void print_summary(Entries results) {
    std::size_t ok = 0;
    for (const auto& [key, result] : results) ok += result.success ? 1 : 0;
    info("======================== [Diagnostics] =========================");
    info(kRule);
    info(fmt::format("| RESULT: {} of {} checks succeeded |", ok, results.size()));
    info(kRule);
    // The messages are moved out of the map, while its keys are const and get copied. The count
    // above has to be finished by now.
    log_check_results({std::make_move_iterator(results.begin()), std::make_move_iterator(results.end())});
    info(kEnd);
}

void print_evidence(Entries evidence) {
    info("======================== [Evidence] ============================");
    log_check_results({std::make_move_iterator(evidence.begin()), std::make_move_iterator(evidence.end())});
    info(kEnd);
}

boost::asio::awaitable<int> run_checks(YamlConfig config) {
    Checks checks;
    process_dump(config, checks.results, checks.evidence);
    co_await resolve_hosts(config, checks.results, checks.evidence);
    resolve_reg_ports(config, checks.results, checks.evidence);

    auto request = get_api_info(config, std::nullopt);
    const auto info_answer = co_await std::move(request);
    // Only logged: the answer enters neither map, so it does not alter the counted results.
    if (info_answer) info("Successfully connected to API: " + debug_text::of(*info_answer));

    // Has to come before the two prints, which move the entries out of the maps.
    if (auto stop = export_report(checks.results, checks.evidence)) {
        // Pending log lines go out before the reason is written to stderr.
        log::flush();
        std::fprintf(stderr, "%s\n", stop->c_str());
        co_return 1;
    }
    print_summary(std::move(checks.results.entries));
    print_evidence(std::move(checks.evidence.entries));
    co_return 0;
}

}  // namespace vrk::diagnostic
