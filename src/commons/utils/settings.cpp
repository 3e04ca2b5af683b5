/*
 * Keeps process-wide values in memory, each beside a mutex of its own. A macro generates one
 * function per setting, which returns the static object holding the value and its lock. The public
 * setters and getters go through read and write, or take the lock themselves when more than the
 * store has to happen under it. Nothing here is written to disk, so a new process begins with the
 * initial values in the macro list.
 */
#include "commons/utils/settings.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "commons/defaults/defaults.hpp"
#include "core/log.hpp"

namespace vrk::commons::utils {

namespace {

constexpr std::string_view kTarget = "vrk_api::commons::utils";

// The mutex makes this type neither copyable nor movable, so the generated functions build each
// object in place and hand out references.
template <class T>
struct Setting {
    std::mutex lock;
    T value;
};

// Each setting is a function-local static: created once, on first use.
#define VRK_SETTING(fn, type, initial)      \
    Setting<type>& fn() {                   \
        static Setting<type> s{{}, initial}; \
        return s;                           \
    }

// An initial value is evaluated at the first call of its function, even when that call comes from
// a setter: a first set_ds still runs acceptance_ds_url() and then overwrites the result. The
// language makes this creation thread-safe.
VRK_SETTING(ds_pub_key, std::string, std::string())
VRK_SETTING(dialog_timeout_i32, std::int32_t, 60)
VRK_SETTING(dialog_timeout_usize, std::uint64_t, 60)
VRK_SETTING(jwt_enabled, bool, false)
VRK_SETTING(response_checksum, bool, false)
VRK_SETTING(ds_central_reg_enabled, bool, false)
VRK_SETTING(jwt_iss, std::optional<std::string>, std::nullopt)
VRK_SETTING(agent_info, AgentInfo, AgentInfo{})
VRK_SETTING(ds_cycle, std::uint64_t, 28800)
VRK_SETTING(loaded_mods, std::set<std::string>, {})
VRK_SETTING(os_name, std::string, std::string())
VRK_SETTING(user_folder, std::filesystem::path, std::filesystem::path())
VRK_SETTING(ds_url, std::string, defaults::acceptance_ds_url())
VRK_SETTING(version, std::string, std::string())

#undef VRK_SETTING

template <class T>
T read(Setting<T>& s) {
    // The returned copy is made before the guard is destroyed, so a concurrent write cannot change
    // the value halfway through the copying.
    std::lock_guard guard(s.lock);
    return s.value;
}

// The parameter is taken by value, so copying is done before the lock is held and only a move
// happens under it.
template <class T>
void write(Setting<T>& s, T value) {
    std::lock_guard guard(s.lock);
    s.value = std::move(value);
}

void info(std::string message) { log::event(kTarget, log::Level::Info, message); }

}  // namespace

void set_ds_pub_key(std::string key) {
    log::Span span(kTarget, "set_ds_pub_key");
    write(ds_pub_key(), std::move(key));
}

std::string get_ds_pub_key() { return read(ds_pub_key()); }

void set_dialog_timeout(std::int32_t timeout_i32, std::uint64_t timeout_usize) {
    log::Span span(kTarget, "set_dialog_timeout");
    auto& narrow = dialog_timeout_i32();
    auto& wide = dialog_timeout_usize();
    // Both locks are held together so that the pair is stored as one step. Other code that needs
    // both must take them in this order, or two threads could block each other.
    std::lock_guard first(narrow.lock);
    std::lock_guard second(wide.lock);
    narrow.value = timeout_i32;
    wide.value = timeout_usize;
    info("dialog timeout set: i32-" + std::to_string(narrow.value) + " and usize-" + std::to_string(wide.value));
}

std::int32_t get_dialog_timeout_i32() {
    log::Span span(kTarget, "get_dialog_timeout_i32");
    return read(dialog_timeout_i32());
}

std::uint64_t get_dialog_timeout_usize() {
    log::Span span(kTarget, "get_dialog_timeout_usize");
    return read(dialog_timeout_usize());
}

void set_jwt_enabled(bool enabled) {
    log::Span span(kTarget, "set_jwt_enabled");
    auto& s = jwt_enabled();
    std::lock_guard guard(s.lock);
    s.value = enabled;
    // Logged with the lock still held, so the message belongs to the value just stored. The mutex
    // is not recursive: code reached from here must not read this setting.
    info(std::string("JWT enabled:") + (enabled ? "true" : "false"));
}

bool get_jwt_enabled() {
    log::Span span(kTarget, "get_jwt_enabled");
    return read(jwt_enabled());
}

void set_response_checksum(bool enabled) {
    log::Span span(kTarget, "set_response_checksum");
    write(response_checksum(), enabled);
}

bool get_response_checksum() {
    log::Span span(kTarget, "get_response_checksum");
    return read(response_checksum());
}

void set_ds_central_reg_enabled(bool enabled) {
    log::Span span(kTarget, "set_ds_central_reg_enabled");
    write(ds_central_reg_enabled(), enabled);
}

bool get_ds_central_reg_enabled() {
    log::Span span(kTarget, "get_ds_central_reg_enabled");
    return read(ds_central_reg_enabled());
}

// An absent issuer is stored like any other value, so passing nullopt clears an earlier one.
void set_jwt_iss(std::optional<std::string> issuer) {
    log::Span span(kTarget, "set_jwt_iss");
    write(jwt_iss(), std::move(issuer));
}

// The record is replaced whole under one lock, so a reader gets all its fields from the same call.
// Changing one field by a get followed by a set can lose an update made in between.
void set_agent_info(AgentInfo value) {
    log::Span span(kTarget, "set_agent_info");
    write(agent_info(), std::move(value));
}

AgentInfo get_agent_info() {
    log::Span span(kTarget, "get_agent_info");
    return read(agent_info());
}

void set_ds_cycle_u64(std::uint64_t seconds) {
    log::Span span(kTarget, "set_ds_cycle_u64", log::Level::Info, {{"seconds", std::to_string(seconds)}});
    auto& s = ds_cycle();
    std::lock_guard guard(s.lock);
    s.value = seconds;
    log::event(kTarget, log::Level::Debug,
               "DS cycle set[mutex]: " + std::to_string(s.value) + " seconds, input: " + std::to_string(seconds));
}

// Answers 28800 seconds, which is eight hours, until set_ds_cycle_u64 stores another value.
std::uint64_t get_ds_cycle_u64() {
    log::Span span(kTarget, "get_ds_cycle_u64");
    return read(ds_cycle());
}

void append_to_loaded_mods(std::string name) {
    log::Span span(kTarget, "append_to_loaded_mods");
    auto& s = loaded_mods();
    std::lock_guard guard(s.lock);
    // The container is a set, so a name added twice is kept once.
    s.value.insert(std::move(name));
}

std::string get_grpc_url() {
    log::Span span(kTarget, "get_grpc_url");
    return "localhost:56000";
}

void set_os(std::string value) {
    // The span's field is built before the value is moved into the setting; after the move the
    // message has to read s.value, since the parameter's content is then unspecified.
    log::Span span(kTarget, "set_os", log::Level::Info, {{"value", log::quoted(value)}});
    auto& s = os_name();
    std::lock_guard guard(s.lock);
    s.value = std::move(value);
    info("Operating system:" + log::quoted(s.value));
}

void set_user_folder(std::filesystem::path path) {
    log::Span span(kTarget, "set_user_folder");
    auto& s = user_folder();
    std::lock_guard guard(s.lock);
    s.value = std::move(path);
    info("User Folder:" + log::quoted(s.value.string()));
}

// The path is empty until set_user_folder has run.
std::filesystem::path get_user_folder() {
    log::Span span(kTarget, "get_user_folder");
    return read(user_folder());
}

void set_ds(std::string value) {
    log::Span span(kTarget, "set_ds", log::Level::Info, {{"value", log::quoted(value)}});
    auto& s = ds_url();
    std::lock_guard guard(s.lock);
    s.value = std::move(value);
    info("DS url SET");
}

std::string get_ds() {
    log::Span span(kTarget, "get_ds");
    return read(ds_url());
}

void set_version(std::string value) {
    log::Span span(kTarget, "set_version", log::Level::Info, {{"value", log::quoted(value)}});
    auto& s = version();
    std::lock_guard guard(s.lock);
    s.value = std::move(value);
    info("version:" + log::quoted(s.value));
}

}  // namespace vrk::commons::utils
