// The first step of every card route: find the addressed reader and the state
// of its card. The module's descriptor says what each state answers and writes
// the module's own "using reader" line.
//
//     constexpr frames::CardLookup kLookup{
//         .no_reader = VRKError::ReaderError,
//         .no_card = VRKError::ReaderError,
//         .no_atr = VRKError::CardNotPresent,
//         .using_reader = [](std::string_view id, const frames::OpenCard& card) {
//             log::event(kTarget, log::Level::Info, "using reader:" + std::string(id) + " with ATR:" + card.atr);
//         },
//     };
//     auto card = co_await frames::open_card(ctx, path.value.reader_id, kLookup);
//     if (!card) co_return card.error();
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "gen_api/route.hpp"
#include "reader.pb.h"

namespace vrk::modules::frames {

// What the service reports in the reader.
enum class CardState {
    none,     // the reader holds no card
    no_atr,   // a card whose ATR the service did not send
    present,  // a card with its ATR
};

struct OpenCard {
    reader::GoReader reader;  // as the service listed it
    CardState state = CardState::none;
    std::string atr;          // the ATR exactly as sent; empty unless present
};

// The same lookup, told apart (no error chosen yet): absent when no listed
// reader has the identifier. A reader holding a card wins over an earlier one
// with the same identifier that holds none; among equals the first listed.
boost::asio::awaitable<Result<std::optional<OpenCard>>> find_card(std::string target, std::string reader_id);

struct CardLookup {
    // The identifier names no listed reader.
    VRKError no_reader = VRKError::ReaderError;
    // The reader holds no card.
    VRKError no_card = VRKError::ReaderError;
    // A card without an ATR; absent: served, with an empty ATR.
    std::optional<VRKError> no_atr{};
    // Logs the module's line about the reader in use, once the card is accepted.
    void (*using_reader)(std::string_view reader_id, const OpenCard& card) = nullptr;
};

// The card of `find_card`'s outcome, or the error the lookup chooses for it.
// Writes no line (open_card adds the "using reader" line).
Result<OpenCard> choose_card(std::optional<OpenCard> found, const CardLookup& lookup);

// The reader and card for a route, or the error the lookup chooses; a listing
// that fails answers its own error (SandboxConnectionError, ReaderError).
boost::asio::awaitable<Result<OpenCard>> open_card(gen_api::Ctx& ctx, std::string_view reader_id,
                                                   const CardLookup& lookup);

}  // namespace vrk::modules::frames
