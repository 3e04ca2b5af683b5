// The ATR catalogue: maps the answer-to-reset text that the card-access service
// reports for a card to the key of the module that handles that kind of card
// and a human-readable description.
//
// Keys are compared as exact byte strings: no trimming, no case folding, no
// prefix matching. The catalogue is one immutable table, built on first use.
// For a module whose cards come in generations, it also says which
// generation an ATR is (the Belgian eID's 1.8 card).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vrk::modules::mod_atr {

inline constexpr std::string_view kAtrLogTarget = "vrk_api::modules::mod_atr::atr";

// (module key, description)
using AtrEntry = std::pair<std::string, std::string>;
using AtrMap = std::unordered_map<std::string, AtrEntry>;

// Builds a new catalogue from the fixed list, in list order (a later entry of
// an ATR already present replaces it).
AtrMap prep_atr_map();

// The catalogue, built once for the life of the process.
const AtrMap& atr_catalogue();

// Looks one ATR text up; copies of the module key and description, or absent.
std::optional<AtrEntry> resolve_modules(std::string atr);

// The generation the catalogue gives the card with this exact ATR within
// `module`, as the module numbers them: 0 (the first) for a card of the first
// generation, of another module, or not in the catalogue.
std::size_t card_generation(std::string_view module, std::string_view atr);

}  // namespace vrk::modules::mod_atr
