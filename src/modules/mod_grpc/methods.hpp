// Every method of the card-access service. Modules include only the package
// header they use (methods/<package>.hpp); this one is for the checks that
// walk all of them.
#pragma once

#include "modules/mod_grpc/methods/airbus.hpp"
#include "modules/mod_grpc/methods/beid.hpp"
#include "modules/mod_grpc/methods/beidv18.hpp"
#include "modules/mod_grpc/methods/crelan.hpp"
#include "modules/mod_grpc/methods/emv.hpp"
#include "modules/mod_grpc/methods/info.hpp"
#include "modules/mod_grpc/methods/jcop.hpp"
#include "modules/mod_grpc/methods/luxeid.hpp"
#include "modules/mod_grpc/methods/luxtrust.hpp"
#include "modules/mod_grpc/methods/rawprint.hpp"
#include "modules/mod_grpc/methods/reader.hpp"
#include "modules/mod_grpc/methods/remoteloading.hpp"
#include "modules/mod_grpc/methods/userinterface.hpp"
#include "modules/mod_grpc/methods/wacom.hpp"
