// One JSON document read under the DS records' rules: UTF-8 without a
// byte-order mark, one value with only white space around it, no object that
// names a key twice (also where the record skips the member), nesting bounded.
// A failure says what and where, never repeating text of the document (a DS
// answer can carry a token).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vrk::ds {

Result<nlohmann::json, std::string> parse_strict_json(std::string_view text);

}  // namespace vrk::ds
