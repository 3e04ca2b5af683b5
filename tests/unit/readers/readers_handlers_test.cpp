// The reader handlers when the card-access service cannot be reached.
#include <gtest/gtest.h>

#include <memory>

#include "modules/mod_readers/readers_routes.hpp"
#include "support/run_awaitable.hpp"

namespace {

using namespace vrk::modules::mod_readers;
namespace gen_api = vrk::gen_api;

TEST(ReadersHandlers, AnUnreachableServiceAnswersSandboxConnectionError) {
    for (const char* target : {"http://127.0.0.1:1", "not a uri"}) {
        SCOPED_TRACE(target);
        gen_api::AppData data;
        data.app_state = std::make_shared<const gen_api::AppState>(gen_api::AppState{target, "", "", "", false});
        vrk::http::Request request;
        request.method = "GET";
        request.target = "/v3/readers";
        gen_api::Ctx ctx{request, data};

        const auto listed = vrk::test::run_awaitable(readers(ctx, gen_api::Query<ReadersQuery>{}));
        EXPECT_EQ(listed.status, 503u);
        EXPECT_EQ(listed.body.rfind(R"({"success":false,"code":111)", 0), 0u) << listed.body;

        const auto one = vrk::test::run_awaitable(reader_by_id(ctx, gen_api::Path<gen_api::ReaderByIdPath>{{"A"}}));
        EXPECT_EQ(one.status, 503u);
        EXPECT_EQ(one.body.rfind(R"({"success":false,"code":111)", 0), 0u) << one.body;
    }
}

}  // namespace
