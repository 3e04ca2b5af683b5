// The raw-printing module "rawprint": the printers the card-access service can
// reach, and raw print jobs handed through unchanged. Two routes inside "/v3",
// each one call of rawprint.G_RawPrint_Service over a connection of its own:
//
//   POST /modules/rawprint/apps/print/print         PrintRequest -> {"data":bool}
//   GET  /modules/rawprint/apps/print/printer-list  -> {"data":[printer names]}
//
// Any failed call is SandboxConnectionError. The replies' GoError is never
// read: the service may report one beside a good result, and a job that failed
// is told to the page by {"data":false}. Nothing is counted, nothing is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/record.hpp"
#include "gen_api/route.hpp"
#include "rawprint.pb.h"

namespace vrk::modules::mod_print {

inline constexpr std::string_view kPrintLogTarget = "vrk_api::modules::mod_print::print";

// The body of the print route: three required texts (or an array of three).
struct PrintRequest {
    std::string name;  // the printer, as the printer list names it
    std::string job;   // the job's title
    std::string data;  // the document bytes as standard base64, sent on as this text
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("name", &PrintRequest::name), field("job", &PrintRequest::job),
                          field("data", &PrintRequest::data)};
    }
};

// The data of the printer-list answer: the names in the service's order.
struct PrinterListResponse {
    std::vector<std::string> data;
    static constexpr auto fields() { return std::tuple{record::field("data", &PrinterListResponse::data)}; }
};

// The data of the print answer: the service's result.
struct PrintResponse {
    std::optional<bool> data;
    static constexpr auto fields() { return std::tuple{record::field("data", &PrintResponse::data)}; }
};

// InvalidInput when the name, the job or the data is empty, or the data is not
// canonical standard base64 (checked in that order); the decoded bytes are dropped.
Result<void> check_print_request(const PrintRequest& request);

// The request message of "print": the three texts as they came.
::rawprint::GPrintRequest to_print_request(const PrintRequest& request);

// The printer names of a reply, in order; an entry without a value is "".
std::vector<std::string> to_printer_names(const ::rawprint::GoList& reply);

// The print result of a reply; a reply without one is SandboxConnectionError.
Result<bool> to_print_result(const ::rawprint::GoPrint& reply);

// The card calls: `url` is the card-access service address.
boost::asio::awaitable<Result<std::vector<std::string>>> g_list_printers(std::string url);
boost::asio::awaitable<Result<bool>> g_print(std::string url, const PrintRequest& request);

boost::asio::awaitable<Result<PrintResponse>> post_print(gen_api::Ctx& ctx, gen_api::Json<PrintRequest> body);
boost::asio::awaitable<Result<PrinterListResponse>> get_printers(gen_api::Ctx& ctx);

// The module and its routes, made in print.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_print
