/*
 * Picks one reader from the service's list and classes its card, then turns that state into a card
 * or an error. find_card only reports the state; choose_card judges it by the CardLookup, and
 * open_card chains the two and calls the logging callback on success.
 */
#include "modules/frames/open_card.hpp"

#include <utility>

#include "modules/mod_readers/readers.hpp"

namespace vrk::modules::frames {

boost::asio::awaitable<Result<std::optional<OpenCard>>> find_card(std::string target, std::string reader_id) {
    auto listing = mod_readers::get_readers(std::move(target));
    auto listed = co_await std::move(listing);
    if (!listed) co_return listed.error();
    const reader::GoReader* found = nullptr;
    for (const auto& r : *listed) {
        if (!r.has_id() || r.id().value() != reader_id) continue;
        if (r.has_card()) {
            found = &r;
            break;
        }
        // Fallback only: for two entries with the same id, the first empty and the second holding
        // a card, the second replaces it above.
        if (found == nullptr) found = &r;
    }
    if (found == nullptr) co_return std::optional<OpenCard>{};

    // Copies the entry, because found points into listed, which ends with this coroutine.
    OpenCard card{*found, CardState::none, {}};
    if (found->has_card()) {
        card.state = found->card().has_atr() ? CardState::present : CardState::no_atr;
        // Without an ATR, the protobuf getter yields a default message, so this stays empty.
        card.atr = found->card().atr().value();
    }
    co_return std::optional<OpenCard>{std::move(card)};
}

boost::asio::awaitable<Result<OpenCard>> open_card(gen_api::Ctx& ctx, std::string_view reader_id,
                                                   const CardLookup& lookup) {
    auto finding = find_card(ctx.app.app_state->grpc_url, std::string(reader_id));
    auto found = co_await std::move(finding);
    if (!found) co_return found.error();
    auto chosen = choose_card(std::move(*found), lookup);
    if (chosen && lookup.using_reader != nullptr) lookup.using_reader(reader_id, *chosen);
    co_return chosen;
}

Result<OpenCard> choose_card(std::optional<OpenCard> found, const CardLookup& lookup) {
    if (!found) return lookup.no_reader;
    OpenCard& card = *found;
    if (card.state == CardState::none) return lookup.no_card;
    if (card.state == CardState::no_atr && lookup.no_atr) return *lookup.no_atr;
    // card is a reference, so returning it without the move would copy.
    return std::move(card);
}

}  // namespace vrk::modules::frames
