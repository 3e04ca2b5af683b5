// A method of the card-access service with its request and reply types. The
// constants live in methods/<package>.hpp, one header per protocol package so
// that a module pulls in only the generated messages it uses; methods.hpp
// gathers them all.
#pragma once

#include <string_view>

namespace vrk::modules::mod_grpc {

template <class RequestT, class ReplyT>
struct Method {
    using Request = RequestT;
    using Reply = ReplyT;

    std::string_view package;  // "beid"
    std::string_view service;  // "G_Beid_Service"
    std::string_view name;     // "readRnData"
    std::string_view path;     // "/beid.G_Beid_Service/readRnData", what goes on the wire
};

}  // namespace vrk::modules::mod_grpc
