// The methods of G_UserInterface_Service (user-interface dialogs), one constant each:
//
//     card_call(target, methods::userinterface::openPinDialog, request, VRKError::ReaderError)
#pragma once

#include <tuple>

#include "userinterface.pb.h"
#include "modules/mod_grpc/method.hpp"

namespace vrk::modules::mod_grpc::methods::userinterface {

// The request messages of this service have no leading G, unlike GReaderRequest or GPrintRequest
// of other services, while the replies keep their Go prefix. CallOptions sets no deadline by
// default; one set for this call would end it while a slow user is still typing.
inline constexpr Method<::userinterface::OpenPinDialogRequest, ::userinterface::GoOpenPinDialog> openPinDialog{
    "userinterface", "G_UserInterface_Service", "openPinDialog", "/userinterface.G_UserInterface_Service/openPinDialog"};
// The directory and the file chooser have separate messages, so a reply of one cannot be read as
// the other.
inline constexpr Method<::userinterface::OpenDirectoryChooserRequest, ::userinterface::GoOpenDirectoryChooser> openDirectoryChooser{
    "userinterface", "G_UserInterface_Service", "openDirectoryChooser", "/userinterface.G_UserInterface_Service/openDirectoryChooser"};
inline constexpr Method<::userinterface::OpenFileChooserRequest, ::userinterface::GoOpenFileChooser> openFileChooser{
    "userinterface", "G_UserInterface_Service", "openFileChooser", "/userinterface.G_UserInterface_Service/openFileChooser"};
// The general dialog, with its own messages; it does not share those of the PIN dialog.
inline constexpr Method<::userinterface::OpenDialogRequest, ::userinterface::GoOpenDialog> openDialog{
    "userinterface", "G_UserInterface_Service", "openDialog", "/userinterface.G_UserInterface_Service/openDialog"};

// Every method above, for the checks against the protocol definitions.
inline constexpr std::tuple all{openPinDialog, openDirectoryChooser, openFileChooser, openDialog};

}  // namespace vrk::modules::mod_grpc::methods::userinterface
