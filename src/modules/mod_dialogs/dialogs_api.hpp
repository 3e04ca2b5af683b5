// The dialogs: the PIN dialog, the message boxes and the folder and file
// choosers, and the seven test routes that open each of them.
//
// The platform kind (AppData::platform) picks the road on every call:
//   Windows  the card-access service draws the dialog: one user-interface call
//            over a connection of its own, awaited without a deadline of ours
//            (the dialog's own time-out travels in the request).
//   macOS    a helper application is started through "open" (found through
//            PATH, a fixed argument list, no shell); its end is awaited through
//            the child's reaper, so no thread is held while the user types. The
//            PIN dialog and the choosers answer through the clipboard: they
//            hold the clipboard's exchange lock from emptying the clipboard
//            before the helper starts to reading it after the helper has quit,
//            so two dialogs never take each other's answer.
//   Linux    no dialog: DialogNotImplemented, nothing started, nothing called.
//
// Each operation is a span of its own name (INFO, no fields, no events): no
// title, message, address or PIN reaches the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/secret.hpp"
#include "gen_api/gen_state/platform.hpp"
#include "gen_api/route.hpp"
#include "modules/mod_grpc/channel.hpp"

namespace vrk::modules::mod_dialogs::dialogs_api {

inline constexpr std::string_view kDialogsLogTarget = "vrk_api::modules::mod_dialogs::dialogs_api";

using gen_api::PlatformKind;

// A caller's dialog time-out; absent: the configured default.
using Timeout = std::optional<std::uint64_t>;

// The kind of message box: information 0, warning 1, error 2.
enum class DialogKind : std::int32_t { Information = 0, Warning = 1, Error = 2 };

// ---- the rules every dialog shares -------------------------------------------

// The time-out that travels with a dialog: the caller's value, else the
// configured default; a value above 2147483647 gives the configured signed default.
std::int32_t effective_timeout(Timeout timeout);

// The macOS helper's name: "<env>-<plain>" when the environment is exactly
// "dev" or "acc", else `plain` ("PinDialog.app", "Dialog.app", ...).
std::string helper_app_name(std::string_view environment, std::string_view plain);

// The "-type" text of a message box: 1 "warn", 2 "error", anything else "info".
std::string_view dialog_type_text(std::int32_t kind);

// The user's home folder: HOME when set and not empty, else the folder of the
// user's password entry; absent when neither gives one.
std::optional<std::filesystem::path> home_folder();

// A connection to the card-access service's user-interface service; any
// failure is SandboxConnectionError.
boost::asio::awaitable<Result<mod_grpc::GrpcClient>> create_grpc_client(std::string target);

// ---- PIN dialog -----------------------------------------------------------------

// Asks the user for a PIN. Windows: the reply's PIN as it came, absent when the
// service sent none. macOS: the helper's clipboard answer as typed (never
// absent; PinEntryCancelled when it left none or only white space). Callers
// pass an error on unchanged.
boost::asio::awaitable<Result<std::optional<core::SecretString>>> get_pin(PlatformKind os, std::string target,
                                                                          std::string environment,
                                                                          std::string title, std::string message,
                                                                          Timeout timeout);

boost::asio::awaitable<Result<core::SecretString>> launch_pin_dialog_osx(Timeout timeout, std::string environment,
                                                                         std::string title, std::string message);
boost::asio::awaitable<Result<std::optional<core::SecretString>>> launch_pin_dialog_win(Timeout timeout,
                                                                                        std::string target,
                                                                                        std::string title,
                                                                                        std::string message);

// ---- message boxes -----------------------------------------------------------------

// An information box. macOS: true once the helper has quit; Windows: the
// service's answer, absent when it sent none.
boost::asio::awaitable<Result<std::optional<bool>>> show_notification(Timeout timeout, PlatformKind os,
                                                                      std::string title, std::string message,
                                                                      std::string environment, std::string target);

// "Dialog has been shown" once the helper has quit (its exit status is not looked at).
boost::asio::awaitable<Result<std::string>> launch_msg_dialog_osx(Timeout timeout, std::string title,
                                                                  std::string message, std::string environment,
                                                                  std::int32_t kind);
// `kind` goes into field 3, `field_4` into field 4 (every caller sends 0).
boost::asio::awaitable<Result<std::optional<bool>>> launch_msg_dialog_win(Timeout timeout, std::string title,
                                                                          std::string message, std::string target,
                                                                          std::int32_t kind, std::int32_t field_4);

// ---- folder and file choosers -------------------------------------------------------

// The folder chooser of the system. macOS: an initial folder whose metadata
// cannot be read is dropped; the helper starts there, else in the home folder.
// Title and message reach only the Windows service (the message not even that).
boost::asio::awaitable<Result<std::optional<std::string>>> show_dir_chooser(
    Timeout timeout, std::optional<std::filesystem::path> initial_folder, PlatformKind os, std::string environment,
    std::string title, std::string message, std::string target);

boost::asio::awaitable<Result<std::optional<std::string>>> launch_dir_dialog_win(
    Timeout timeout, std::optional<std::filesystem::path> initial_folder, std::string title, std::string message,
    std::string target);
boost::asio::awaitable<Result<std::optional<std::string>>> launch_file_dialog_win(
    Timeout timeout, std::optional<std::filesystem::path> initial_folder, std::string title, std::string message,
    std::optional<std::vector<std::string>> entries, std::string target);
// The start folder is the initial folder, else the home folder (DialogError
// when there is none); it is also the helper's working folder.
boost::asio::awaitable<Result<std::string>> launch_dir_dialog_osx(Timeout timeout,
                                                                  std::optional<std::filesystem::path> initial_folder,
                                                                  std::string environment);
boost::asio::awaitable<Result<std::string>> launch_file_dialog_osx(Timeout timeout,
                                                                   std::optional<std::filesystem::path> initial_folder,
                                                                   std::string environment);

// ---- the test routes ----------------------------------------------------------------------

// What a message-box test route answers: the Windows box's boolean, or the
// macOS text "Dialog has been shown".
struct MsgDialogAnswer {
    std::optional<bool> answer;
    std::optional<std::string> shown;
};
void write_json(json::Writer& w, const MsgDialogAnswer& a);

boost::asio::awaitable<Result<void>> test_error_out(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<std::optional<std::string>>> test_pin(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<std::optional<MsgDialogAnswer>>> test_info_dialog(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<std::optional<MsgDialogAnswer>>> test_warn_dialog(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<std::optional<MsgDialogAnswer>>> test_error_dialog(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<std::optional<std::string>>> test_dir_chooser_dialog(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<std::optional<std::string>>> test_file_chooser_dialog(gen_api::Ctx& ctx);

// The module (dialogs_api.cpp): its routes inside "/v3", then "dialogs" on the
// loaded-module list.
extern const gen_api::Module api;

}  // namespace vrk::modules::mod_dialogs::dialogs_api
