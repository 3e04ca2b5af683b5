/*
 * Supplies the deployment settings, each worked out on its first call and then held in a
 * function-local static until the process ends. Text settings take the result of from_env as it
 * is; numeric ones parse it digit by digit and keep the default on malformed or out-of-range text,
 * without reporting it. C++ runs such an initialiser once even when threads race, so the accessors
 * need no lock.
 */
#include "commons/defaults/defaults.hpp"

#include <cstdlib>

namespace vrk::defaults {

namespace {

std::string from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable set to nothing counts as unset, so an override cannot blank a setting. The text
    // is copied because a later change to the environment may invalidate the pointer from getenv.
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

}  // namespace

const std::string& acceptance_ds_url() {
    static const std::string value = from_env("VRK_DS_ACC_URL", "https://ds-acc.vrk.local/api");
    return value;
}

const std::string& client_marker() {
    static const std::string value = from_env("VRK_CLIENT_MARKER", "vrk-web-client");
    return value;
}

const std::string& operator_ds_host() {
    static const std::string value = from_env("VRK_DS_HOST", "ds.vrk.local");
    return value;
}

const std::string& operator_dns_name() {
    static const std::string value = from_env("VRK_DNS", "api.vrk.local");
    return value;
}

const std::string& packaged_ds_api_key() {
    static const std::string value = from_env("VRK_DS_API_KEY", "6f1d2c3e-8a4b-4c5d-9e6f-7a8b9c0d1e2f");
    return value;
}

const std::string& diagnostic_dns_servers() {
    static const std::string value =
        from_env("VRK_DIAG_DNS", "8.8.8.8:53,8.8.4.4:53,[2001:4860:4860::8888]:53,[2001:4860:4860::8844]:53");
    return value;
}

std::uint32_t ds_timeout_seconds() {
    static const std::uint32_t value = [] {
        constexpr std::uint32_t kDefault = 30;
        const std::string text = from_env("VRK_DS_TIMEOUT", "");
        // Six digits give at most 999999, so the sum below cannot overflow. Length counts leading
        // zeros: "000045" gives 45, "0000045" gives 30.
        if (text.empty() || text.size() > 6) return kDefault;
        std::uint32_t seconds = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return kDefault;
            seconds = seconds * 10 + static_cast<std::uint32_t>(c - '0');
        }
        return seconds == 0 ? kDefault : seconds;
    }();
    return value;
}

std::uint32_t pkcs11_idle_milliseconds() {
    static const std::uint32_t value = [] {
        constexpr std::uint32_t kDefault = 5000;
        const std::string text = from_env("VRK_PKCS11_IDLE_MS", "");
        if (text.empty() || text.size() > 8) return kDefault;
        std::uint32_t milliseconds = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return kDefault;
            milliseconds = milliseconds * 10 + static_cast<std::uint32_t>(c - '0');
        }
        // The cap is 24 hours: "86400000" is kept, while "90000000" passes the length test but
        // gives 5000.
        return milliseconds == 0 || milliseconds > 86400000 ? kDefault : milliseconds;
    }();
    return value;
}

namespace {

// A whole number from 0 to `most` in the environment variable `name`, else `fallback`.
std::uint32_t count_from_env(const char* name, std::uint32_t fallback, std::uint32_t most) {
    const std::string text = from_env(name, "");
    // Nine digits stay below 2^32; a tenth could wrap, turning "4294967297" into 1 and slipping
    // past the check against `most`.
    if (text.empty() || text.size() > 9) return fallback;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Zero is a valid answer here, unlike in the two parsers above. With a limit of 10000, "10001"
    // gives the fallback, not 10000.
    return value > most ? fallback : value;
}

}  // namespace

std::uint32_t registry_guests_per_address() {
    static const std::uint32_t value = count_from_env("VRK_REG_GUESTS_PER_ADDRESS", 32, 10000);
    return value;
}

std::uint32_t registry_guests() {
    static const std::uint32_t value = count_from_env("VRK_REG_GUESTS", 256, 10000);
    return value;
}

const std::string& registry_token() {
    static const std::string value = from_env("VRK_REG_TOKEN", "vrkagent");
    return value;
}

}  // namespace vrk::defaults
