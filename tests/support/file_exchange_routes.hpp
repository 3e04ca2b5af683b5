// What the file-exchange tests send to vrk-api: the origin they allow, the
// routes' prefix, the answer a refused path gets, the options that allow
// that origin and send requests from it, and the checks of refused requests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// The text parts of a download form, in order.
using Form = std::vector<std::pair<std::string, std::string>>;

// A download from kOrigin: the form's texts, then one file part "a.txt"
// holding `content`.
inline HttpAnswer download(ApiInstance& api, const Form& texts, const std::string& content = "planted") {
    std::string body;
    for (const auto& [name, value] : texts)
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n" + content +
            "\r\n--XyZ--\r\n";
    return api.request("POST", kF + "download", body,
                       {.headers = {{"Origin", kOrigin}, {"Content-Type", "multipart/form-data; boundary=XyZ"}}});
}

// A request a test expects refused.
struct Refused {
    std::string route;
    nlohmann::json body;  // without its entity ("e")
};

// Each, sent for entity "e" from kOrigin, answers 400 106997 "Invalid Input".
inline void expect_refused(ApiInstance& api, const std::vector<Refused>& cases) {
    for (const auto& c : cases) {
        nlohmann::json body = c.body;
        body["entity"] = "e";
        SCOPED_TRACE(c.route + " " + body.dump());
        const auto answer = api.post(kF + c.route, body, from_origin());
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, kInvalidInput);
    }
}

// Each download form answers 400 106997 "Invalid Input".
inline void expect_refused_downloads(ApiInstance& api, const std::vector<Form>& forms) {
    for (const auto& form : forms) {
        std::string shown;
        for (const auto& [name, value] : form) shown += name + "=" + value + " ";
        SCOPED_TRACE("download " + shown);
        const auto answer = download(api, form);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, kInvalidInput);
    }
}

}  // namespace vrk::test::filex
