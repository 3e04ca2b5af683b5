/*
 * Fetches the reader list from the card-access service and derives the other lookups from it.
 * get_readers makes the one gRPC call; the remaining coroutines await it, pass its error on, and
 * then filter or search the returned messages. Matches become plain Reader records through
 * to_reader, while to_reader_with_modules adds what the ATR catalogue knows. No state is shared
 * between calls, so two lookups in a row may see different readers.
 */
#include "modules/mod_readers/readers.hpp"

#include <google/protobuf/empty.pb.h>

#include <utility>

#include "core/log.hpp"
#include "modules/mod_atr/atr.hpp"
#include "modules/mod_grpc/card_call.hpp"
#include "modules/mod_grpc/methods/reader.hpp"

namespace vrk::modules::mod_readers {

namespace {

void append_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ", ";
        out += log::quoted(items[i]);
    }
    out += ']';
}

// Keeps an absent value apart from an empty one in the log: absent gives None, while a present
// empty text still gives Some with empty quotes.
std::string optional_text(bool present, const std::string& value) {
    return present ? "Some(" + log::quoted(value) + ")" : "None";
}

// Presence is tested before the text, since protobuf reads an absent id as empty text and an empty
// search id would otherwise match a reader that has none.
bool matches_id(const reader::GoReader& r, std::string_view id) { return r.has_id() && r.id().value() == id; }

}  // namespace

std::string debug_string(const Card& c) {
    std::string out = "Card { atr: " + log::quoted(c.atr) + ", description: ";
    append_list(out, c.description);
    out += ", modules: ";
    if (c.modules) {
        out += "Some(";
        append_list(out, *c.modules);
        out += ")";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

std::string debug_string(const Reader& r) {
    return "Reader { id: " + log::quoted(r.id) + ", name: " + log::quoted(r.name) +
           ", pinpad: " + (r.pinpad ? "true" : "false") +
           ", card: " + (r.card ? "Some(" + debug_string(*r.card) + ")" : std::string("None")) + " }";
}

// The value argument is evaluated even when the ATR is absent. Protobuf then yields the default
// empty text, and the presence flag makes the result None.
std::string debug_string(const reader::GoCard& c) {
    return "GoCard { atr: " + optional_text(c.has_atr(), c.atr().value()) + " }";
}

std::string debug_string(const reader::GoReader& r) {
    std::string pinpad = "None";
    // Three states stay visible here, None, Some(true) and Some(false), whereas to_reader folds
    // the first and the last into false.
    if (r.has_pinpad()) pinpad = std::string("Some(") + (r.pinpad().value() ? "true" : "false") + ")";
    return "GoReader { id: " + optional_text(r.has_id(), r.id().value()) +
           ", name: " + optional_text(r.has_name(), r.name().value()) + ", pinpad: " + pinpad +
           ", card: " + (r.has_card() ? "Some(" + debug_string(r.card()) + ")" : std::string("None")) + " }";
}

std::string debug_string(const std::vector<reader::GoReader>& readers) {
    std::string out = "[";
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug_string(readers[i]);
    }
    out += ']';
    return out;
}

Reader to_reader(const reader::GoReader& r) {
    Reader out;
    // The word "none" is only a filler in the outgoing record. Lookups compare the service's own
    // message, so asking for the id "none" does not find a reader that lacks one.
    out.id = r.has_id() ? r.id().value() : "none";
    out.name = r.has_name() ? r.name().value() : "none";
    out.pinpad = r.has_pinpad() && r.pinpad().value();
    // The card is created whenever the service reports one, even without an ATR; an unset optional
    // is what tells callers that the reader is empty.
    if (r.has_card()) out.card = Card{r.card().atr().value(), {}, std::nullopt};
    return out;
}

Reader to_reader_with_modules(const reader::GoReader& r) {
    Reader out = to_reader(r);
    if (out.card) {
        // An ATR the catalogue does not know leaves the card as to_reader made it: description an
        // empty list, modules absent. For a known one, the second half of the pair becomes the
        // description and the first half the module.
        if (auto found = mod_atr::resolve_modules(out.card->atr)) {
            out.card->description = {std::move(found->second)};
            out.card->modules = std::vector<std::string>{std::move(found->first)};
        }
    }
    return out;
}

// The target is taken by value so that the text lives in the coroutine frame for as long as the
// call is suspended.
boost::asio::awaitable<Result<std::vector<reader::GoReader>>> get_readers(std::string target) {
    log::Span span(kReadersLogTarget, "get_readers");
    const google::protobuf::Empty request;
    Result<reader::GoReaders> reply = co_await mod_grpc::card_call(
        target, mod_grpc::methods::reader::G_Reader_Service::getReaders, request, VRKError::ReaderError);
    if (!reply) co_return reply.error();
    std::vector<reader::GoReader> readers;
    readers.reserve(static_cast<std::size_t>(reply->reader_size()));
    // The mutable list is used so that the messages can be moved out of the reply, which is
    // discarded afterwards.
    for (auto& r : *reply->mutable_reader()) readers.push_back(std::move(r));
    co_return readers;
}

boost::asio::awaitable<Result<std::optional<std::vector<reader::GoReader>>>> get_readers_card_inserted(
    std::string target) {
    log::Span span(kReadersLogTarget, "get_readers_card_inserted");
    auto readers = co_await get_readers(std::move(target));
    if (!readers) co_return readers.error();
    std::vector<reader::GoReader> kept;
    for (auto& r : *readers)
        if (holds_card(r)) kept.push_back(std::move(r));
    // An empty result is turned into an absent one, so a caller that gets a list can rely on at
    // least one element. With three readers listed and a card only in the second, the list has one
    // entry.
    if (kept.empty()) co_return std::optional<std::vector<reader::GoReader>>{};
    co_return std::optional<std::vector<reader::GoReader>>{std::move(kept)};
}

boost::asio::awaitable<Result<Reader>> get_reader(std::string target, std::string id) {
    log::Span span(kReadersLogTarget, "get_reader");
    auto readers = co_await get_readers(std::move(target));
    if (!readers) co_return readers.error();
    // The search runs on the raw messages and converts only the match, stopping at the first one.
    for (const auto& r : *readers)
        if (matches_id(r, id)) co_return to_reader(r);
    co_return VRKError::ReaderNotFound;
}

boost::asio::awaitable<Result<std::optional<Reader>>> get_reader_card_inserted(std::string target,
                                                                               std::string id) {
    log::Span span(kReadersLogTarget, "get_reader_card_inserted");
    auto readers = co_await get_readers(std::move(target));
    if (!readers) co_return readers.error();
    // Both conditions must hold for the same entry. If two listed readers share the id and only
    // the second holds a card, the second is returned, whereas get_reader would return the first.
    for (const auto& r : *readers)
        if (holds_card(r) && matches_id(r, id)) co_return std::optional<Reader>{to_reader(r)};
    co_return std::optional<Reader>{};
}

boost::asio::awaitable<Result<bool>> is_ccid(std::string target, std::string id) {
    log::Span span(kReadersLogTarget, "is_ccid");
    auto found = co_await get_reader(std::move(target), std::move(id));
    if (!found) co_return found.error();
    // The flag comes from the converted record, so a reader whose PIN-pad state the service did
    // not report answers false rather than an error.
    co_return found->pinpad;
}

}  // namespace vrk::modules::mod_readers
