/*
 * Shows PIN, message and chooser dialogs and brings back the user's answer by a different path on
 * each platform. On macOS a helper application is started through `open`, and a PIN or chosen path
 * comes back over the clipboard; on Windows one gRPC call carries the texts out and the answer
 * back; on Linux the dispatching functions return DialogNotImplemented. The launchers share the
 * rules for timeout and helper name. A clipboard exchange holds one lock from clearing to reading,
 * so two dialogs can't mix up their answers. The test routes run these launchers with fixed texts,
 * save one that only returns an error.
 */
#include "modules/mod_dialogs/dialogs_api.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "commons/utils/settings.hpp"
#include "core/log.hpp"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/methods/userinterface.hpp"
#include "modules/mod_grpc/unary_call.hpp"
#include "sys/child_process_async.hpp"
#include "sys/clipboard.hpp"
#include "userinterface.pb.h"

namespace vrk::modules::mod_dialogs::dialogs_api {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

namespace ui = ::userinterface;
using methods = mod_grpc::methods::userinterface::G_UserInterface_Service;

// ---- Windows: one user-interface call ------------------------------------------

// A user-interface method and the one reply field its dialog answers with.
template <class Request, class Reply, class Wrapper>
struct UiMethod {
    // Held by reference, so the method object must outlive the descriptor; the constants below
    // refer to the generated service's own members.
    const mod_grpc::Method<Request, Reply>& method;
    bool (Reply::*has)() const;
    const Wrapper& (Reply::*get)() const;
};

// Lets the constants below be written without template arguments: request, reply and wrapper types
// are all deduced from the method and the two member pointers.
template <class Request, class Reply, class Wrapper>
UiMethod(const mod_grpc::Method<Request, Reply>&, bool (Reply::*)() const, const Wrapper& (Reply::*)() const)
    -> UiMethod<Request, Reply, Wrapper>;

// Each descriptor must pair the `has_` and the getter of the same reply field; the compiler checks
// only their types, so a mismatched pair of equal type would still build.
inline constexpr UiMethod kPinDialog{methods::openPinDialog, &ui::GoOpenPinDialog::has_input_response,
                                     &ui::GoOpenPinDialog::input_response};
inline constexpr UiMethod kMessageBox{methods::openDialog, &ui::GoOpenDialog::has_response_bool,
                                      &ui::GoOpenDialog::response_bool};
inline constexpr UiMethod kDirChooser{methods::openDirectoryChooser, &ui::GoOpenDirectoryChooser::has_directory_path,
                                      &ui::GoOpenDirectoryChooser::directory_path};
inline constexpr UiMethod kFileChooser{methods::openFileChooser, &ui::GoOpenFileChooser::has_file_path,
                                       &ui::GoOpenFileChooser::file_path};

// Opens the connection, makes the call, passes the reply field through present
// or absent. No connection: SandboxConnectionError; any other failure of the
// call: DialogError. The reply's GoError is never read.
template <class Request, class Reply, class Wrapper>
awaitable<Result<std::optional<std::decay_t<decltype(std::declval<const Wrapper&>().value())>>>> call_sandbox(
    std::string target, const UiMethod<Request, Reply, Wrapper>& ui_method, const Request& request) {
    // This is the function of this namespace, not the one in `mod_grpc`, so a failed connection
    // already arrives as SandboxConnectionError and can be passed on as it is.
    auto connecting = create_grpc_client(std::move(target));
    auto client = co_await std::move(connecting);
    if (!client) co_return client.error();
    // `request` is a reference into the calling coroutine's frame; callers keep the message in a
    // local and await this call before they return.
    auto reply = co_await mod_grpc::unary_call<Reply>(*client, ui_method.method.path, request);
    if (!reply) co_return VRKError::DialogError;
    // An absent field becomes an empty optional inside a successful result, so callers can tell
    // "no answer" from a failed call.
    co_return mod_grpc::opt(*reply, ui_method.has, ui_method.get);
}

// Wraps a text for a message field that has presence: once assigned, even an empty text counts as
// set.
google::protobuf::StringValue string_value(std::string text) {
    google::protobuf::StringValue v;
    v.set_value(std::move(text));
    return v;
}

// The same for numbers: a timeout of 0 is sent as a present 0, not left out.
google::protobuf::Int32Value int32_value(std::int32_t n) {
    google::protobuf::Int32Value v;
    v.set_value(n);
    return v;
}

// ---- macOS: a helper application ----------------------------------------------------

// Runs "open" with `args` in `folder` (empty: this process's folder) until it
// has ended; its exit status is not looked at. Not started: DialogError.
awaitable<Result<void>> run_open(std::vector<std::string> args, fs::path folder) {
    // Callers pass `-W`, which makes `open` wait until the application has quit; without it this
    // child would end at once and the clipboard would be read before the user had answered.
    auto running = sys::run_child_async("open", std::move(args), std::move(folder));
    auto ended = co_await std::move(running);
    // Only a child that could not be run is an error here. A helper that started and then failed
    // is not told apart from one that ended normally.
    if (!ended) co_return VRKError::DialogError;
    co_return Result<void>{};
}

// A chooser helper: empties the clipboard, runs the helper in the start folder
// and reads its answer, all under the clipboard's exchange lock.
awaitable<Result<std::string>> launch_chooser_osx(Timeout timeout, std::optional<fs::path> initial_folder,
                                                  std::string environment, std::string_view helper) {
    // The start folder is the given one, else the home folder. With neither, the function ends
    // before it takes the lock or touches the clipboard.
    std::optional<fs::path> start = std::move(initial_folder);
    if (!start) start = home_folder();
    if (!start) co_return VRKError::DialogError;
    std::vector<std::string> args{"-a",       helper_app_name(environment, helper),
                                  "-W",       "--args",
                                  "-timeout", std::to_string(effective_timeout(timeout)),
                                  "-path",    start->string()};
    // Held until the function returns, thus across the clearing, the helper's whole run and the
    // reading. Other exchanges wait meanwhile, so none can erase this answer or take it as its
    // own.
    auto turn = co_await sys::clipboard_exchange_lock().lock();
    // An earlier text must never be taken for the choice (a cancelled helper writes none).
    co_await sys::co_clear_clipboard();
    // The start folder serves twice: as the child's working folder here and as the helper's
    // `-path` argument above.
    auto running = run_open(std::move(args), *start);
    auto ran = co_await std::move(running);
    // A helper that was not started wrote nothing, so the clipboard is not read.
    if (!ran) co_return ran.error();
    co_return co_await sys::co_get_and_clear_clipboard();
}

// Shared body of the three message test routes. The answer's form depends on the platform: macOS
// fills the second member with a fixed text, Windows fills the first with the dialog's bool.
awaitable<Result<std::optional<MsgDialogAnswer>>> test_msg_dialog(gen_api::Ctx& ctx, std::string title,
                                                                  std::string message, DialogKind kind) {
    // Both launchers take the kind as a plain number: macOS turns it into a word through
    // `dialog_type_text`, Windows sends it unchanged.
    const auto number = static_cast<std::int32_t>(kind);
    switch (ctx.app.platform) {
        case PlatformKind::Linux:
            co_return VRKError::DialogNotImplemented;
        case PlatformKind::MacOS: {
            auto showing = launch_msg_dialog_osx(std::nullopt, std::move(title), std::move(message),
                                                 ctx.app.environment, number);
            auto shown = co_await std::move(showing);
            if (!shown) co_return shown.error();
            co_return MsgDialogAnswer{std::nullopt, std::move(*shown)};
        }
        // Windows is handled after the switch. With no default case, a newly added platform value
        // would also end up there unless it gets a case of its own.
        case PlatformKind::Windows:
            break;
    }
    auto showing = launch_msg_dialog_win(std::nullopt, std::move(title), std::move(message),
                                         ctx.app.app_state->grpc_url, number, 0);
    auto answered = co_await std::move(showing);
    if (!answered) co_return answered.error();
    // A reply without the bool field is a success with no answer, not an error.
    if (!*answered) co_return std::optional<MsgDialogAnswer>{};
    co_return MsgDialogAnswer{**answered, std::nullopt};
}

// Selects the launcher in `test_chooser`, so that both chooser test routes share one body.
enum class Chooser { Folder, File };

// Shared body of the two chooser test routes. On macOS a success always holds a text; on Windows
// it may be empty, when the reply carried no path.
awaitable<Result<std::optional<std::string>>> test_chooser(gen_api::Ctx& ctx, Chooser chooser) {
    if (ctx.app.platform == PlatformKind::Linux) co_return VRKError::DialogNotImplemented;
    // Without a home folder nothing is opened.
    auto home = home_folder();
    // Checked here for both platforms: the Windows launchers accept a missing start folder and
    // would open the dialog without one.
    if (!home) co_return VRKError::DialogError;
    if (ctx.app.platform == PlatformKind::MacOS) {
        auto chosen = chooser == Chooser::Folder ? launch_dir_dialog_osx(std::nullopt, *home, ctx.app.environment)
                                                 : launch_file_dialog_osx(std::nullopt, *home, ctx.app.environment);
        auto answer = co_await std::move(chosen);
        if (!answer) co_return answer.error();
        co_return std::optional<std::string>(std::move(*answer));
    }
    // The texts are passed to meet the signature; of the two, only the title goes into the
    // request, as both Windows chooser launchers ignore the message.
    if (chooser == Chooser::Folder) {
        auto chosen = launch_dir_dialog_win(std::nullopt, *home, "Error Title", "Some important error",
                                            ctx.app.app_state->grpc_url);
        co_return co_await std::move(chosen);
    }
    // The missing entry list leaves the request's `entries` empty.
    auto chosen = launch_file_dialog_win(std::nullopt, *home, "Error Title", "Some important error", std::nullopt,
                                         ctx.app.app_state->grpc_url);
    co_return co_await std::move(chosen);
}

}  // namespace

// ---- shared rules ---------------------------------------------------------------------------

std::int32_t effective_timeout(Timeout timeout) {
    // A missing timeout is replaced by the configured one before the range check, so both pass
    // through the same limit.
    const std::uint64_t value = timeout ? *timeout : commons::utils::get_dialog_timeout_usize();
    // The helpers and the gRPC field take a signed 32-bit number. 30 passes as 30 and 2147483647
    // still passes; 3000000000 would not fit the cast below, so the configured 32-bit timeout is
    // used instead.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return commons::utils::get_dialog_timeout_i32();
    return static_cast<std::int32_t>(value);
}

// Picks the helper build of an environment: "dev" with "PinDialog.app" gives "dev-PinDialog.app",
// and "acc" works alike. The match is exact, so any other value, the empty one included, gives the
// plain name.
std::string helper_app_name(std::string_view environment, std::string_view plain) {
    if (environment == "dev" || environment == "acc") return std::string(environment) + "-" + std::string(plain);
    return std::string(plain);
}

// The word the macOS message helper takes as `-type`. Every number other than 1 and 2, so 0 and
// negative ones too, gives "info".
std::string_view dialog_type_text(std::int32_t kind) {
    switch (kind) {
        case 1: return "warn";
        case 2: return "error";
        default: return "info";
    }
}

// Uses HOME when it is set and not empty, without checking that the folder exists; otherwise asks
// the password database for the effective user's folder. Gives nothing when both fail.
std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home);
    // `sysconf` returns -1 when the system states no limit; the buffer then gets 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // `getpwuid_r` returns 0 even when the user has no entry and reports that only by a null
    // `found`, so both have to be tested.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    // `pw_dir` points into the local buffer; the returned path owns a copy of the text, so it
    // outlives the buffer.
    return fs::path(found->pw_dir);
}

// Opens the gRPC connection and replaces whatever error `mod_grpc` gave by SandboxConnectionError,
// the one connection error the dialogs report.
awaitable<Result<mod_grpc::GrpcClient>> create_grpc_client(std::string target) {
    log::Span span(kDialogsLogTarget, "create_grpc_client");
    auto connecting = mod_grpc::create_grpc_client(std::move(target));
    auto client = co_await std::move(connecting);
    if (!client) co_return VRKError::SandboxConnectionError;
    co_return std::move(*client);
}

// ---- PIN dialog -----------------------------------------------------------------------------

awaitable<Result<std::optional<core::SecretString>>> get_pin(PlatformKind os, std::string target,
                                                             std::string environment, std::string title,
                                                             std::string message, Timeout timeout) {
    // Only one of `environment` and `target` is used in a call: the first names the macOS helper,
    // the second is the Windows gRPC address.
    log::Span span(kDialogsLogTarget, "get_pin");
    switch (os) {
        case PlatformKind::Linux:
            co_return VRKError::DialogNotImplemented;
        case PlatformKind::MacOS: {
            auto asking = launch_pin_dialog_osx(timeout, std::move(environment), std::move(title),
                                                std::move(message));
            auto pin = co_await std::move(asking);
            if (!pin) co_return pin.error();
            // On macOS a success always holds a PIN object; the empty optional, meaning no answer,
            // can come only from the Windows path.
            co_return std::optional<core::SecretString>(std::move(*pin));
        }
        case PlatformKind::Windows:
            break;
    }
    auto pin = launch_pin_dialog_win(timeout, std::move(target), std::move(title), std::move(message));
    co_return co_await std::move(pin);
}

awaitable<Result<core::SecretString>> launch_pin_dialog_osx(Timeout timeout, std::string environment,
                                                            std::string title, std::string message) {
    log::Span span(kDialogsLogTarget, "launch_pin_dialog_osx");
    // `-a` names the application, and everything after `--args` is handed to the helper instead of
    // being read by `open`. The helper's own options must therefore stay behind it.
    std::vector<std::string> args{"-a",     helper_app_name(environment, "PinDialog.app"),
                                  "-W",     "--args",
                                  "-title", std::move(title),
                                  "-msg",   std::move(message),
                                  "-timeout", std::to_string(effective_timeout(timeout))};
    // Taken before the clearing and kept to the end of the function, so no other exchange can
    // clear or pick up the PIN between the helper's writing and the reading below.
    auto turn = co_await sys::clipboard_exchange_lock().lock();
    // An old clipboard text can never be taken for a PIN.
    co_await sys::co_clear_clipboard();
    // The empty path leaves the helper in this process's folder; unlike the choosers, the PIN
    // dialog has no start folder.
    auto running = run_open(std::move(args), fs::path());
    auto ran = co_await std::move(running);
    if (!ran) co_return ran.error();
    // Reading and clearing are one step, so the PIN does not stay on the clipboard after it has
    // been fetched.
    auto text = co_await sys::co_get_and_clear_clipboard();
    if (!text) co_return text.error();
    co_return core::SecretString(std::move(*text));
}

awaitable<Result<std::optional<core::SecretString>>> launch_pin_dialog_win(Timeout timeout, std::string target,
                                                                           std::string title, std::string message) {
    log::Span span(kDialogsLogTarget, "launch_pin_dialog_win");
    ui::OpenPinDialogRequest request;
    *request.mutable_title() = string_value(std::move(title));
    *request.mutable_message() = string_value(std::move(message));
    *request.mutable_timeout() = int32_value(effective_timeout(timeout));
    // `request` stays in this frame until the await below is over, as `call_sandbox` only refers
    // to it.
    auto asking = call_sandbox(std::move(target), kPinDialog, request);
    auto pin = co_await std::move(asking);
    if (!pin) co_return pin.error();
    // The reply came but carried no PIN field: passed on as "no answer", kept apart from an error
    // and from an empty PIN.
    if (!*pin) co_return std::optional<core::SecretString>{};
    co_return std::optional<core::SecretString>(core::SecretString(std::move(**pin)));
}

// ---- message boxes -----------------------------------------------------------------------------

awaitable<Result<std::optional<bool>>> show_notification(Timeout timeout, PlatformKind os, std::string title,
                                                         std::string message, std::string environment,
                                                         std::string target) {
    // The result means different things: on Windows it is the bool the dialog replied with, or
    // empty without one; on macOS it is true as soon as the helper has run.
    log::Span span(kDialogsLogTarget, "show_notification");
    switch (os) {
        case PlatformKind::Linux:
            co_return VRKError::DialogNotImplemented;
        case PlatformKind::MacOS: {
            auto showing = launch_msg_dialog_osx(timeout, std::move(title), std::move(message),
                                                 std::move(environment),
                                                 static_cast<std::int32_t>(DialogKind::Information));
            auto shown = co_await std::move(showing);
            if (!shown) co_return shown.error();
            co_return std::optional<bool>(true);
        }
        case PlatformKind::Windows:
            break;
    }
    // The two zeros are the kind and `field_4`.
    auto answered = launch_msg_dialog_win(timeout, std::move(title), std::move(message), std::move(target), 0, 0);
    co_return co_await std::move(answered);
}

awaitable<Result<std::string>> launch_msg_dialog_osx(Timeout timeout, std::string title, std::string message,
                                                     std::string environment, std::int32_t kind) {
    // The message helper hands nothing back over the clipboard, so this launcher neither takes the
    // exchange lock nor clears any text.
    log::Span span(kDialogsLogTarget, "launch_msg_dialog_osx");
    std::vector<std::string> args{"-a",       helper_app_name(environment, "Dialog.app"),
                                  "-W",       "--args",
                                  "-title",   std::move(title),
                                  "-msg",     std::move(message),
                                  "-type",    std::string(dialog_type_text(kind)),
                                  "-timeout", std::to_string(effective_timeout(timeout))};
    auto running = run_open(std::move(args), fs::path());
    auto ran = co_await std::move(running);
    if (!ran) co_return ran.error();
    // A fixed text, not the user's reaction: it is returned whatever the helper's exit status was.
    co_return std::string("Dialog has been shown");
}

awaitable<Result<std::optional<bool>>> launch_msg_dialog_win(Timeout timeout, std::string title,
                                                             std::string message, std::string target,
                                                             std::int32_t kind, std::int32_t field_4) {
    log::Span span(kDialogsLogTarget, "launch_msg_dialog_win");
    ui::OpenDialogRequest request;
    *request.mutable_title() = string_value(std::move(title));
    *request.mutable_message() = string_value(std::move(message));
    // The kind goes out as the number itself. `field_4` comes from the caller, and both
    // `show_notification` and `test_msg_dialog` pass 0; `int_8` is the same for each message box.
    request.set_kind(kind);
    request.set_int_4(field_4);
    request.set_int_8(1);
    *request.mutable_timeout() = int32_value(effective_timeout(timeout));
    auto answered = call_sandbox(std::move(target), kMessageBox, request);
    co_return co_await std::move(answered);
}

// ---- choosers ------------------------------------------------------------------------------------

awaitable<Result<std::optional<std::string>>> show_dir_chooser(Timeout timeout,
                                                               std::optional<fs::path> initial_folder,
                                                               PlatformKind os, std::string environment,
                                                               std::string title, std::string message,
                                                               std::string target) {
    // On macOS the title and message are dropped, since the chooser helper gets only a timeout and
    // a path; on Windows the title is sent.
    log::Span span(kDialogsLogTarget, "show_dir_chooser");
    switch (os) {
        case PlatformKind::Linux:
            co_return VRKError::DialogNotImplemented;
        case PlatformKind::MacOS: {
            if (initial_folder) {
                std::error_code ec;
                (void)fs::status(*initial_folder, ec);
                // A start folder whose status can't be read, such as one that no longer exists, is
                // dropped so that `launch_chooser_osx` falls back to the home folder. Only the
                // error code counts: an existing path that is not a folder is kept. The Windows
                // path skips this check.
                if (ec) initial_folder.reset();
            }
            auto choosing = launch_dir_dialog_osx(timeout, std::move(initial_folder), std::move(environment));
            auto chosen = co_await std::move(choosing);
            if (!chosen) co_return chosen.error();
            co_return std::optional<std::string>(std::move(*chosen));
        }
        case PlatformKind::Windows:
            break;
    }
    auto chosen = launch_dir_dialog_win(timeout, std::move(initial_folder), std::move(title), std::move(message),
                                        std::move(target));
    co_return co_await std::move(chosen);
}

awaitable<Result<std::optional<std::string>>> launch_dir_dialog_win(Timeout timeout,
                                                                    std::optional<fs::path> initial_folder,
                                                                    std::string title, std::string /*message*/,
                                                                    std::string target) {
    log::Span span(kDialogsLogTarget, "launch_dir_dialog_win");
    ui::OpenDirectoryChooserRequest request;
    *request.mutable_title() = string_value(std::move(title));
    // Without a start folder the field stays unset, which differs from sending an empty path.
    if (initial_folder) *request.mutable_directory() = string_value(initial_folder->string());
    *request.mutable_timeout() = int32_value(effective_timeout(timeout));
    auto chosen = call_sandbox(std::move(target), kDirChooser, request);
    co_return co_await std::move(chosen);
}

awaitable<Result<std::optional<std::string>>> launch_file_dialog_win(Timeout timeout,
                                                                     std::optional<fs::path> initial_folder,
                                                                     std::string title, std::string /*message*/,
                                                                     std::optional<std::vector<std::string>> entries,
                                                                     std::string target) {
    log::Span span(kDialogsLogTarget, "launch_file_dialog_win");
    ui::OpenFileChooserRequest request;
    *request.mutable_title() = string_value(std::move(title));
    if (initial_folder) *request.mutable_directory() = string_value(initial_folder->string());
    // The entries keep their order and are moved out of the list. No list and an empty list make
    // the same request.
    if (entries)
        for (auto& entry : *entries) request.add_entries(std::move(entry));
    *request.mutable_timeout() = int32_value(effective_timeout(timeout));
    auto chosen = call_sandbox(std::move(target), kFileChooser, request);
    co_return co_await std::move(chosen);
}

awaitable<Result<std::string>> launch_dir_dialog_osx(Timeout timeout, std::optional<fs::path> initial_folder,
                                                     std::string environment) {
    log::Span span(kDialogsLogTarget, "launch_dir_dialog_osx");
    // Folder and file chooser share all their steps on macOS; the helper's name is the only
    // difference.
    auto chosen = launch_chooser_osx(timeout, std::move(initial_folder), std::move(environment), "DirChooser.app");
    co_return co_await std::move(chosen);
}

awaitable<Result<std::string>> launch_file_dialog_osx(Timeout timeout, std::optional<fs::path> initial_folder,
                                                      std::string environment) {
    log::Span span(kDialogsLogTarget, "launch_file_dialog_osx");
    auto chosen = launch_chooser_osx(timeout, std::move(initial_folder), std::move(environment), "FileChooser.app");
    co_return co_await std::move(chosen);
}

// ---- test routes ------------------------------------------------------------------------------------

void write_json(json::Writer& w, const MsgDialogAnswer& a) {
    // The shown text wins over the bool. A macOS answer is thus written as a JSON string, a
    // Windows answer as true or false, and an answer with neither member as null.
    if (a.shown) {
        w.value(*a.shown);
    } else if (a.answer) {
        w.value(*a.answer);
    } else {
        w.null();
    }
}

// Gives the same error on every platform and opens no dialog, so the error reply can be tried out
// anywhere.
awaitable<Result<void>> test_error_out(gen_api::Ctx&) { co_return VRKError::DialogNotImplemented; }

// Runs the full `get_pin` path for the current platform with the configured timeout. An empty
// optional, the dialog's "no answer", is handed on as an empty result and not as an error.
awaitable<Result<std::optional<std::string>>> test_pin(gen_api::Ctx& ctx) {
    auto asking = get_pin(ctx.app.platform, ctx.app.app_state->grpc_url, ctx.app.environment, "Pin",
                          "Please enter your pin:", std::nullopt);
    auto pin = co_await std::move(asking);
    if (!pin) co_return pin.error();
    if (!*pin) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::string((*pin)->view()));
}

awaitable<Result<std::optional<MsgDialogAnswer>>> test_info_dialog(gen_api::Ctx& ctx) {
    auto shown = test_msg_dialog(ctx, "Info Title", "Some important info", DialogKind::Information);
    co_return co_await std::move(shown);
}

awaitable<Result<std::optional<MsgDialogAnswer>>> test_warn_dialog(gen_api::Ctx& ctx) {
    auto shown = test_msg_dialog(ctx, "Warn Title", "Some important warning", DialogKind::Warning);
    co_return co_await std::move(shown);
}

awaitable<Result<std::optional<MsgDialogAnswer>>> test_error_dialog(gen_api::Ctx& ctx) {
    auto shown = test_msg_dialog(ctx, "Error Title", "Some important error", DialogKind::Error);
    co_return co_await std::move(shown);
}

awaitable<Result<std::optional<std::string>>> test_dir_chooser_dialog(gen_api::Ctx& ctx) {
    auto chosen = test_chooser(ctx, Chooser::Folder);
    co_return co_await std::move(chosen);
}

awaitable<Result<std::optional<std::string>>> test_file_chooser_dialog(gen_api::Ctx& ctx) {
    auto chosen = test_chooser(ctx, Chooser::File);
    co_return co_await std::move(chosen);
}

namespace {

// The paths are relative to the mount given in `api` below. The rows only bind handlers; the
// choice of platform is made inside each dialog handler on every call.
constexpr gen_api::Route kRoutes[] = {
    gen_api::route<test_error_out>("GET", "/test/error_out", "test_error_out"),
    gen_api::route<test_pin>("GET", "/test/pin", "test_pin"),
    gen_api::route<test_info_dialog>("GET", "/test/info", "test_info_dialog"),
    gen_api::route<test_warn_dialog>("GET", "/test/warn", "test_warn_dialog"),
    gen_api::route<test_error_dialog>("GET", "/test/error", "test_error_dialog"),
    gen_api::route<test_dir_chooser_dialog>("GET", "/test/dirchooser", "test_dir_chooser_dialog"),
    gen_api::route<test_file_chooser_dialog>("GET", "/test/filechooser", "test_file_chooser_dialog"),
};

}  // namespace

constexpr gen_api::Module api{"dialogs", kDialogsLogTarget, gen_api::Mount::v3, kRoutes};

}  // namespace vrk::modules::mod_dialogs::dialogs_api
