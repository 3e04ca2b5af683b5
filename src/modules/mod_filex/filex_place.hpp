// The places file exchange reaches, judged on what the kernel opened.
//
// Every route reaches a place as "the bound folder of this type, then these
// components, then this name": opened with the stay-beneath rule and judged
// as opened (see core::page_path::Closed): out of reach are hidden places,
// the closed trees (vrk-api's user folder, /proc, /sys, /dev, the XDG runtime
// folder, every --pkcs11.trusted-folder) and the closed file systems.
//
// Writes have one rule more: file exchange never writes into a folder from
// which the PKCS#11 library rule would load a library (a trusted folder, or
// one that root alone may change all the way up), so no file a page wrote is
// ever loaded, whatever the account vrk-api runs as. As a user this refuses
// nothing the kernel would allow; as root it keeps the two sets apart.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "core/page_path.hpp"

namespace vrk::modules::mod_filex {

// The places out of reach of a request: the kernel's, the user folder and
// the trusted library folders.
core::page_path::Closed closed_trees(const std::filesystem::path& user_folder);

// Whether file exchange may write into the opened folder `folder`: false for
// a folder the PKCS#11 library rule would load from, and for one whose place
// cannot be read.
bool may_write_into(int folder);

// Whether making the folders `components` below the opened folder `base`
// (those missing) would write where may_write_into() refuses: the deepest of
// them that exists is judged. Nothing missing, nothing written: false.
bool making_refused(int base, std::span<const std::string> components, const core::page_path::Closed& closed);

}  // namespace vrk::modules::mod_filex
