/*
 * Maps the file-exchange paths to their handlers in one compile-time table and publishes it as a
 * module mounted under v3. The handlers come from the included headers; the rows here only pair a
 * method and path with a function. Rows for content listings, file info and transfers pass through
 * with_target, which replaces the log target and the body mode, while the other rows stay as
 * gen_api::route made them.
 */
#include "modules/mod_filex/filex.hpp"

#include <string_view>

#include "modules/mod_filex/filex_files.hpp"
#include "modules/mod_filex/filex_info.hpp"
#include "modules/mod_filex/filex_transfer.hpp"
#include "modules/mod_filex/filex_types.hpp"

namespace vrk::modules::mod_filex {

namespace {

// A row whose handler logs under `target`, reading its body as `body` says.
constexpr gen_api::Route with_target(gen_api::Route row, std::string_view target,
                                     http::Body body = http::Body::whole) {
    // The row is taken by value, so the changes land on a copy, and the whole call can run while
    // the constexpr table is built.
    row.target = target;
    // This overwrites the body mode even when the caller gave none: a row wrapped just for its
    // target ends up with Body::whole. Of the wrapped rows download alone passes streamed; upload
    // takes the default.
    row.body = body;
    return row;
}

// Path and handler name do not always match: get-access-mode is served by post_access_mode and
// reset-config by delete_config, the one DELETE row.
constexpr gen_api::Route kRoutes[] = {
    gen_api::route<&post_create_type>("POST", "/modules/fileexchange/apps/file/create-type", "post_create_type"),
    gen_api::route<&post_create_type_dirs>("POST", "/modules/fileexchange/apps/file/create-type-dirs",
                                           "post_create_type_dirs"),
    gen_api::route<&post_update_type>("POST", "/modules/fileexchange/apps/file/update-type", "post_update_type"),
    gen_api::route<&post_delete_type>("POST", "/modules/fileexchange/apps/file/delete-type", "post_delete_type"),
    gen_api::route<&post_list_types>("POST", "/modules/fileexchange/apps/file/list-types", "post_list_types"),
    gen_api::route<&post_list_type>("POST", "/modules/fileexchange/apps/file/list-type", "post_list_type"),
    gen_api::route<&post_exist_type>("POST", "/modules/fileexchange/apps/file/exist-type", "post_exist_type"),
    gen_api::route<&post_exist_file>("POST", "/modules/fileexchange/apps/file/exist-file", "post_exist_file"),
    gen_api::route<&post_access_mode>("POST", "/modules/fileexchange/apps/file/get-access-mode", "post_access_mode"),
    gen_api::route<&delete_config>("DELETE", "/modules/fileexchange/apps/file/reset-config", "delete_config"),
    gen_api::route<&post_create_dir>("POST", "/modules/fileexchange/apps/file/create-dir", "post_create_dir"),
    gen_api::route<&post_copy_file>("POST", "/modules/fileexchange/apps/file/copy-file", "post_copy_file"),
    gen_api::route<&post_move_file>("POST", "/modules/fileexchange/apps/file/move-file", "post_move_file"),
    gen_api::route<&post_rename_file>("POST", "/modules/fileexchange/apps/file/rename-file", "post_rename_file"),
    with_target(gen_api::route<&post_list_type_content>("POST", "/modules/fileexchange/apps/file/list-type-content",
                                                        "post_list_type_content"), kInfoTarget),
    with_target(gen_api::route<&post_list_content>("POST", "/modules/fileexchange/apps/file/list-content",
                                                   "post_list_content"), kInfoTarget),
    with_target(gen_api::route<&post_file_info>("POST", "/modules/fileexchange/apps/file/get-file-info",
                                                "post_file_info"), kInfoTarget),
    with_target(gen_api::route<&upload>("POST", "/modules/fileexchange/apps/file/upload", "upload"), kTransferTarget),
    with_target(gen_api::route<&download>("POST", "/modules/fileexchange/apps/file/download",
                                          "download"), kTransferTarget, http::Body::streamed),
};

}  // namespace

// The module: no loaded-module name.
constexpr gen_api::Module kModule{"", kFilexTarget, gen_api::Mount::v3, kRoutes};

}  // namespace vrk::modules::mod_filex
