// The store of "ds-txs.json" in the user folder, and the usage counters kept
// in it.
//
// The file is one SyncRequest record (ds/sync_request.hpp). Its existence marks
// the device as registered; any read creates it from the device certificate
// when it is missing.
//
// Every operation on the file, in this process, holds one lock from its read
// to its write, and a write replaces the file whole (temporary file and
// rename): counts that meet are never lost, and a reader never sees half a
// file. The store calls block on the disk; the counters run them on the
// blocking pool.
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/pool_job.hpp"
#include "ds/sync_request.hpp"
#include "http/message.hpp"

namespace vrk::ds {

inline constexpr std::string_view kDsUtilsLogTarget = "vrk_api::ds::ds_utils";
inline constexpr std::string_view kDsTxsFileName = "ds-txs.json";

// ---- the store (blocking) ------------------------------------------------------

// Whether "ds-txs.json" exists in the folder (anything of that name).
bool is_registered(const std::filesystem::path& user_folder);

// Replaces the file with the record's compact JSON text. Fails (with why)
// when it cannot be written; the previous file is then unchanged.
Result<void, std::string> write_ds_sync_request_json_to_file(const std::filesystem::path& user_folder,
                                                             const SyncRequest& record);

// The stored record. A missing file is first created with a fresh record of
// the device certificate (the device keys are made when missing); without a
// certificate it logs an ERROR and fails. A file that cannot be read, is not
// UTF-8 or is no record fails; the file is left as it is.
Result<SyncRequest, std::string> read_ds_sync_request_to_object(const std::filesystem::path& user_folder);

// Removes the file; a missing or unremovable file is ignored, silently.
void delete_ds_txs(const std::filesystem::path& user_folder);

// Removes the temporary files (".ds-txs.json.*.tmp") that a write cut short by
// the end of a process left in the folder. Start-up calls it before the first
// use of the store.
void remove_stale_ds_txs_temporaries(const std::filesystem::path& user_folder);

// After the DS has taken `sent` (the record a synchronisation posted): the
// stored record loses exactly what was sent, so counts made meanwhile stay.
// Each sent counter is subtracted from the stored entry with the same module,
// use case, label and tag (an entry reaching 0 is dropped); the sent user
// agents leave the set; an empty set or list is left out; the certificate is
// the current device certificate; the rest stays as stored.
// A stored file that cannot be read is replaced by a fresh record
// (FileNotFoundException when that cannot be made); no device certificate:
// CertificateNotFoundError and the file is untouched; a failed write is
// logged at ERROR and counts as done.
Result<void> reset_ds_sync_request(const std::filesystem::path& user_folder, const SyncRequest& sent);

// What a reset keeps of `stored` once `sent` has reached the DS (the
// certificate aside).
void subtract_sent(SyncRequest& stored, const SyncRequest& sent);

// ---- usage counters --------------------------------------------------------------

// The caller's identification headers: the first value of the header when it
// holds only tab and visible ASCII (an empty value stays empty), else the default.
std::string get_http_req_user_agent(const http::Request& request);       // "unknown_user_request"
std::string get_http_req_origin(const http::Request& request);           // "unknown_origin"
std::string get_http_req_vrk_billing_tag(const http::Request& request);  // "_untagged_"

// What the counters keep of a page's values, so that no page can grow the
// file without bound: each value is cut to kMaxCountedBytes (on a UTF-8
// boundary); past kMaxCountedEntries distinct entries a new entry is counted
// under the tag kOverflowTag, and past kMaxCountedEntries user agents a new
// agent is kept as kOverflowTag.
inline constexpr std::size_t kMaxCountedBytes = 256;
inline constexpr std::size_t kMaxCountedEntries = 1000;
inline constexpr std::string_view kOverflowTag = "_overflow_";

// Counts one use of (module, use case, origin, billing tag) on today's local
// date and adds the user agent, within the bounds above (a WARN, once per
// process, when they are first reached). An unreadable file is logged at ERROR and
// left alone (success, nothing counted); a file that cannot be written is
// logged at ERROR (success). CertificateNotFoundError when the device
// certificate cannot be read: nothing is written.
boost::asio::awaitable<Result<void>> update_counters(std::filesystem::path user_folder, std::string user_agent,
                                                     DsUseCase use_case, std::string module, std::string origin,
                                                     std::string tag);

// A count written ahead, while the operation it counts runs: the store as one
// more use leaves it, flushed to disk in a temporary file beside
// "ds-txs.json", which no reader sees. Once the operation has succeeded,
// start_counters_sign takes it into place (a rename), so the flush is off the
// request's path; when the operation fails it is dropped and nothing is
// counted. Empty when there was nothing to stage (no readable store, no device
// certificate, the counters' bound reached, a failed write): the count is then
// made the usual way. Staging writes no log line. Dropped unused, its
// temporary file is removed on the counting thread.
class StagedCount {
public:
    struct Made;  // what was staged (ds_utils.cpp)

    StagedCount();
    explicit StagedCount(std::unique_ptr<Made> made);
    StagedCount(StagedCount&& other) noexcept;
    StagedCount& operator=(StagedCount&& other) noexcept;
    StagedCount(const StagedCount&) = delete;
    StagedCount& operator=(const StagedCount&) = delete;
    ~StagedCount();

    explicit operator bool() const { return made_ != nullptr; }
    Made* made() const { return made_.get(); }
    // Drops it on the calling thread (the counting thread's own use).
    void drop_here();

private:
    std::unique_ptr<Made> made_;
};

// Starts staging a SIGN count of the request on the counting thread.
core::PoolJob<StagedCount> stage_counters_sign(const http::Request& request, std::string module,
                                               std::filesystem::path user_folder);

// Starts the SIGN count of the request on the counting thread, as
// update_counters_sign below counts it. Given a StagedCount made for the same
// use, it takes the staged store into place instead when neither the store,
// the device certificate nor the day has changed since it was made: the same
// file, the same lines.
core::PoolJob<Result<void>> start_counters_sign(const http::Request& request, std::string module,
                                                std::filesystem::path user_folder, StagedCount staged);

// update_counters with the request's headers and the operation's use case.
boost::asio::awaitable<Result<void>> update_counters_authenticate(const http::Request& request, std::string module,
                                                                  std::filesystem::path user_folder);
boost::asio::awaitable<Result<void>> update_counters_sign(const http::Request& request, std::string module,
                                                          std::filesystem::path user_folder);
boost::asio::awaitable<Result<void>> update_counters_read(const http::Request& request, std::string module,
                                                          std::filesystem::path user_folder);
boost::asio::awaitable<Result<void>> update_counters_verify_pin(const http::Request& request, std::string module,
                                                                std::filesystem::path user_folder);
boost::asio::awaitable<Result<void>> update_counters_reset_pin(const http::Request& request, std::string module,
                                                               std::filesystem::path user_folder);
boost::asio::awaitable<Result<void>> update_counters_update_pin(const http::Request& request, std::string module,
                                                                std::filesystem::path user_folder);
boost::asio::awaitable<Result<void>> update_counters_download(const http::Request& request, std::string module,
                                                              std::filesystem::path user_folder);
boost::asio::awaitable<Result<void>> update_counters_upload(const http::Request& request, std::string module,
                                                            std::filesystem::path user_folder);

// What one count changes in a record (the certificate aside): the user agent
// joins the set; the first entry whose module, use case, label and tag are all
// present and equal gets counter + 1 (1 when it had none) and `today`; without
// one a new entry with counter 1 goes to the end. A record already holding
// kMaxCountedEntries entries (or user agents) takes a new one under
// kOverflowTag instead. Answers whether it did.
bool add_count(SyncRequest& record, const std::string& user_agent, DsUseCase use_case, const std::string& module,
               const std::string& origin, const std::string& tag, const std::string& today);

// The local calendar day of `time` as "%Y-%m-%d".
std::string local_day(std::time_t time);

}  // namespace vrk::ds
