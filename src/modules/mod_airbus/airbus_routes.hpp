// The Airbus token module: its route set (airbus.cpp), inside "/v3", in the
// standard order. There is no encryption-cert route: the encryption
// certificates are read by cert-list only.
#pragma once

#include <string_view>

#include "gen_api/requests.hpp"
#include "gen_api/route.hpp"
#include "modules/frames/token_route_set.hpp"
#include "modules/mod_airbus/airbus.hpp"

namespace vrk::modules::mod_airbus {

extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_airbus
