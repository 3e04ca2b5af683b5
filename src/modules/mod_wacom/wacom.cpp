/*
 * Serves the Wacom signature tablet routes: system information, device list and signing. A handler
 * takes the card-access service's URL from the app state and awaits its g_ function, which runs
 * one of the constant call rows through frames::service_call. The row builds the request, makes
 * the call and converts the reply with a to_ function. System information and signing then pass
 * their result through counted, which can replace a good result by a counting error; the device
 * list is returned directly.
 */
#include "modules/mod_wacom/wacom.hpp"

#include <functional>
#include <utility>

#include <google/protobuf/empty.pb.h>

#include "core/log.hpp"
#include "modules/frames/card_route.hpp"
#include "modules/frames/replies.hpp"
#include "modules/frames/card_read.hpp"
#include "modules/mod_grpc/methods/wacom.hpp"

namespace vrk::modules::mod_wacom {

using methods = mod_grpc::methods::wacom::G_Wacom_Service;

namespace {

// The name of the module in the usage counters.
constexpr std::string_view kModuleName = "wacom";

// A number widened to 64 bits with its sign: -1 is 18446744073709551615.
std::optional<std::uint64_t> widened(std::optional<std::int32_t> number) {
    // An absent size stays absent, so it can't be mistaken for a reported 0.
    if (!number) return std::nullopt;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(*number));
}

// Counts one use for the module after a good reply; a failed count is the answer.
template <class T>
boost::asio::awaitable<Result<T>> counted(frames::Counted use, gen_api::Ctx& ctx, Result<T> result) {
    // An error is passed on before count_use is reached, so failed calls add no use.
    if (!result) co_return std::move(result);
    auto counting = frames::count_use(use, ctx.request, std::string(kModuleName), ctx.app.user_folder);
    Result<void> count = co_await std::move(counting);
    // The finished result is dropped here: the caller gets the counting error although the service
    // call itself succeeded.
    if (!count) co_return count.error();
    co_return std::move(result);
}

}  // namespace

// The metadata entries go into a nested object, as in {"image": "...", "metadata": {"key":
// "value"}}. That object is opened outside the loop, so without entries it is still written, as
// {}.
void write_json(json::Writer& w, const WacomSignResult& result) {
    w.object([&] {
        w.member("image", result.image);
        w.key("metadata");
        w.object([&] {
            for (const auto& [key, value] : result.metadata) w.member(key, value);
        });
    });
}

::wacom::GSignRequest to_sign_request(const WacomSignDataRequest& request) {
    ::wacom::GSignRequest message;
    // Name and reason are sent even when empty. Signer and hash are tested first, because
    // mutable_signer() or mutable_hash() alone would already put an empty wrapper in the message.
    message.mutable_name()->set_value(request.name);
    message.mutable_reason()->set_value(request.reason);
    if (request.signer) message.mutable_signer()->set_value(*request.signer);
    if (request.hash) message.mutable_hash()->set_value(*request.hash);
    return message;
}

// Gives one entry per device in reply order, including a device that reports no field at all.
std::vector<WacomDevice> to_devices(const ::wacom::GoDevices& reply) {
    std::vector<WacomDevice> devices;
    devices.reserve(static_cast<std::size_t>(reply.devices_size()));
    for (const ::wacom::GoDevice& d : reply.devices()) {
        // The has_ flag goes along with each value because a protobuf getter returns a default
        // object for an unset field, so the value alone can't tell absent from empty. These
        // initializers must follow the member order of WacomDevice.
        devices.push_back({
            .name = frames::trimmed_field(d.has_device_id(), d.device_id()),
            .type = frames::trimmed_field(d.has_type(), d.type()),
            .model = frames::trimmed_field(d.has_model(), d.model()),
            .width = widened(mod_grpc::optional_of(d.has_width(), d.width())),
            .height = widened(mod_grpc::optional_of(d.has_height(), d.height())),
            .certificate = frames::trimmed_field(d.has_certificate(), d.certificate()),
        });
    }
    return devices;
}

WacomSystemInfo to_system_info(const ::wacom::GoDeviceInfo& reply) {
    WacomSystemInfo info;
    info.device_list.reserve(static_cast<std::size_t>(reply.device_list_size()));
    // Device texts are taken exactly as received, unlike the package fields below, which go
    // through trimmed_field.
    for (const auto& text : reply.device_list()) info.device_list.push_back(text.value());
    info.package_list.reserve(static_cast<std::size_t>(reply.package_list_size()));
    for (const ::wacom::GoDevicePackage& p : reply.package_list()) {
        info.package_list.push_back({
            .component = frames::trimmed_field(p.has_component(), p.component()),
            .version = frames::trimmed_field(p.has_version(), p.version()),
        });
    }
    return info;
}

WacomSignResult to_sign_result(const ::wacom::GoSign& reply) {
    WacomSignResult result;
    result.image = frames::trimmed_field(reply.has_image(), reply.image());
    // Keys in a protobuf map are unique and the target starts empty, so insert meets no duplicate
    // it would skip.
    result.metadata.insert(reply.metadata().begin(), reply.metadata().end());
    return result;
}

namespace {

// The three calls: a reply's GoError fails it, a failed call is the call's own error.
constexpr auto kListDevices = frames::CardRead{kWacomLogTarget, "g_get_devices", methods::listDevices,
                                               frames::empty_request, &to_devices, mod_grpc::go_error::map}
                                  .failing_with(VRKError::WacomListDeviceException);
constexpr auto kSystemInfo = frames::CardRead{kWacomLogTarget, "g_get_system_info", methods::deviceInfo,
                                              frames::empty_request, &to_system_info, mod_grpc::go_error::map}
                                 .failing_with(VRKError::WacomSysInfoException);
// The only one of the three calls that carries data, hence to_sign_request where the others use
// frames::empty_request.
constexpr auto kSign = frames::CardRead{kWacomLogTarget, "g_post_sign", methods::sign, &to_sign_request,
                                        &to_sign_result, mod_grpc::go_error::map}
                           .failing_with(VRKError::WacomSignException);

}  // namespace

// The URL is taken by value so that the coroutine owns it: a Boost.Asio awaitable starts only when
// awaited, and a reference to a temporary string could be gone by then.
boost::asio::awaitable<Result<std::vector<WacomDevice>>> g_get_devices(std::string url) {
    auto listing = frames::service_call<kListDevices>(std::move(url));
    co_return co_await std::move(listing);
}

boost::asio::awaitable<Result<WacomSystemInfo>> g_get_system_info(std::string url) {
    auto reading = frames::service_call<kSystemInfo>(std::move(url));
    co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<WacomSignResult>> g_post_sign(std::string url, const WacomSignDataRequest& request) {
    // std::cref hands the request on by reference, not as a copy. The caller's object must
    // therefore live until this coroutine has finished.
    auto signing = frames::service_call<kSign>(std::move(url), std::cref(request));
    co_return co_await std::move(signing);
}

boost::asio::awaitable<Result<WacomSystemInfo>> get_system_info(gen_api::Ctx& ctx) {
    auto reading = g_get_system_info(ctx.app.app_state->grpc_url);
    Result<WacomSystemInfo> info = co_await std::move(reading);
    // The result is moved into counted, so info must not be read after this line. The read must be
    // complete before this point, as counted decides by its outcome.
    auto counting = counted(frames::Counted::read, ctx, std::move(info));
    co_return co_await std::move(counting);
}

// No use is counted here, so listing devices leaves the module's counters as they are.
boost::asio::awaitable<Result<std::vector<WacomDevice>>> get_devices(gen_api::Ctx& ctx) {
    auto listing = g_get_devices(ctx.app.app_state->grpc_url);
    co_return co_await std::move(listing);
}

boost::asio::awaitable<Result<WacomSignResult>> post_sign(gen_api::Ctx& ctx,
                                                          gen_api::Json<WacomSignDataRequest> body) {
    // The body is a by-value parameter and so lives in this coroutine's frame, which keeps the
    // reference held by g_post_sign valid until the call ends.
    auto signing = g_post_sign(ctx.app.app_state->grpc_url, body.value);
    Result<WacomSignResult> signature = co_await std::move(signing);
    // Counted as a signature, not as a read, and only once the signing call has returned.
    auto counting = counted(frames::Counted::sign, ctx, std::move(signature));
    co_return co_await std::move(counting);
}

namespace {

constexpr gen_api::Route kRoutes[] = {
    gen_api::route<get_system_info>("GET", "/modules/wacom-stu/system-info", "get_system_info"),
    gen_api::route<get_devices>("GET", "/modules/wacom-stu/devices", "get_devices"),
    gen_api::route<post_sign>("POST", "/modules/wacom-stu/sign", "post_sign"),
};

}  // namespace

// The module shares kModuleName with counted, so its usage is counted under "wacom" even though
// the paths say "wacom-stu".
constexpr gen_api::Module kModule{kModuleName, kWacomLogTarget, gen_api::Mount::v3, kRoutes};

}  // namespace vrk::modules::mod_wacom
