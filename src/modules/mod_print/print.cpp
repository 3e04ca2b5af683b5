/*
 * Serves printing over two HTTP routes by turning each request into one gRPC call and the reply
 * into a small JSON record. The handlers at the end take the service address from the shared
 * application state and pass it to the call wrappers, which run the call descriptors with the
 * converters defined first. A print request is checked before a connection is attempted, and an
 * error from a check or call goes back to the route unchanged.
 */
#include "modules/mod_print/print.hpp"

#include <functional>
#include <utility>

#include <google/protobuf/empty.pb.h>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/mod_grpc/methods/rawprint.hpp"

namespace vrk::modules::mod_print {

using methods = mod_grpc::methods::rawprint::G_RawPrint_Service;

Result<void> check_print_request(const PrintRequest& request) {
    if (request.name.empty() || request.job.empty() || request.data.empty()) return VRKError::InvalidInput;
    if (!base64::decode(request.data)) return VRKError::InvalidInput;
    return {};
}

::rawprint::GPrintRequest to_print_request(const PrintRequest& request) {
    ::rawprint::GPrintRequest message;
    message.mutable_name()->set_value(request.name);
    message.mutable_job()->set_value(request.job);
    message.mutable_data()->set_value(request.data);
    return message;
}

std::vector<std::string> to_printer_names(const ::rawprint::GoList& reply) {
    std::vector<std::string> names;
    // The generated size is a signed int, hence the cast to the vector's unsigned size.
    names.reserve(static_cast<std::size_t>(reply.data_size()));
    for (const auto& name : reply.data()) names.push_back(name.value());
    return names;
}

Result<bool> to_print_result(const ::rawprint::GoPrint& reply) {
    // Presence is tested first because protobuf reads an absent wrapper as its default, so a reply
    // without a result would otherwise pass for false, a failed job.
    if (!reply.has_data()) return VRKError::SandboxConnectionError;
    return reply.data().value();
}

namespace {

// The two calls; the replies' GoError is never read.
constexpr frames::CardRead kListPrinters{kPrintLogTarget, "g_list_printers", methods::list, frames::empty_request,
                                         &to_printer_names};
constexpr frames::CardRead kPrint{kPrintLogTarget, "g_print", methods::print, &to_print_request, &to_print_result};

}  // namespace

boost::asio::awaitable<Result<std::vector<std::string>>> g_list_printers(std::string url) {
    auto listing = frames::service_call<kListPrinters>(std::move(url));
    co_return co_await std::move(listing);
}

// The request is taken by reference and handed on by reference, so the caller must keep it alive
// until the awaited call ends. post_print does so by holding the body in its own coroutine frame.
boost::asio::awaitable<Result<bool>> g_print(std::string url, const PrintRequest& request) {
    auto printing = frames::service_call<kPrint>(std::move(url), std::cref(request));
    co_return co_await std::move(printing);
}

boost::asio::awaitable<Result<PrintResponse>> post_print(gen_api::Ctx& ctx, gen_api::Json<PrintRequest> body) {
    if (Result<void> checked = check_print_request(body.value); !checked) co_return checked.error();
    auto printing = g_print(ctx.app.app_state->grpc_url, body.value);
    Result<bool> printed = co_await std::move(printing);
    if (!printed) co_return printed.error();
    // A job the service turned down is still a normal answer here: printed holds false, and only a
    // call without a result takes the error path above.
    co_return PrintResponse{*printed};
}

boost::asio::awaitable<Result<PrinterListResponse>> get_printers(gen_api::Ctx& ctx) {
    auto listing = g_list_printers(ctx.app.app_state->grpc_url);
    auto names = co_await std::move(listing);
    if (!names) co_return names.error();
    co_return PrinterListResponse{std::move(names).value()};
}

namespace {

constexpr gen_api::Route kRoutes[] = {
    gen_api::route<post_print>("POST", "/modules/rawprint/apps/print/print", "post_print"),
    gen_api::route<get_printers>("GET", "/modules/rawprint/apps/print/printer-list", "get_printers"),
};

}  // namespace

// The header's extern declaration gives this constant external linkage, which a constexpr object
// at namespace scope would not have by itself.
constexpr gen_api::Module kModule{"rawprint", kPrintLogTarget, gen_api::Mount::v3, kRoutes};

}  // namespace vrk::modules::mod_print
