#include "ds/strict_json.hpp"

#include <set>
#include <stdexcept>
#include <vector>

#include "core/unicode.hpp"

namespace vrk::ds {

namespace {

// Nesting allowed anywhere in the document (skipped members included).
constexpr std::size_t kMaxDepth = 127;

using Json = nlohmann::json;

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

Result<Json, std::string> parse_strict_json(std::string_view text) {
    // nlohmann skips a byte-order mark; the formats have none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::string("the text starts with a byte-order mark");
    if (!unicode::is_valid_utf8(text)) return std::string("the text is not UTF-8");
    try {
        // Keys given twice are refused (the parser would keep the last one),
        // and nesting is bounded.
        std::vector<std::set<std::string>> keys;
        std::size_t depth = 0;
        const Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
            switch (event) {
                case Json::parse_event_t::object_start:
                    keys.emplace_back();
                    [[fallthrough]];
                case Json::parse_event_t::array_start:
                    if (++depth > kMaxDepth) throw Refused("nested too deep");
                    break;
                case Json::parse_event_t::object_end:
                    keys.pop_back();
                    [[fallthrough]];
                case Json::parse_event_t::array_end:
                    --depth;
                    break;
                case Json::parse_event_t::key:
                    if (!keys.back().insert(parsed.get<std::string>()).second)
                        throw Refused("member \"" + parsed.get<std::string>() + "\" given twice");
                    break;
                default:
                    break;
            }
            return true;
        };
        return Json::parse(text.begin(), text.end(), check);
    } catch (const Refused& e) {
        return std::string(e.what());
    } catch (const Json::parse_error& e) {
        // The library's own message quotes the bytes it last read.
        return "not JSON: syntax error at byte " + std::to_string(e.byte);
    } catch (const Json::exception& e) {
        return "not JSON: error " + std::to_string(e.id);
    }
}

}  // namespace vrk::ds
