#include "modules/mod_relo/relo_routes.hpp"

#include <utility>

namespace vrk::modules::mod_relo {

Result<void> commands_given(const Json<CommandsRequest>& body) {
    if (!body.value.tx) return VRKError::InvalidInput;
    return {};
}

Result<void> apdu_given(const Json<ApduRequest>& body) {
    if (!body.value.apdu) return VRKError::InvalidInput;
    return {};
}

Result<void> apdus_given(const Json<ApdusRequest>& body) {
    if (!body.value.apdu || body.value.apdu->empty()) return VRKError::InvalidInput;
    return {};
}

}  // namespace vrk::modules::mod_relo
