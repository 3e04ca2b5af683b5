/*
 * Runs the parts of a card row that don't depend on its types. The row handler awaits
 * find_module_card first, logs from its result, runs the card step, and reaches count_use only
 * once that step has succeeded. Inside the lookup, find_card asks the service and choose_card
 * applies the module's rule, so either can end the request with its error.
 */
#include "modules/frames/card_route.hpp"

#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "ds/ds_utils.hpp"

namespace vrk::modules::frames {

boost::asio::awaitable<Result<void>> count_use(Counted counted, const http::Request& request, std::string module,
                                               std::filesystem::path user_folder) {
    // Named first: g++ 12 destroys twice an argument built inside a co_await expression.
    using Op = boost::asio::awaitable<Result<void>> (*)(const http::Request&, std::string, std::filesystem::path);
    Op op = nullptr;
    switch (counted) {
        case Counted::none:
            break;
        case Counted::read:
            op = &ds::update_counters_read;
            break;
        case Counted::verify_pin:
            op = &ds::update_counters_verify_pin;
            break;
        case Counted::sign:
            op = &ds::update_counters_sign;
            break;
        case Counted::authenticate:
            op = &ds::update_counters_authenticate;
            break;
        case Counted::reset_pin:
            op = &ds::update_counters_reset_pin;
            break;
        case Counted::update_pin:
            op = &ds::update_counters_update_pin;
            break;
    }
    // Counted::none leaves op null: the call succeeds and nothing is counted.
    if (op == nullptr) co_return Result<void>{};
    auto counting = op(request, std::move(module), std::move(user_folder));
    co_return co_await std::move(counting);
}

boost::asio::awaitable<Result<CardInReader>> find_module_card(const CardModule& module, std::string target,
                                                              std::string reader_id) {
    // Declared outside the if so that an opened span lasts across the co_await and up to whichever
    // return ends the lookup.
    std::optional<log::Span> span;
    if (module.lookup_span) span.emplace(module.target, "get_atr_from_reader");
    auto finding = find_card(std::move(target), std::move(reader_id));
    auto found = co_await std::move(finding);
    if (!found) co_return found.error();
    auto card = choose_card(std::move(*found), module.lookup);
    if (!card) co_return card.error();
    // Must run before card->atr is moved out below, since the callback reads that string through a
    // view.
    const std::size_t generation = module.generation != nullptr ? module.generation(card->atr) : 0;
    // choose_card has already turned CardState::none into an error, so only no_atr can give false
    // here, and only when line_without_atr is off.
    const bool known = card->state == CardState::present || module.line_without_atr;
    co_return CardInReader{std::move(card->atr), generation, known};
}

void log_using_reader(std::string_view target, std::string_view reader_id, std::string_view atr) {
    log::event(target, log::Level::Info,
               "using reader:" + core::logged_page_text(reader_id) + " with ATR:" + std::string(atr));
}

}  // namespace vrk::modules::frames
