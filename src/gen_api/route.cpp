#include "gen_api/route.hpp"

#include "core/ascii.hpp"

#include "commons/exceptions/vrk_error.hpp"
#include "core/log.hpp"

namespace vrk::gen_api {

namespace {

constexpr std::string_view kTarget = "vrk_api::api::app";

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
    const auto essence = trim_ows(content_type.substr(0, content_type.find(';')));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    const auto type = essence.substr(0, slash);
    const auto subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    return ascii::iequals(subtype, "json") || ascii::iends_with(subtype, "+json");
}

std::optional<std::string> json_body_precheck(const http::Request& request, const JsonConfig& config) {
    const auto type = request.headers.first("content-type");
    if (!type) return std::string("Content type error");
    if (!is_json_content_type(*type)) return std::string("Content type error");
    if (request.body_too_large || request.body.size() > config.limit) {
        return "JSON payload is larger than allowed (limit: " + std::to_string(config.limit) + " bytes)";
    }
    return std::nullopt;
}

void detail::log_extractor_failure(std::string_view kind, const http::Request& request) {
    log::event("http::extract", log::Level::Debug,
               "Failed during " + std::string(kind) +
                   " extractor deserialization. Request path: " + log::quoted(request.path()));
}

http::Response json_error_handler(std::string_view why) {
    log::event(kTarget, log::Level::Debug, "JSON error: " + std::string(why));
    return error_response(VRKError::JsonError);
}

}  // namespace vrk::gen_api
