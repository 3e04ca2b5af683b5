#include "ds/ds.hpp"

#include "core/log.hpp"
#include "ds/ds_client.hpp"

namespace vrk::ds {

boost::asio::awaitable<void> ping_ds_central_registry(commons::DsSettings settings,
                                                      std::optional<std::string> agent_token) {
    log::Span span(kDsClientTarget, "ping_ds_central_registry");
    // Best effort: the transport logs its own outcome; nothing reaches the caller.
    const std::unique_ptr<DsClient> client = resolve_client(settings);
    auto pinging = client->ds_reg_ping(settings, std::move(agent_token));
    const DsResult<void> outcome = co_await std::move(pinging);
    static_cast<void>(outcome);
}

boost::asio::awaitable<void> push_logs(commons::DsSettings) {
    log::Span span(kDsClientTarget, "push_logs");
    log::event(kDsClientTarget, log::Level::Warn, "Log push to the Distribution Server is not available in this build");
    co_return;
}

boost::asio::awaitable<Result<gen_api::Raw>> get_alive(gen_api::Ctx&) {
    http::Response response;
    response.headers.set("content-type", "application/json");
    response.body = R"({"success":false})";
    co_return gen_api::Raw{std::move(response)};
}

namespace {
constexpr gen_api::Route kRoutes[] = {
    gen_api::route<get_alive>("GET", "/alive/ds", "get_alive"),
};
}  // namespace

const gen_api::Module kModule{"", kDsTarget, gen_api::Mount::root, kRoutes};

}  // namespace vrk::ds
