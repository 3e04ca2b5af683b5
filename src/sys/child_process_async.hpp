// Child starts and ends for tasks on an event loop: the registry's pause after
// the spawn and the wait for an owned child's end are timer waits, so the
// loop's other tasks go on meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sys/child_process.hpp"

namespace vrk::sys {

// spawn_registry, then (when it started) waits kRegistryStartPause on a timer
// of the calling coroutine's executor before answering the process id.
boost::asio::awaitable<Result<std::uint32_t, SysError>> start_registry_async(RegistryStartParams params);

// end_child on an event loop: SIGTERM, SIGKILL when it has not ended after
// `grace`, then waits (at most kChildKillWait) until it is collected, looking
// every few milliseconds on a timer of the calling coroutine's executor. The
// caller keeps `child` alive until the await ends.
boost::asio::awaitable<ChildEnd> end_child_async(OwnedChild& child, std::chrono::milliseconds grace = kChildEndGrace);

// Starts the program `program` (found as find_in_path finds it) with `args` in
// `working_folder` and waits for its end without holding any thread: the
// child's reaper posts the end to the calling coroutine's executor (only while
// that event loop lives). Answers the child's wait status, or a SysError with
// the context "Failed to start <program>" when it is not found or cannot be
// started. Nothing is logged here.
boost::asio::awaitable<Result<int, SysError>> run_child_async(std::string program, std::vector<std::string> args,
                                                              std::filesystem::path working_folder);

// A child's end and what it wrote on its standard output.
struct ChildOutput {
    int status = 0;      // the wait status
    std::string output;  // at most kMaxChildOutput bytes
};

// run_child_async for a child whose standard output is read (on its reaper
// thread, so no thread of the caller waits) and answered with its status.
boost::asio::awaitable<Result<ChildOutput, SysError>> run_child_output_async(std::string program,
                                                                            std::vector<std::string> args,
                                                                            std::filesystem::path working_folder);

}  // namespace vrk::sys
