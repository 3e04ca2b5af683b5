#include "modules/mod_pkcs11_vendors/pkcs11_vendors.hpp"

#include <utility>

namespace vrk::modules::mod_pkcs11_vendors {

namespace {

// Each vendor's descriptor as an object of its own: the rows take it as a
// template argument, which an element of the table cannot be for every compiler.
template <std::size_t I>
inline constexpr frames::Pkcs11Descriptor kVendor = kVendors[I];

template <std::size_t I>
inline constexpr auto kRoutes = frames::pkcs11_routes<kVendor<I>>();

template <std::size_t... I>
constexpr std::array<gen_api::Module, kVendorCount> modules(std::index_sequence<I...>) {
    return {frames::pkcs11_module(kVendor<I>, kRoutes<I>)...};
}

}  // namespace

constinit const std::array<gen_api::Module, kVendorCount> kModules = modules(std::make_index_sequence<kVendorCount>{});

}  // namespace vrk::modules::mod_pkcs11_vendors
