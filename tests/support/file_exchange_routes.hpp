// What the file-exchange tests send to vrk-api: the origin they allow, the
// routes' prefix, the answer a refused path gets, and the options that allow
// that origin and send requests from it.
#pragma once

#include <string>

#include "core/base64.hpp"
#include "support/api_with_simulator.hpp"

namespace vrk::test::filex {

inline const std::string kOrigin = "https://a.example";
inline const std::string kF = "/v3/modules/fileexchange/apps/file/";
inline const std::string kInvalidInput = R"({"success":false,"code":106997,"description":"Invalid Input"})";

// A vrk-api that allows kOrigin.
inline ApiOptions options_for_origin() { return {.args = {"--cors", base64::encode(kOrigin)}}; }

// A request from kOrigin.
inline RequestOptions from_origin() { return {.headers = {{"Origin", kOrigin}}}; }

}  // namespace vrk::test::filex
