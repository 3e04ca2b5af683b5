#include "modules/mod_readers/readers_routes.hpp"

#include <mutex>
#include <utility>

#include "commons/exceptions/vrk_error.hpp"
#include "commons/response.hpp"
#include "commons/utils/settings.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace vrk::modules::mod_readers {

namespace {

std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            tokens.emplace_back(text.substr(start));
            return tokens;
        }
        tokens.emplace_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// The host the request names: a Forwarded "host=", else X-Forwarded-Host, else Host.
std::string request_host(const http::Request& request) {
    if (auto forwarded = request.headers.first("forwarded")) {
        const std::string_view f = *forwarded;
        for (std::size_t pos = 0; pos < f.size();) {
            auto end = f.find_first_of(";,", pos);
            if (end == std::string_view::npos) end = f.size();
            std::string_view part = f.substr(pos, end - pos);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            if (part.size() > 5 && unicode::to_lower(part.substr(0, 5)) == "host=") {
                std::string_view value = part.substr(5);
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                return std::string(value);
            }
            pos = end + 1;
        }
    }
    if (auto host = request.headers.first("x-forwarded-host")) return std::string(*host);
    if (auto host = request.headers.first("host")) return std::string(*host);
    return {};
}

}  // namespace

gen_api::Extracted<ReadersQuery> read_readers_query(std::string_view query) {
    ReadersQuery q;
    for (auto& [name, value] : gen_api::parse_form(query)) {
        if (name == "excluded") {
            if (q.excluded) return {std::nullopt, "duplicate field `excluded`"};
            q.excluded = std::move(value);
        } else if (name == "cardInserted") {
            if (q.card_inserted) return {std::nullopt, "duplicate field `cardInserted`"};
            if (value == "true") {
                q.card_inserted = true;
            } else if (value == "false") {
                q.card_inserted = false;
            } else {
                return {std::nullopt, "provided string was not `true` or `false`"};
            }
        }
    }
    return {std::move(q), {}};
}

std::vector<reader::GoReader> filter_readers(std::vector<reader::GoReader> readers, const ReadersQuery& query) {
    if (query.card_inserted) {
        const bool wanted = *query.card_inserted;
        std::erase_if(readers, [&](const reader::GoReader& r) { return holds_card(r) != wanted; });
    }
    if (query.excluded && !query.excluded->empty()) {
        std::vector<std::string> tokens = split_commas(*query.excluded);
        for (auto& token : tokens) token = unicode::to_lower(token);
        std::erase_if(readers, [&](const reader::GoReader& r) {
            const std::string name = unicode::to_lower(r.has_name() ? r.name().value() : std::string());
            for (const auto& token : tokens)
                if (name.find(token) != std::string::npos) return true;
            return false;
        });
    }
    return readers;
}

boost::asio::awaitable<http::Response> readers(gen_api::Ctx& ctx, gen_api::Query<ReadersQuery> query) {
    log::Span span(kReadersLogTarget, "readers");
    log::event(kReadersLogTarget, log::Level::Debug, "Readers-Host: " + request_host(ctx.request));
    auto listed = co_await get_readers(ctx.app.app_state->grpc_url);
    if (!listed) co_return error_response(listed.error());
    std::vector<reader::GoReader> kept = std::move(listed).value();
    if (query.value.card_inserted) {
        ReadersQuery cards_only;
        cards_only.card_inserted = query.value.card_inserted;
        kept = filter_readers(std::move(kept), cards_only);
    }
    if (log::enabled(kReadersLogTarget, log::Level::Debug)) {
        const auto& excluded = query.value.excluded;
        log::event(kReadersLogTarget, log::Level::Debug,
                   "=====> Exclusion list: " + (excluded ? "Some(" + log::quoted(*excluded) + ")" : std::string("None")));
    }
    ReadersQuery exclusion_only;
    exclusion_only.excluded = query.value.excluded;
    kept = filter_readers(std::move(kept), exclusion_only);
    if (log::enabled(kReadersLogTarget, log::Level::Debug))
        log::event(kReadersLogTarget, log::Level::Debug, "selected readers [after filtering]: " + debug_string(kept));
    std::vector<Reader> answer;
    answer.reserve(kept.size());
    for (const auto& r : kept) answer.push_back(to_reader_with_modules(r));
    co_return commons::data_response(std::move(answer));
}

boost::asio::awaitable<http::Response> reader_by_id(gen_api::Ctx& ctx, gen_api::Path<gen_api::ReaderByIdPath> path) {
    log::Span span(kReadersLogTarget, "reader_by_id");
    auto found = co_await get_reader(ctx.app.app_state->grpc_url, std::move(path.value.id));
    if (!found) co_return error_response(found.error());
    co_return commons::data_response(std::move(found).value());
}

void configure_module(http::Router::Scope& scope, const gen_api::AppDataHandle& data) {
    scope.add("GET", "/readers", gen_api::handler<gen_api::Query<ReadersQuery>>(data, readers));
    scope.add("GET", "/readers/{id}", gen_api::handler<gen_api::Path<gen_api::ReaderByIdPath>>(data, reader_by_id));
    // Every worker configures its own application; the module is listed once.
    static std::once_flag listed;
    std::call_once(listed, [] { commons::utils::append_to_loaded_mods("readers"); });
}

}  // namespace vrk::modules::mod_readers
