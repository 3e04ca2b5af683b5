// The registry's calls back to the API instances it holds: one GET on a new
// connection for each, to <scheme>://<apiIp>:<apiPort><path> (built from its
// parts, reg_address.hpp) with exactly the client marker, the JSON content
// type and the registry's bearer token. A call connects only to the addresses
// its caller judged for it (reg_guard.hpp's call_target); the host is not
// resolved again.
//
// An https instance must present the registry's own "vrk.cer" (or a
// certificate the system trusts for the operator's DNS name: the rule
// instances apply to the registry); one that does not gets no request and
// counts as not answering. A pass calls its instances side by side, at most
// kMaxConcurrentCalls at once, all within one bound of kInstanceCallTimeLimit;
// a call still open at the bound counts as not answering, so no pass waits
// without end.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/agent.hpp"
#include "commons/exceptions/vrk_error.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "http/client.hpp"

namespace vrk::registry {

inline constexpr std::chrono::milliseconds kInstanceCallTimeLimit{5000};
inline constexpr std::size_t kMaxConcurrentCalls = 16;

// The instance routes the registry calls.
inline constexpr std::string_view kClipboardPath = "/clipboard";
inline constexpr std::string_view kDsPingPath = "/event/ds-ping";
inline constexpr std::string_view kDsPingClipboardPath = "/event/ds-ping/clipboard";

// How every call to an instance is made.
struct InstanceCalls {
    bool https = true;  // the registry's own mode (--http turns it off)
    http::PeerTrust trust;
    std::chrono::milliseconds time_limit = kInstanceCallTimeLimit;  // of one pass, or of one lone call
};

// The settings of a registry serving from `user_folder` in the given mode.
InstanceCalls instance_calls(bool https, const std::filesystem::path& user_folder);

// <scheme>://<apiIp>:<apiPort><path> in the calls' scheme; nothing when the
// stored address or port is not one.
std::optional<std::string> instance_url(const InstanceCalls& calls, const commons::AgentValue& agent,
                                        std::string_view path);

// A user name as one path segment: every byte but A-Z, a-z, 0-9, "-", ".",
// "_" and "~" percent-encoded.
std::string encode_path_segment(std::string_view text);

// One GET of `path` at the instance, connecting to `addresses` only, ended
// after `time_limit`; its answer (body read when `read_body`), or why none
// came. With no address, or an address or port that is not one, nothing is
// sent. An answer longer than `body_limit` is unreadable: the clipboard's
// call passes sys::kClipboardMostAnswer, the longest answer an instance gives
// with the longest clipboard text it reads.
boost::asio::awaitable<Result<http::GetAnswer, std::string>> call_instance(
    const InstanceCalls& calls, const commons::AgentValue& agent, std::vector<sockaddr_storage> addresses,
    std::string_view path, bool read_body, std::chrono::milliseconds time_limit,
    std::size_t body_limit = http::kMaxAnswerBody);

// One call of a pass: the index of its instance and the time left to it.
using PassCall = std::function<boost::asio::awaitable<void>(std::size_t, std::chrono::milliseconds)>;

// Runs `call` for every index below `count`, at most kMaxConcurrentCalls at
// once, started in index order on the caller's executor, all within `bound`:
// a call gets the time left of the bound, and none starts once it has
// passed. Answers which indexes were called.
boost::asio::awaitable<std::vector<bool>> call_all_within(std::size_t count, std::chrono::milliseconds bound,
                                                          PassCall call);

// An instance's envelope of a boolean.
struct BoolApiResponse {
    bool success = false;
    std::optional<bool> data;
    std::optional<std::string> signature;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("success", &BoolApiResponse::success), field("data", &BoolApiResponse::data),
                          field("signature", &BoolApiResponse::signature)};
    }
};

// An instance's answer of GET /clipboard: "data" holds the clipboard text.
struct ClipboardApiResponse {
    bool success = false;
    std::string data;
    std::optional<std::string> signature;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("success", &ClipboardApiResponse::success),
                          field("data", &ClipboardApiResponse::data),
                          field("signature", &ClipboardApiResponse::signature)};
    }
};

// Whether the instance runs for the agent's user: GET /ru/<username>, whose
// answer must read as an envelope with "data" true (status and "success" are
// not looked at). Any other outcome is ConsentError. Logs nothing. The call
// connects to `addresses` only and ends after `time_limit` (absent: the
// calls' own limit).
boost::asio::awaitable<Result<void>> call_api(commons::AgentValue agent, const InstanceCalls& calls,
                                              std::vector<sockaddr_storage> addresses,
                                              std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace vrk::registry
