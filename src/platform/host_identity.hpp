// Who and where we run: the account name of the process's user and the
// machine's stable identifier (on Windows the "MachineGuid" value of
// HKLM\SOFTWARE\Microsoft\Cryptography; on Linux /etc/machine-id).
#pragma once

#include <optional>
#include <string>

namespace vrk::platform {

// Absent when it cannot be read.
std::optional<std::string> current_user_name();

// The raw value, untrimmed; absent when it cannot be read.
std::optional<std::string> machine_guid();

// Tests replace the two readers with fixed answers; returns the previous ones.
struct HostIdentityReaders {
    std::optional<std::string> (*user_name)();
    std::optional<std::string> (*machine_guid)();
};
HostIdentityReaders set_host_identity_readers(HostIdentityReaders readers);

}  // namespace vrk::platform
