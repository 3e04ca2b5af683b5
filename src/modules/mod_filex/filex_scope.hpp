// The request's scope: what a file-exchange request found before its work,
// which the owners build on rather than look up again.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/page_path.hpp"
#include "modules/mod_filex/filex_place.hpp"
#include "modules/mod_filex/filex_store.hpp"

namespace vrk::modules::mod_filex {

// What a request found before its work (the prologue of filex_request.hpp
// finds it): the origin, the store when it was read and exists (and the stamp
// of what was read, for a change the request makes later), and the places out
// of reach (closed_trees).
struct Scope {
    std::string origin;
    std::optional<FileExchangeConfig> store;
    core::page_path::Closed closed{};
    std::optional<StoreStamp> stamp;

    // What the request read of the store, for a change it makes.
    std::optional<StoreRead> read() const {
        if (!stamp) return std::nullopt;
        return StoreRead{store, *stamp};
    }

    // A path below the type folder `folder`, reached only outside the closed trees.
    Below below(std::string folder, std::vector<std::string> components) const {
        return Below{std::move(folder), std::move(components), closed};
    }
};

}  // namespace vrk::modules::mod_filex
