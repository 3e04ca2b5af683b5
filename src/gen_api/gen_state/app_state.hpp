// The two application objects that start-up builds once and every worker's
// handlers share: the fixed values (`AppState`) and the few values handlers
// change at run time (`SharedAppState`: the PKCS#11 library path overrides and
// the cached bulk PIN). Start-up creates one of each and hands out the
// reference-counted handles below; nothing here is ever written to disk.
//
// Lock order: the bulk-PIN lock, then at most the path locks, never the
// reverse; the path locks always in the order macOS, Windows, Linux.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/secret.hpp"
#include "gen_api/gen_state/platform.hpp"

namespace vrk::gen_api {

// Fixed after construction; read without locking.
struct AppState {
    const std::string grpc_url;          // "http://" + card-access address + ":" + port
    const std::string reg_url;           // "https://" (or "http://") + registry address + ":" + port
    const std::string sandbox_bin_name;  // executable name of the card-access service
    const std::string reg_bin_name;      // executable name of the registry
    const bool insecure;                 // page secrets arrive as plain text
};

// The three PKCS#11 library path overrides; absent means "use the module's
// default path".
struct Pkcs11PathOverrides {
    std::optional<std::filesystem::path> pkcs11_path_macos;
    std::optional<std::filesystem::path> pkcs11_path_win;
    std::optional<std::filesystem::path> pkcs11_path_linux;

    bool operator==(const Pkcs11PathOverrides&) const = default;
};

// The cached bulk PIN and whether a card checked it: a bank card that signs
// without seeing the PIN keeps one no card checked.
struct CachedPin {
    core::SecretString pin;
    bool checked_by_card = true;
};

// Holds the bulk-PIN lock. Through it the holder reads, replaces or clears the
// cached PIN for its whole card operation; destroying it (or unlock()) lets
// the next operation in. A replaced or cleared PIN is wiped from memory.
// Must not outlive the SharedAppState it came from. Using the PIN accessors
// after unlock() throws std::logic_error.
class BulkPinGuard {
public:
    BulkPinGuard(BulkPinGuard&&) noexcept = default;
    BulkPinGuard& operator=(BulkPinGuard&&) noexcept = default;
    BulkPinGuard(const BulkPinGuard&) = delete;
    BulkPinGuard& operator=(const BulkPinGuard&) = delete;

    // The cached PIN, absent when none is stored.
    const core::SecretString* pin() const;
    bool has_pin() const { return pin() != nullptr; }
    // Whether a card checked the cached PIN (false when none is stored).
    bool pin_checked_by_card() const;

    void replace(core::SecretString pin, bool checked_by_card = true);
    void clear();

    bool owns_lock() const noexcept { return guard_.owns_lock(); }
    void unlock() noexcept { guard_.unlock(); }

private:
    friend class SharedAppState;
    BulkPinGuard(core::AsyncMutex::Guard guard, std::optional<CachedPin>& slot) noexcept
        : guard_(std::move(guard)), slot_(&slot) {}

    std::optional<CachedPin>& slot() const;

    core::AsyncMutex::Guard guard_;
    std::optional<CachedPin>* slot_;
};

class SharedAppState {
public:
    SharedAppState() = default;
    SharedAppState(const SharedAppState&) = delete;
    SharedAppState& operator=(const SharedAppState&) = delete;

    // The override for one operating system (pick the kind with get_os).
    std::optional<std::filesystem::path> pkcs11_path(PlatformKind kind) const;
    // All three, copied under their locks.
    Pkcs11PathOverrides pkcs11_paths() const;
    // Replaces all three (absent clears a slot); answers the values now stored.
    Pkcs11PathOverrides replace_pkcs11_paths(Pkcs11PathOverrides paths);
    void clear_pkcs11_paths();

    // Waits for the bulk-PIN lock without blocking the worker; operations that
    // may use the bulk PIN hold it across their whole card operation.
    boost::asio::awaitable<BulkPinGuard> lock_bulk_pin();
    // Waits for the lock, wipes the cached PIN (if any) and releases.
    boost::asio::awaitable<void> clear_bulk_pin();

private:
    mutable std::mutex macos_mutex_;
    std::optional<std::filesystem::path> pkcs11_path_macos_;
    mutable std::mutex win_mutex_;
    std::optional<std::filesystem::path> pkcs11_path_win_;
    mutable std::mutex linux_mutex_;
    std::optional<std::filesystem::path> pkcs11_path_linux_;

    core::AsyncMutex bulk_pin_mutex_;
    std::optional<CachedPin> bulk_pin_;  // guarded by bulk_pin_mutex_
};

using AppStateHandle = std::shared_ptr<const AppState>;
using SharedAppStateHandle = std::shared_ptr<SharedAppState>;

}  // namespace vrk::gen_api
