#include "modules/mod_beid/beid.hpp"

#include "core/log.hpp"
#include "modules/frames/open_card.hpp"

namespace vrk::modules::mod_beid::beid {

namespace {

// An unlisted reader and a reader without a card are not told apart; a card
// whose ATR the service did not send is served with an empty ATR.
constexpr frames::CardLookup kLookup{
    .no_reader = VRKError::ReaderError,
    .no_card = VRKError::ReaderError,
    .no_atr = std::nullopt,
    .using_reader = nullptr,
};

}  // namespace

bool check_atr(std::string_view atr) {
    log::Span span(kBeidLogTarget, "check_atr");
    return atr == kBeid18Atr;
}

boost::asio::awaitable<Result<std::pair<std::string, bool>>> get_atr_from_reader(std::string target,
                                                                                 std::string reader_id) {
    log::Span span(kBeidLogTarget, "get_atr_from_reader");
    auto finding = frames::find_card(std::move(target), std::move(reader_id));
    auto found = co_await std::move(finding);
    if (!found) co_return found.error();
    auto card = frames::choose_card(std::move(*found), kLookup);
    if (!card) co_return card.error();
    const bool v18 = check_atr(card->atr);
    co_return std::pair<std::string, bool>{std::move(card->atr), v18};
}

boost::asio::awaitable<Result<frames::CardInReader>> lookup(std::string target, std::string reader_id) {
    auto looking = get_atr_from_reader(std::move(target), std::move(reader_id));
    auto found = co_await std::move(looking);
    if (!found) co_return found.error();
    co_return frames::CardInReader{std::move(found->first), found->second ? kGeneration18 : kGeneration17};
}

}  // namespace vrk::modules::mod_beid::beid
