/*
 * Turns a module's descriptor into the record its info row answers, copying the name into an owned
 * string.
 */
#include "modules/frames/token_route_set.hpp"

namespace vrk::modules::frames {

commons::ModuleInfo token_info(const CardModule& module) {
    commons::ModuleInfo info;
    info.module = commons::ModuleDescription{std::string(module.name), module.is_hashed_by_token};
    info.info_type = commons::ModuleInfoType::Token;
    return info;
}

}  // namespace vrk::modules::frames
