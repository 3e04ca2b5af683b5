// vrk-diagnostics: looks at an installation once (processes, host names,
// registry ports, the registry's information route), writes
// "vrk-diagnostics-output.html" and prints a summary. Exit status 0 whatever
// the checks found.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include "core/source_location.hpp"
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/debug_text.hpp"
#include "core/file_size_limit.hpp"
#include "core/log.hpp"
#include "diagnostic/cli_params_diagnostics.hpp"
#include "diagnostic/diagnostics.hpp"

namespace diag = vrk::diagnostic;
namespace vlog = vrk::log;

int main(int argc, char** argv) {
    vrk::core::ignore_file_size_signal();
    std::optional<boost::asio::io_context> loop;
    try {
        loop.emplace();
    } catch (const std::exception&) {
        std::fprintf(stderr, "Failed building the Runtime\n");
        return 1;
    }
    std::error_code cwd_error;
    const auto cwd = std::filesystem::current_path(cwd_error);
    if (cwd_error) {
        std::fprintf(stderr, "Cannot determine the current working folder: %s\n", cwd_error.message().c_str());
        return 1;
    }
    const auto cli = diag::cli_from(vrk::cli::parse_or_exit(diag::diagnostics_command(cwd), argc, argv));

    // The filter is kept for the programs this environment reaches; the
    // console shows INFO and above whatever it says.
    ::setenv("VRK_LOG", cli.log_filter.c_str(), 1);
    vlog::set_filter("info");
    vlog::init_stdout(vlog::LineFormat::console);

    auto loaded = diag::load_config(cli);
    if (loaded.index() == 1) {
        vlog::shutdown();
        std::fprintf(stderr, "Failed to parse diag-config.yaml: %s\n", std::get<1>(loaded).c_str());
        return 1;
    }
    auto config = std::get<0>(std::move(loaded));
    vlog::event_at(vrk::SourceLocation::current(), "vrk_diagnostics", vlog::Level::Info,
                   "Using config: " + vrk::debug_text::of(config));

    int status = 1;
    boost::asio::co_spawn(*loop, diag::run_checks(std::move(config)), [&](std::exception_ptr error, int code) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "vrk-diagnostics: %s\n", e.what());
            }
            return;
        }
        status = code;
    });
    loop->run();
    vlog::shutdown();
    return status;
}
