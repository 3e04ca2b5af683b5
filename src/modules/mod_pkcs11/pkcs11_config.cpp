/*
 * Route handlers that read, replace and clear the library-path overrides held in the shared
 * application state, plus a stub route that only refuses. A change goes to the shared state first
 * and the kept libraries are released afterwards, so a library initialised for an earlier path
 * does not linger for its idle time. Replies are built from path values that the shared state
 * returned.
 */
#include "modules/mod_pkcs11/pkcs11_config.hpp"

#include "commons/module_names.hpp"
#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "reader/library_file_check.hpp"

namespace vrk::modules::mod_pkcs11 {

namespace {

std::optional<std::string> text_of(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return path->string();
}

// An empty string gives an engaged optional holding an empty path, which is different from
// nullopt, the value for no override.
std::optional<std::filesystem::path> path_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

std::string debug_member(const std::optional<std::string>& value) {
    return value ? "Some(" + log::quoted(core::logged_page_text(*value)) + ")" : std::string("None");
}

}  // namespace

PKCS11ConfigResponse to_pkcs11_config_response(const gen_api::Pkcs11PathOverrides& paths) {
    log::Span span(kPkcs11Target, "to_pkcs11_config_response");
    return {text_of(paths.pkcs11_path_macos), text_of(paths.pkcs11_path_win), text_of(paths.pkcs11_path_linux)};
}

// All three paths are checked before anything is stored, so one path with a control character
// rejects the whole body and leaves the earlier overrides in place.
boost::asio::awaitable<Result<PKCS11ConfigResponse>> set_pkcs11_config(gen_api::Ctx& ctx,
                                                                       gen_api::Json<PKCS11ConfigRequest> body) {
    const auto& request = body.value;
    log::event(kPkcs11Target, log::Level::Info, "Override PKCS11 Config");
    if (log::enabled(kPkcs11Target, log::Level::Debug))
        log::event(kPkcs11Target, log::Level::Debug,
                   "Setting PKCS11 config: PKCS11ConfigRequest { macos: " + debug_member(request.macos) +
                       ", win: " + debug_member(request.win) + ", linux: " + debug_member(request.linux_path) + " }");
    // A path the file system would read otherwise than it is shown is never stored.
    for (const auto* path : {&request.macos, &request.win, &request.linux_path})
        if (*path && reader_lib::has_control_character(**path)) co_return VRKError::InvalidInput;
    auto& shared = *ctx.app.shared;
    // Without this early return, a body with no paths would go on to the replacement below and
    // clear all three overrides.
    if (!request.macos && !request.win && !request.linux_path) co_return to_pkcs11_config_response(shared.pkcs11_paths());
    const auto before = shared.pkcs11_paths();
    // The three paths are replaced as a set, not merged: if only macos is stored and the body
    // gives only linux, macos ends up without an override. Sending the paths already stored leaves
    // stored equal to before, and the libraries stay initialised.
    auto stored = shared.replace_pkcs11_paths(
        {path_of(request.macos), path_of(request.win), path_of(request.linux_path)});
    // The libraries kept initialised for the old paths are finalised.
    if (stored != before) release_idle_pkcs11();
    co_return to_pkcs11_config_response(stored);
}

// Releases the libraries even when no override was stored, unlike set_pkcs11_config, which
// compares first.
boost::asio::awaitable<Result<bool>> reset_pkcs11_config(gen_api::Ctx& ctx) {
    log::event(kPkcs11Target, log::Level::Info, "Reset PKCS11 Config");
    ctx.app.shared->clear_pkcs11_paths();
    release_idle_pkcs11();
    co_return true;
}

boost::asio::awaitable<Result<PKCS11ConfigResponse>> get_pkcs11_config(gen_api::Ctx& ctx) {
    log::event(kPkcs11Target, log::Level::Debug, "Get PKCS11 Config");
    co_return to_pkcs11_config_response(ctx.app.shared->pkcs11_paths());
}

boost::asio::awaitable<Result<void>> get_system_info(gen_api::Ctx&) {
    log::event(kYubikeyTarget, log::Level::Info, "Yubikey get_system_info unsupported");
    co_return VRKError::NotSupported;
}

namespace {

constexpr gen_api::Route kConfigRoutes[] = {
    gen_api::route<set_pkcs11_config>("POST", "/modules/pkcs11/apps/token/config", "set_pkcs11_config"),
    gen_api::route<reset_pkcs11_config>("PATCH", "/modules/pkcs11/apps/token/config/reset", "reset_pkcs11_config"),
    gen_api::route<get_pkcs11_config>("GET", "/modules/pkcs11/apps/token/config", "get_pkcs11_config"),
};

}  // namespace

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// constexpr variable would otherwise be local to this source file.
constexpr gen_api::Module kModule{"pkcs11", kPkcs11Target, gen_api::Mount::v3, kConfigRoutes};

namespace {

constexpr gen_api::Route kYubikeyRoutes[] = {
    gen_api::route<get_system_info>("GET", "/modules/wacom-stu/system-info", "get_system_info"),
};

}  // namespace

constexpr gen_api::Module kYubikeyModule{commons::module_names::kYubikey, kYubikeyTarget, gen_api::Mount::v3, kYubikeyRoutes};

}  // namespace vrk::modules::mod_pkcs11
