/*
 * Sorts Belgian eID cards into two generations by asking the ATR catalogue, and looks up the card
 * in a reader. The module descriptor points to generation_of, which relies on check_atr, so routes
 * and direct callers share one rule.
 */
#include "modules/mod_beid/beid.hpp"

#include "core/log.hpp"
#include "modules/mod_atr/atr.hpp"

namespace vrk::modules::mod_beid::beid {

bool check_atr(std::string_view atr) {
    log::Span span(kBeidLogTarget, "check_atr");
    return mod_atr::card_generation(kBeidModule.name, atr) == kGeneration18;
}

// Anything but generation 1 becomes 0, so an empty or unknown ATR counts as 1.7, and so would a
// catalogue generation of 2.
std::size_t generation_of(std::string_view atr) { return check_atr(atr) ? kGeneration18 : kGeneration17; }

boost::asio::awaitable<Result<std::pair<std::string, bool>>> get_atr_from_reader(std::string target,
                                                                                 std::string reader_id) {
    auto finding = frames::find_module_card(kBeidModule, std::move(target), std::move(reader_id));
    auto card = co_await std::move(finding);
    // A failed lookup is passed on with its error unchanged.
    if (!card) co_return card.error();
    co_return std::pair<std::string, bool>{std::move(card->atr), card->generation == kGeneration18};
}

}  // namespace vrk::modules::mod_beid::beid
