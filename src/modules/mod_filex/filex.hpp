// The file-exchange module: pages keep named types bound to local folders,
// per origin, and work inside them. Its routes hang below
// "/v3/modules/fileexchange/apps/file/"; it adds no name to the loaded-module
// list, and it is served only while file exchange is on ("nofilex.vrk" absent
// at start-up).
//
// The module is cut by idea: three owners, the store (filex_store: the
// mapping store "file-exchange.json", its records and lookups, and
// filex_ops: its type operations), the place (filex_place: where a page
// reaches, judged on what the kernel opened) and the received file
// (filex_received: the download's form, blocks and temporaries); beside them
// the inspection helpers (filex_inspect); the request's scope (filex_scope,
// found by the prologue of filex_request) and the answers (filex_responses);
// and the route files by family on top: filex_types, filex_files, filex_info
// (listings and file information) and filex_transfer (download, upload).
// This face holds the route table alone.
#pragma once

#include "gen_api/route.hpp"
#include "modules/mod_filex/filex_store.hpp"  // the module's name, kFilexName

namespace vrk::modules::mod_filex {

// The module and its routes, made in filex.cpp.
extern const gen_api::Module kModule;

}  // namespace vrk::modules::mod_filex
