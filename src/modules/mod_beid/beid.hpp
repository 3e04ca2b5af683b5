// The Belgian eID module's reader lookup and card-generation choice, and its
// card module descriptor.
//
// The choice rests on the ATR alone: a card whose ATR is exactly the 1.8 ATR
// of the ATR catalogue is served by the 1.8 operations
// (beidv18.G_BeidV18_Service), every other card, whatever it is, by the 1.7
// ones (beid.G_Beid_Service).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/module_names.hpp"
#include "modules/frames/card_route.hpp"

namespace vrk::modules::mod_beid::beid {

inline constexpr std::string_view kBeidLogTarget = "vrk_api::modules::mod_beid::beid";

// The module's name in its paths, "/modules/beid/apps/token/...".
inline constexpr std::string_view kBeidPathName = commons::module_names::kBeid;

// The card generations, as the frame's CardInReader and the ATR catalogue
// (modules/mod_atr, which holds the 1.8 ATR) number them.
inline constexpr std::size_t kGeneration17 = 0;
inline constexpr std::size_t kGeneration18 = 1;

// Whether the ATR is, byte for byte, the catalogue's 1.8 ATR (no trimming, no
// case folding).
bool check_atr(std::string_view atr);

// The generation of the card with this ATR (check_atr).
std::size_t generation_of(std::string_view atr);

// An unlisted reader and a reader without a card are not told apart
// (ReaderError); a card whose ATR the service did not send is served with an
// empty ATR, and the "using reader" line written all the same.
inline constexpr frames::CardModule kBeidModule{
    .name = commons::module_names::kBeid, .target = kBeidLogTarget, .generation = &generation_of, .line_without_atr = true};

// The ATR of the card in the reader with that exact id, and whether it is a
// 1.8 card: the module's lookup outside a route.
boost::asio::awaitable<Result<std::pair<std::string, bool>>> get_atr_from_reader(std::string target,
                                                                                 std::string reader_id);

}  // namespace vrk::modules::mod_beid::beid
