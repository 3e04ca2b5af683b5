// Reads that gather one record from several card reads, chosen by name:
// a fixed table of steps walked in its order, each step reading one part
// into its member of the record.
//
//     constexpr std::array<ReadStep<AllData>, 3> kParts{{
//         {{"address"}, &read_address_into},
//         {{"picture"}, &read_picture_into},
//         {{"biometric", "rn"}, &read_biometric_into},
//     }};
//     co_return co_await read_selected<AllData>(kParts, target, reader_id, filter);
//
// Without a list every step runs; with one, a step runs when an element equals
// one of its names exactly (same bytes: no trimming, no case folding, no split
// at commas), once whatever the repetitions; an empty list runs none. Steps run
// one after another; the first failure is the result and nothing read before it
// is handed back.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commons/exceptions/vrk_error.hpp"

namespace vrk::modules::frames {

// Whether a step of these names runs for the filter (see above).
inline bool step_selected(const std::array<std::string_view, 2>& names,
                          const std::optional<std::vector<std::string>>& filter) {
    if (!filter) return true;
    return std::any_of(filter->begin(), filter->end(), [&names](const std::string& element) {
        return std::any_of(names.begin(), names.end(),
                           [&](std::string_view n) { return !n.empty() && n == element; });
    });
}

template <class Record>
struct ReadStep {
    // The names that select the step; unused entries stay empty.
    std::array<std::string_view, 2> names{};
    // Reads the part into its member of `into`.
    boost::asio::awaitable<Result<void>> (*read)(const std::string& target, const std::string& reader_id,
                                                 Record& into) = nullptr;

    bool selected_by(const std::optional<std::vector<std::string>>& filter) const {
        return step_selected(names, filter);
    }
};

template <class Record>
boost::asio::awaitable<Result<Record>> read_selected(std::span<const ReadStep<Record>> steps, std::string target,
                                                     std::string reader_id,
                                                     std::optional<std::vector<std::string>> filter) {
    Record out{};
    for (const ReadStep<Record>& step : steps) {
        if (!step.selected_by(filter)) continue;
        Result<void> done = co_await step.read(target, reader_id, out);
        if (!done) co_return done.error();
    }
    co_return out;
}

// The same walk for steps that need more than the address and the reader
// (a module's card call, with what the request brought): each step reads with
// the one `Context` of the request.
template <class Record, class Context>
struct ReadStepWith {
    std::array<std::string_view, 2> names{};
    boost::asio::awaitable<Result<void>> (*read)(const Context& context, Record& into) = nullptr;
};

template <class Record, class Context>
boost::asio::awaitable<Result<Record>> read_selected(std::span<const ReadStepWith<Record, Context>> steps,
                                                     const Context& context,
                                                     std::optional<std::vector<std::string>> filter) {
    Record out{};
    for (const ReadStepWith<Record, Context>& step : steps) {
        if (!step_selected(step.names, filter)) continue;
        auto reading = step.read(context, out);
        Result<void> done = co_await std::move(reading);
        if (!done) co_return done.error();
    }
    co_return out;
}

}  // namespace vrk::modules::frames
