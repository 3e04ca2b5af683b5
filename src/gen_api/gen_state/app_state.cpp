/*
 * Guards the values that handlers change at run time with two kinds of lock. The PKCS#11 path
 * overrides sit behind one mutex per operating system, held just long enough to copy or change
 * them. The cached bulk PIN is reached through a BulkPinGuard, obtained by awaiting
 * lock_bulk_pin(); its PIN accessors go through slot(), which throws once the lock is gone.
 */
#include "gen_api/gen_state/app_state.hpp"

#include <stdexcept>
#include <utility>

namespace vrk::gen_api {

namespace fs = std::filesystem;

std::optional<CachedPin>& BulkPinGuard::slot() const {
    if (!guard_.owns_lock()) throw std::logic_error("bulk PIN used without holding its lock");
    return *slot_;
}

// The pointer looks into the shared slot, not at a copy, so it must not be used after clear() or
// once the lock is released.
const core::SecretString* BulkPinGuard::pin() const { return slot() ? &slot()->pin : nullptr; }

bool BulkPinGuard::pin_checked_by_card() const { return slot() && slot()->checked_by_card; }

void BulkPinGuard::replace(core::SecretString pin, bool checked_by_card) {
    // Move-assigning over a stored PIN wipes the old buffer.
    slot() = CachedPin{std::move(pin), checked_by_card};
}

void BulkPinGuard::clear() { slot().reset(); }

std::optional<fs::path> SharedAppState::pkcs11_path(PlatformKind kind) const {
    switch (kind) {
    case PlatformKind::MacOS: {
        std::lock_guard lock(macos_mutex_);
        return pkcs11_path_macos_;
    }
    case PlatformKind::Windows: {
        std::lock_guard lock(win_mutex_);
        return pkcs11_path_win_;
    }
    case PlatformKind::Linux: {
        std::lock_guard lock(linux_mutex_);
        return pkcs11_path_linux_;
    }
    }
    return std::nullopt;
}

Pkcs11PathOverrides SharedAppState::pkcs11_paths() const {
    // The same order wherever all three are taken keeps two such calls from deadlocking; holding
    // them together prevents a half-replaced set from being read.
    std::scoped_lock macos(macos_mutex_);
    std::scoped_lock win(win_mutex_);
    std::scoped_lock linux_lock(linux_mutex_);
    return {pkcs11_path_macos_, pkcs11_path_win_, pkcs11_path_linux_};
}

Pkcs11PathOverrides SharedAppState::replace_pkcs11_paths(Pkcs11PathOverrides paths) {
    std::scoped_lock macos(macos_mutex_);
    std::scoped_lock win(win_mutex_);
    std::scoped_lock linux_lock(linux_mutex_);
    pkcs11_path_macos_ = std::move(paths.pkcs11_path_macos);
    pkcs11_path_win_ = std::move(paths.pkcs11_path_win);
    pkcs11_path_linux_ = std::move(paths.pkcs11_path_linux);
    // Copied before the locks are released, so the answer is what this call stored even if another
    // replacement is waiting.
    return {pkcs11_path_macos_, pkcs11_path_win_, pkcs11_path_linux_};
}

void SharedAppState::clear_pkcs11_paths() {
    std::scoped_lock macos(macos_mutex_);
    std::scoped_lock win(win_mutex_);
    std::scoped_lock linux_lock(linux_mutex_);
    pkcs11_path_macos_.reset();
    pkcs11_path_win_.reset();
    pkcs11_path_linux_.reset();
}

boost::asio::awaitable<BulkPinGuard> SharedAppState::lock_bulk_pin() {
    auto guard = co_await bulk_pin_mutex_.lock();
    // The lock moves into the returned guard and so outlasts this coroutine.
    co_return BulkPinGuard(std::move(guard), bulk_pin_);
}

boost::asio::awaitable<void> SharedAppState::clear_bulk_pin() {
    auto guard = co_await lock_bulk_pin();
    guard.clear();
}

}  // namespace vrk::gen_api
