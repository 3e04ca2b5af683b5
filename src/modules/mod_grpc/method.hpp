// A method of the card-access service with its request and reply types. The
// constants are generated at build time from proto/*.proto (cmake/gen_methods.py):
// "modules/mod_grpc/methods/<file>.hpp" holds one struct per service of that
// file, one constant per method, so that a module pulls in only the messages it
// uses and names its service once:
//
//     using M = mod_grpc::methods::jcop::G_Jcop_Service;
//     card_call(target, M::sign, request, VRKError::ReaderError);
//
// "modules/mod_grpc/methods.hpp" includes them all and lists every service in
// `methods::Services`, for the checks against the protocol definitions.
#pragma once

#include <string_view>

namespace vrk::modules::mod_grpc {

template <class RequestT, class ReplyT>
struct Method {
    using Request = RequestT;
    using Reply = ReplyT;

    std::string_view package;  // the .proto file's package
    std::string_view service;  // the service's name, without the package
    std::string_view name;     // the method's name
    std::string_view path;     // "/<package>.<service>/<name>", what goes on the wire
};

}  // namespace vrk::modules::mod_grpc
