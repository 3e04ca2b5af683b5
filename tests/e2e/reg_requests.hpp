// What the tests of vrk-reg as a program share: requests to its "/v3" scope
// as root or as another account, that account, text sealed for the device
// key, and the lines of a log.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace vrk::test::reg {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The account the tests run clients of another account as.
constexpr uid_t kNobody = 65534;
// What the registry answers a request of another account where only its own may ask.
inline const std::string kOtherAccountRefusal = "Requests from another account of this machine are not allowed";

// The client marker vrk-reg expects: VRK_CLIENT_MARKER, else "vrk-web-client".
inline std::string marker() {
    const char* value = std::getenv("VRK_CLIENT_MARKER");
    return value != nullptr ? value : "vrk-web-client";
}

// The user name of `uid`; empty when the user database has none.
inline std::string login_of(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "";
}

// The lines of `text` that hold `needle`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) lines.push_back(line);
    return lines;
}

// A request to the "/v3" scope of the registry at `base`: `headers`, then the
// client marker and, with a body, its JSON type; sent by root, or by a child
// process of `uid`.
inline HttpAnswer v3_request(const std::string& base, const std::string& method, const std::string& path,
                             const std::string& body = {}, Headers headers = {},
                             std::optional<uid_t> uid = std::nullopt) {
    headers.emplace_back("X-CSRF-Token", marker());
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return uid ? http_request_as(*uid, method, base + path, headers, body, !body.empty())
               : http_request(method, base + path, headers, body, !body.empty());
}

// The JSON body of `answer`, which must be `status`: another status, or a body
// that is no JSON, ends the test with the status, the body and `log` (the
// serving program's output), never with a bare parse error.
inline nlohmann::json answered_json(const HttpAnswer& answer, const std::string& log = {}, long status = 200) {
    if (answer.status == status) {
        nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
        if (!body.is_discarded()) return body;
    }
    throw std::runtime_error("answered " + std::to_string(answer.status) + " (expected " + std::to_string(status) +
                             ") with the body '" + answer.body + "'" + (log.empty() ? "" : "; the log:\n" + log));
}

// `plain` encrypted for the device key of the registry's folder `folder`
// (with openssl, through files there), in base64.
inline std::string encrypt_for_device(const std::filesystem::path& folder, const std::string& plain) {
    write_text(folder / "plain.txt", plain);
    const std::string command = "openssl pkeyutl -encrypt -pubin -keyform DER -inkey '" +
                                (folder / "device_der.pub").string() + "' -in '" + (folder / "plain.txt").string() +
                                "' -out '" + (folder / "cipher.bin").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return base64::encode(read_text(folder / "cipher.bin"));
}

// The "Authorization" header of the registry's ping token.
inline std::pair<std::string, std::string> bearer(const std::string& token) {
    return {"Authorization", "Bearer " + token};
}

}  // namespace vrk::test::reg
