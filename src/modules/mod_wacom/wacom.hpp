// The signature-pad module "wacom": the attached pads, their system
// information and a handwritten signature. Three routes inside "/v3", each one
// call of wacom.G_Wacom_Service over a connection of its own:
//
//   GET  /modules/wacom-stu/system-info  -> WacomSystemInfo, counts one READ
//   GET  /modules/wacom-stu/devices      -> [WacomDevice]
//   POST /modules/wacom-stu/sign         WacomSignDataRequest -> WacomSignResult, counts one SIGN
//
// A failed call is the route's own error (WacomSysInfoException,
// WacomListDeviceException, WacomSignException); a reply that carries a GoError
// fails whatever the error says, through map_go_error_code (ReaderError when it
// has no code). A use is counted only after a good reply; a failed count is the
// answer. A signature has no deadline: the user signs while the request waits
// without holding a worker, and it ends when the page goes away.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/json_writer.hpp"
#include "core/record.hpp"
#include "gen_api/route.hpp"
#include "wacom.pb.h"

namespace vrk::modules::mod_wacom {

inline constexpr std::string_view kWacomLogTarget = "vrk_api::modules::mod_wacom::wacom";

// One pad: texts trimmed of Unicode white space, sizes widened with their sign;
// what the service did not send is left out.
struct WacomDevice {
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> model;
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
    std::optional<std::string> certificate;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("name", &WacomDevice::name),     field("type", &WacomDevice::type),
                          field("model", &WacomDevice::model),   field("width", &WacomDevice::width),
                          field("height", &WacomDevice::height), field("certificate", &WacomDevice::certificate)};
    }
};

// One software component of the pads' system information, texts trimmed.
struct WacomPackage {
    std::optional<std::string> component;
    std::optional<std::string> version;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("component", &WacomPackage::component), field("version", &WacomPackage::version)};
    }
};

// The pads' system information: the device texts exactly as sent, the packages.
struct WacomSystemInfo {
    std::vector<std::string> device_list;
    std::vector<WacomPackage> package_list;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("deviceList", &WacomSystemInfo::device_list),
                          field("packageList", &WacomSystemInfo::package_list)};
    }
};

// The body of the sign route; nothing in it is checked or changed. An array of
// exactly four elements is read in this order.
struct WacomSignDataRequest {
    std::string name;
    std::string reason;
    std::optional<std::string> signer;  // null or absent: not sent
    std::optional<std::string> hash;    // null or absent: not sent
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("name", &WacomSignDataRequest::name), field("reason", &WacomSignDataRequest::reason),
                          field("signer", &WacomSignDataRequest::signer), field("hash", &WacomSignDataRequest::hash)};
    }
};

// A captured signature: the image text trimmed (left out when the service sent
// none) and the pad's metadata, members in key byte order.
struct WacomSignResult {
    std::optional<std::string> image;
    std::map<std::string, std::string> metadata;
};

// {"image":...,"metadata":{...}}; "metadata" always written.
void write_json(json::Writer& w, const WacomSignResult& result);

// ---- conversions --------------------------------------------------------------

// The request message of "sign": fields 1 to 4, the last two only when given.
::wacom::GSignRequest to_sign_request(const WacomSignDataRequest& request);

// The records of a reply that carries no GoError (card_call fails one that
// does before these run): the devices in order, the system information, the
// signature.
std::vector<WacomDevice> to_devices(const ::wacom::GoDevices& reply);
WacomSystemInfo to_system_info(const ::wacom::GoDeviceInfo& reply);
WacomSignResult to_sign_result(const ::wacom::GoSign& reply);

// ---- the card calls (`url`: the card-access service address) ---------------------

boost::asio::awaitable<Result<std::vector<WacomDevice>>> g_get_devices(std::string url);
boost::asio::awaitable<Result<WacomSystemInfo>> g_get_system_info(std::string url);
boost::asio::awaitable<Result<WacomSignResult>> g_post_sign(std::string url, const WacomSignDataRequest& request);

// ---- the routes -----------------------------------------------------------------

boost::asio::awaitable<Result<WacomSystemInfo>> get_system_info(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<std::vector<WacomDevice>>> get_devices(gen_api::Ctx& ctx);
boost::asio::awaitable<Result<WacomSignResult>> post_sign(gen_api::Ctx& ctx, gen_api::Json<WacomSignDataRequest> body);

// The module and its routes, made in wacom.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_wacom
