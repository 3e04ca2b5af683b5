// The reader handlers when the card-access service cannot be reached.
#include <gtest/gtest.h>

#include <memory>

#include "modules/mod_readers/readers_routes.hpp"
#include "support/run_awaitable.hpp"

namespace {

using namespace vrk::modules::mod_readers;
namespace gen_api = vrk::gen_api;

// One target is a well-formed address on which no service is expected, the other is no address at
// all; both must end in the same 503 reply instead of an exception.
TEST(ReadersHandlers, AnUnreachableServiceAnswersSandboxConnectionError) {
    for (const char* target : {"http://127.0.0.1:1", "not a uri"}) {
        SCOPED_TRACE(target);
        gen_api::AppData data;
        data.app_state = std::make_shared<const gen_api::AppState>(gen_api::AppState{target, "", "", "", false});
        vrk::http::Request request;
        request.method = "GET";
        request.target = "/v3/readers";
        auto shared = std::make_shared<const gen_api::AppData>(std::move(data));
        auto call = [&](const gen_api::Route& row) {
            return vrk::test::run_awaitable(gen_api::route_handler(kModule, row, shared)(request, {}));
        };

        const auto listed = call(kRoutes[0]);
        EXPECT_EQ(listed.status, 503u);
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // the rest of the body open.
        EXPECT_EQ(listed.body.rfind(R"({"success":false,"code":111)", 0), 0u) << listed.body;

        // The segment is handed over directly, as request.target still names the list. It goes in
        // by pointer and length, so id has to outlive the call.
        const vrk::http::PathSegment id{"id", "A"};
        const auto one = vrk::test::run_awaitable(gen_api::route_handler(kModule, kRoutes[1], shared)(request, {&id, 1}));
        EXPECT_EQ(one.status, 503u);
        EXPECT_EQ(one.body.rfind(R"({"success":false,"code":111)", 0), 0u) << one.body;
    }
}

}  // namespace
