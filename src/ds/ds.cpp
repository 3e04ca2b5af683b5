#include "ds/ds.hpp"

#include "core/log.hpp"

namespace vrk::ds {

boost::asio::awaitable<void> ping_ds_central_registry(commons::DsSettings, std::optional<std::string>) {
    log::Span span(kDsClientTarget, "ping_ds_central_registry");
    log::event(kDsClientTarget, log::Level::Warn, "DS central registry ping is not available in this build");
    co_return;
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
