// The reader records that the API hands to pages and token modules, and the
// lookups with which every card operation begins. Every lookup asks the
// card-access service afresh (one getReaders call over its own connection);
// nothing is cached.
//
// Identifiers are compared byte for byte: case-sensitive, nothing trimmed. When
// several listed readers match, the first in the service's order is taken. A
// listed reader without an identifier matches no identifier.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"
#include "core/record.hpp"
#include "reader.pb.h"

namespace vrk::modules::mod_readers {

inline constexpr std::string_view kReadersLogTarget = "vrk_api::modules::mod_readers::readers";

// {"atr":..,"description":[..],"modules":[..]}; "modules" left out when absent.
struct Card {
    std::string atr;
    std::vector<std::string> description;
    std::optional<std::vector<std::string>> modules;
    bool operator==(const Card&) const = default;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("atr", &Card::atr), field("description", &Card::description),
                          field("modules", &Card::modules)};
    }
};

// {"id":..,"name":..,"pinpad":..,"card":{..}}; "card" left out when absent.
struct Reader {
    std::string id;
    std::string name;
    bool pinpad = false;
    std::optional<Card> card;
    bool operator==(const Reader&) const = default;
    static constexpr auto fields() {
        using record::field;
        return std::tuple{field("id", &Reader::id), field("name", &Reader::name), field("pinpad", &Reader::pinpad),
                          field("card", &Reader::card)};
    }
};

// Diagnostic text forms for log lines, e.g.
//   Reader { id: "r1", name: "Reader One", pinpad: false, card: None }
std::string debug_string(const Card& c);
std::string debug_string(const Reader& r);
std::string debug_string(const reader::GoCard& c);
std::string debug_string(const reader::GoReader& r);
std::string debug_string(const std::vector<reader::GoReader>& readers);

// Whether the service reported a card in the reader (whatever the card holds).
inline bool holds_card(const reader::GoReader& r) { return r.has_card(); }

// The record without catalogue lookup: absent id and name become "none",
// an absent pinpad false; a card gets its ATR (empty when the service sent
// none), an empty description and no modules.
Reader to_reader(const reader::GoReader& r);

// As `to_reader`, but a card whose ATR the catalogue knows gets the one-element
// description and modules lists.
Reader to_reader_with_modules(const reader::GoReader& r);

// The readers the card-access service lists, in its order.
// SandboxConnectionError when it cannot be reached, ReaderError when the call fails.
boost::asio::awaitable<Result<std::vector<reader::GoReader>>> get_readers(std::string target);

// The listed readers that hold a card; absent when none does.
boost::asio::awaitable<Result<std::optional<std::vector<reader::GoReader>>>> get_readers_card_inserted(
    std::string target);

// The first listed reader with this identifier; ReaderNotFound when none.
boost::asio::awaitable<Result<Reader>> get_reader(std::string target, std::string id);

// The first listed reader with this identifier that holds a card; absent when
// none (an unknown reader and a reader without card alike).
boost::asio::awaitable<Result<std::optional<Reader>>> get_reader_card_inserted(std::string target,
                                                                               std::string id);

// The reader's PIN-pad flag; ReaderNotFound for an unknown reader.
boost::asio::awaitable<Result<bool>> is_ccid(std::string target, std::string id);

}  // namespace vrk::modules::mod_readers
