// The methods of G_RemoteLoading_Service (remote loading (sessions and APDUs)), one constant each:
//
//     card_call(target, methods::remoteloading::openSession, request, VRKError::ReaderError)
#pragma once

#include <tuple>

#include "remoteloading.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::remoteloading {

// The request and reply messages are template arguments, so constants with different messages have
// different C++ types. That is why `all` has to be a tuple: an array could not hold them together.
inline constexpr Method<::remoteloading::GOpenSessionRequest, ::remoteloading::GoOpenSession> openSession{
    "remoteloading", "G_RemoteLoading_Service", "openSession", "/remoteloading.G_RemoteLoading_Service/openSession"};
// closeSession, cardPresent, atr and ccidFeatures take the same GSessionRequest. The request type
// alone therefore does not show which of the four is meant; the constant chosen decides, and with
// it the reply type.
inline constexpr Method<::remoteloading::GSessionRequest, ::remoteloading::GoCloseSession> closeSession{
    "remoteloading", "G_RemoteLoading_Service", "closeSession", "/remoteloading.G_RemoteLoading_Service/closeSession"};
inline constexpr Method<::remoteloading::GSessionRequest, ::remoteloading::GoCardPresent> cardPresent{
    "remoteloading", "G_RemoteLoading_Service", "cardPresent", "/remoteloading.G_RemoteLoading_Service/cardPresent"};
inline constexpr Method<::remoteloading::GSessionRequest, ::remoteloading::GoAtr> atr{
    "remoteloading", "G_RemoteLoading_Service", "atr", "/remoteloading.G_RemoteLoading_Service/atr"};
inline constexpr Method<::remoteloading::GSessionRequest, ::remoteloading::GoCcidFeatures> ccidFeatures{
    "remoteloading", "G_RemoteLoading_Service", "ccidFeatures", "/remoteloading.G_RemoteLoading_Service/ccidFeatures"};
// Unlike ccidFeatures, this takes a GCcidRequest, so the two are not interchangeable despite their
// close names.
inline constexpr Method<::remoteloading::GCcidRequest, ::remoteloading::GoCcid> ccid{
    "remoteloading", "G_RemoteLoading_Service", "ccid", "/remoteloading.G_RemoteLoading_Service/ccid"};
// `command` and `commands` differ by one letter, in the name and in the path, but have separate
// request and reply messages. Keep the singular or plural form the same in the types, the method
// name and the path.
inline constexpr Method<::remoteloading::GCommandRequest, ::remoteloading::GoCommand> command{
    "remoteloading", "G_RemoteLoading_Service", "command", "/remoteloading.G_RemoteLoading_Service/command"};
inline constexpr Method<::remoteloading::GCommandsRequest, ::remoteloading::GoCommands> commands{
    "remoteloading", "G_RemoteLoading_Service", "commands", "/remoteloading.G_RemoteLoading_Service/commands"};
// The same pairing as `command` and `commands`: `apdu` and `apdus` each have their own messages.
inline constexpr Method<::remoteloading::GApduRequest, ::remoteloading::GoApdu> apdu{
    "remoteloading", "G_RemoteLoading_Service", "apdu", "/remoteloading.G_RemoteLoading_Service/apdu"};
inline constexpr Method<::remoteloading::GApdusRequest, ::remoteloading::GoApdus> apdus{
    "remoteloading", "G_RemoteLoading_Service", "apdus", "/remoteloading.G_RemoteLoading_Service/apdus"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{
    openSession, closeSession, cardPresent, atr, ccidFeatures, ccid, command, commands, apdu,
    apdus};

}  // namespace vrk::modules::mod_grpc::methods::remoteloading
