// Small host services shared by several parts of vrk-api: the files the
// registry needs in the user folder, file digests, the agent name and the
// module list of the information routes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "sys/sys_error.hpp"

namespace vrk::sys {

// The product version the agent name carries.
inline constexpr std::string_view kAgentVersion = "3.7.9";

// The eight files prepare_registry_cert puts into the user folder.
struct RegistryCertFiles {
    std::string tls_key = "vrk.pem";
    std::string tls_cert = "vrk.cer";
    std::string device_priv = "device.priv";
    std::string device_pub = "device.pub";
    std::string device_der_priv = "device_der.priv";
    std::string device_der_pub = "device_der.pub";
    std::string ds_pub = "vrkds.pub";
    std::string device_x509 = "device_x509_der.pub";
};

// Copies the files the registry needs from the current folder into
// `user_folder` where they are missing, in this order: the TLS pair, the PEM
// device key pair, the DER device key pair (for each pair: when either member
// is missing both are copied, the first-named first, replacing the one that
// was there), the DS public key and the device X.509 file (each when missing).
// A copy is written whole under a temporary name and renamed into place,
// readable by the owner only (0600); a file copied onto itself (the user
// folder is the current folder) is left as it is. Run once, at start-up, while
// nothing else uses these files.
// A failed copy of the DS public key is ignored (it stays missing); any other
// failed copy, or a current folder that cannot be read, is answered as the
// error (start-up ends on it). The context names the file, never its content.
Result<void, SysError> prepare_registry_cert(const std::filesystem::path& user_folder,
                                      const RegistryCertFiles& files = {});

// The SHA-256 digest of a file's content as 64 lower-case hex digits.
// FileNotFoundException when the file cannot be opened, EncryptionError when
// reading it or hashing fails. Blocks while it reads the file.
Result<std::string> calc_file_digest(std::filesystem::path path);

// "vrk-api/3.7.9 (<device identifier>)": the User-Agent of our requests to the
// registry and the Distribution Service.
std::string get_agent_name();

}  // namespace vrk::sys
