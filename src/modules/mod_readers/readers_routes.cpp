/*
 * Answers the two reader routes by fetching the current list, narrowing it and converting what
 * remains. The list route filters by card state, then by excluded names, and only then adds
 * catalogue data; the single-reader route hands its id straight to get_reader. The filter is a
 * plain function without network access, which the list route calls twice so that it can log
 * between the stages.
 */
#include "modules/mod_readers/readers_routes.hpp"

#include <ranges>
#include <utility>

#include "core/log.hpp"
#include "core/text_cut.hpp"
#include "core/unicode.hpp"

namespace vrk::modules::mod_readers {

namespace {

void debug(const std::string& message) { log::event(kReadersLogTarget, log::Level::Debug, message); }

}  // namespace

std::vector<reader::GoReader> filter_readers(std::vector<reader::GoReader> readers, const ReadersQuery& query) {
    if (query.card_inserted) {
        const bool wanted = *query.card_inserted;
        // The flag works both ways: true drops the readers without a card, false drops those with
        // one, and an absent flag skips this step.
        std::erase_if(readers, [&](const reader::GoReader& r) { return holds_card(r) != wanted; });
    }
    if (query.excluded && !query.excluded->empty()) {
        std::vector<std::string> tokens;
        // Spaces around commas stay part of the token: "Foo, Bar" gives "foo" and " bar", and the
        // second matches only names with a space before "bar".
        for (const auto token : std::views::split(std::string_view(*query.excluded), ','))
            tokens.push_back(unicode::to_lower(std::string_view(token.begin(), token.end())));
        std::erase_if(readers, [&](const reader::GoReader& r) {
            // A reader without a name is compared as empty text, so no non-empty token can exclude
            // it.
            const std::string name = unicode::to_lower(r.has_name() ? r.name().value() : std::string());
            return std::ranges::any_of(tokens, [&](const auto& token) { return name.find(token) != std::string::npos; });
        });
    }
    return readers;
}

boost::asio::awaitable<Result<std::vector<Reader>>> readers(gen_api::Ctx& ctx, gen_api::Query<ReadersQuery> query) {
    debug("Readers-Host: " + core::logged_page_text(http::request_host(ctx.request)));
    auto listed = co_await get_readers(ctx.app.app_state->grpc_url);
    if (!listed) co_return listed.error();
    // The braces fill ReadersQuery in field order, excluded first and card_inserted second.
    // Leaving one absent switches that filter off, so this call and the later one together give
    // the same result as a single call with both.
    auto kept = filter_readers(std::move(listed).value(), {std::nullopt, query.value.card_inserted});
    if (log::enabled(kReadersLogTarget, log::Level::Debug)) {
        const auto& excluded = query.value.excluded;
        debug("=====> Exclusion list: " +
              (excluded ? "Some(" + log::quoted(core::logged_page_text(*excluded)) + ")" : std::string("None")));
    }
    kept = filter_readers(std::move(kept), {query.value.excluded, std::nullopt});
    // The level is tested first so that the text for the whole list is built only when it will be
    // logged.
    if (log::enabled(kReadersLogTarget, log::Level::Debug)) debug("selected readers [after filtering]: " + debug_string(kept));
    std::vector<Reader> answer;
    answer.reserve(kept.size());
    // Catalogue lookups come after the filtering, so none is spent on a reader that was left out.
    for (const auto& r : kept) answer.push_back(to_reader_with_modules(r));
    co_return answer;
}

boost::asio::awaitable<Result<Reader>> reader_by_id(gen_api::Ctx& ctx, gen_api::Path<gen_api::ReaderByIdPath> path) {
    // Moving the id out of the path is fine because the coroutine's parameter takes it over by
    // value and nothing reads it here again.
    auto found = get_reader(ctx.app.app_state->grpc_url, std::move(path.value.id));
    co_return co_await std::move(found);
}

constexpr gen_api::Route kRoutes[] = {
    gen_api::route<readers>("GET", "/readers", "readers"),
    gen_api::route<reader_by_id>("GET", "/readers/{id}", "reader_by_id"),
};

constexpr gen_api::Module kModule{"readers", kReadersLogTarget, gen_api::Mount::v3, kRoutes};

}  // namespace vrk::modules::mod_readers
