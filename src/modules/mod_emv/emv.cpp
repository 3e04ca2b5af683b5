/*
 * Binds the payment paths to their card steps in one compile-time table, which card_module joins
 * with the module descriptor. Each row names a reader lookup, a counter kind and a step
 * instantiated over Emv, so the card logic itself stays in the shared templates.
 */
#include "modules/mod_emv/emv.hpp"

namespace vrk::modules::mod_emv {

namespace {

namespace rows {
using frames::card_route;
using frames::Counted;
using P = Emv;
constexpr const frames::CardModule& E = emv::kEmvModule;
// Only the verify-pin row looks up through V; giving it E would answer CardNotPresent for a card
// without ATR.
constexpr const frames::CardModule& V = emv::kEmvVerifyModule;
}  // namespace rows

// In the two single-certificate rows the nullptr pair fills the parameters that stand before the
// log function.
constexpr gen_api::Route kRoutes[] = {
    rows::card_route<rows::E, rows::Counted::read, payment::application_data_step<rows::P>>(
        "GET", "/modules/emv/apps/payment/readers/{reader_id}/application-data", "get_application_data"),
    rows::card_route<rows::E, rows::Counted::read, &payment::icc_cert_step<rows::P>, nullptr, nullptr,
                     &payment::log_reader_and_aid>(
        "GET", "/modules/emv/apps/payment/{aid}/readers/{reader_id}/icc-cert", "get_icc_cert"),
    rows::card_route<rows::E, rows::Counted::read, &payment::issuer_cert_step<rows::P>, nullptr, nullptr,
                     &payment::log_reader_and_aid>(
        "GET", "/modules/emv/apps/payment/{aid}/readers/{reader_id}/issuer-cert", "get_issuer_cert"),
    rows::card_route<rows::E, rows::Counted::read, &payment::cert_list_step<rows::P>>(
        "GET", "/modules/emv/apps/payment/{aid}/readers/{reader_id}/cert-list", "get_cert_list"),
    rows::card_route<rows::V, rows::Counted::verify_pin, &frames::verify_pin_step<rows::P>>(
        "POST", "/modules/emv/apps/payment/readers/{reader_id}/verify-pin", "post_verify_pin"),
    rows::card_route<rows::E, rows::Counted::read, payment::data_step<rows::P>>(
        "GET", "/modules/emv/apps/payment/readers/{reader_id}/data", "get_data"),
};

}  // namespace

constexpr gen_api::Module kModule = frames::card_module(emv::kEmvModule, kRoutes);

}  // namespace vrk::modules::mod_emv
