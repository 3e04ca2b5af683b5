// Over-long page text never makes an over-long log line. Every route of
// vrk-api's route table (api::api_modules) is sent requests in which one
// page-given field at a time is far longer than a log line may carry: each
// path parameter, the query values and header values the routes read, and
// each text member of the route's request body (derived from the body
// record's own field table). vrk-api logs at `trace`, against the card-access
// simulator and SoftHSM2; no line of its log may exceed 2 KiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/app.hpp"
#include "api/security_routes.hpp"
#include "core/base64.hpp"
#include "core/json_reader.hpp"
#include "gen_api/path_query.hpp"
#include "gen_api/requests.hpp"
#include "modules/mod_filex/filex_files.hpp"
#include "modules/mod_filex/filex_info.hpp"
#include "modules/mod_filex/filex_responses.hpp"
#include "modules/mod_filex/filex_transfer.hpp"
#include "modules/mod_filex/filex_types.hpp"
#include "modules/mod_pkcs11/pkcs11_config.hpp"
#include "modules/mod_print/print.hpp"
#include "modules/mod_readers/readers_routes.hpp"
#include "modules/mod_relo/relo_records.hpp"
#include "modules/mod_wacom/wacom.hpp"
#include "pkcs11/softhsm.hpp"
#include "support/api_with_simulator.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vrk::json::FieldSpec;
using vrk::json::Kind;
using vrk::json::specs_of;

// A body member; a path segment, query value or header (the request head
// holds at most 64 KiB, so these are shorter, and still twenty times what a
// line carries of them).
constexpr std::size_t kLongBody = 100 * 1024;
constexpr std::size_t kLongHead = 20 * 1024;
// The longest line allowed.
constexpr std::size_t kLongestLine = 2048;

// Page text that is plain on a line (every byte shows as itself), with some
// two-byte characters so that a cut has a character to keep whole.
std::string long_text(std::size_t bytes) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) text += i % 7 == 0 ? "\xC3\xA9" : "a";
    return text;
}

const std::string kAtr17 = "3B9894400AA503010101AD1310";

// The reader a module's routes name: one whose card the module takes.
std::string reader_of(std::string_view module) {
    static const std::map<std::string_view, std::string> readers{
        {"beid", "B"},     {"emv", "E"},    {"crelan", "E"},  {"luxid", "L"},           {"luxtrust", "T"},
        {"jcop3", "J"},    {"airbus", "A"}, {"readers", "B"}, {"remoteloading", "B"}};
    const auto found = readers.find(module);
    return found == readers.end() ? "HSM" : found->second;
}

// The normal value of a path parameter of a module's routes.
std::string normal_segment(std::string_view module, std::string_view parameter) {
    if (parameter == "aid") return "A0000000041010";
    if (parameter == "reader_id" || parameter == "id") return reader_of(module);
    return "x";
}

// ---- request bodies, from the records the routes read

// The record tables a route's body is read by, by route name (and, where two
// modules' routes share a name, by "<module> <name>"). A route that reads one
// of several records depending on its module lists them all: members of one
// record are read and dropped by the others.
using Tables = std::vector<std::span<const FieldSpec>>;

const std::map<std::string, Tables>& body_tables() {
    namespace gen = vrk::gen_api;
    namespace filex = vrk::modules::mod_filex;
    namespace relo = vrk::modules::mod_relo;
    static const Tables pin_tables{specs_of<gen::VerifyPinRequest>(), specs_of<gen::ChangePinRequest>(),
                                   specs_of<gen::ResetPinRequest>(), specs_of<gen::GetPinTryCounterRequest>()};
    static const std::map<std::string, Tables> tables{
        {"post_verify_pin", pin_tables},
        {"post_change_pin", pin_tables},
        {"post_reset_pin", pin_tables},
        {"post_pin_counter", pin_tables},
        {"post_sign", {specs_of<gen::SignRequest>()}},
        {"post_sign_raw", {specs_of<gen::SignRequest>()}},
        {"post_authenticate", {specs_of<gen::AuthenticationRequest>()}},
        {"post_validate_signature", {specs_of<gen::ValidateSignatureRequest>()}},
        {"wacom post_sign", {specs_of<vrk::modules::mod_wacom::WacomSignDataRequest>()}},
        {"post_print", {specs_of<vrk::modules::mod_print::PrintRequest>()}},
        {"post_encrypt", {specs_of<vrk::api::EncryptDataRequest>()}},
        {"post_decrypt", {specs_of<vrk::api::DecryptDataRequest>()}},
        {"set_pkcs11_config", {specs_of<vrk::modules::mod_pkcs11::PKCS11ConfigRequest>()}},
        {"post_open_session", {specs_of<relo::OpenSessionRequest>()}},
        {"post_close_session", {specs_of<relo::CloseSessionRequest>()}},
        {"post_card_present", {specs_of<relo::CloseSessionRequest>()}},
        {"post_atr", {specs_of<relo::AtrRequest>()}},
        {"post_ccid_features", {specs_of<relo::CcidFeaturesRequest>()}},
        {"post_ccid", {specs_of<relo::CcidRequest>()}},
        {"post_command", {specs_of<relo::CommandRequest>()}},
        {"post_commands", {specs_of<relo::CommandsRequest>()}},
        {"post_apdu", {specs_of<relo::ApduRequest>()}},
        {"post_apdus", {specs_of<relo::ApdusRequest>()}},
        {"post_create_type", {specs_of<filex::CreateTypeRequest>()}},
        {"post_create_type_dirs", {specs_of<filex::CreateTypeDirsRequest>()}},
        {"post_update_type", {specs_of<filex::UpdateTypeRequest>()}},
        {"post_delete_type", {specs_of<filex::TypeRequest>()}},
        {"post_list_types", {specs_of<filex::ListTypesRequest>()}},
        {"post_list_type", {specs_of<filex::TypeRequest>()}},
        {"post_exist_type", {specs_of<filex::TypeRequest>()}},
        {"post_exist_file", {specs_of<filex::ExistFileRequest>()}},
        {"post_access_mode", {specs_of<filex::GetAccessModeRequest>()}},
        {"post_create_dir", {specs_of<filex::CreateDirRequest>()}},
        {"post_copy_file", {specs_of<filex::CopyFileRequest>()}},
        {"post_move_file", {specs_of<filex::MoveFileRequest>()}},
        {"post_rename_file", {specs_of<filex::RenameFileRequest>()}},
        {"post_list_type_content", {specs_of<filex::ListTypeContentRequest>()}},
        {"post_list_content", {specs_of<filex::ListContentRequest>()}},
        {"post_file_info", {specs_of<filex::GetFileInfoRequest>()}},
        {"upload", {specs_of<filex::UploadFileRequest>()}},
    };
    return tables;
}

// Routes that read no body although their method may carry one.
bool reads_no_body(std::string_view name) { return name == "reset_pkcs11_config" || name == "delete_config"; }

// The query records the routes read; their text members get long values.
const Tables& query_tables() {
    static const Tables tables{specs_of<vrk::gen_api::FilterQuery>(), specs_of<vrk::gen_api::BulkQuery>(),
                               specs_of<vrk::modules::mod_readers::ReadersQuery>(),
                               specs_of<vrk::modules::mod_filex::PageQuery>()};
    return tables;
}

// The value a request carries in a text member normally: one the route takes,
// so that it goes as far as it can with the long one beside it.
std::string normal_text(std::string_view key, const std::string& type_folder) {
    static const std::map<std::string_view, std::string> values{
        {"pin", "1234"},        {"newPin", "4321"},   {"puk", "11111111"},      {"algorithm", "sha256"},
        {"data", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
        {"hash", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
        {"signedHash", "AAEC"}, {"id", "AQ=="},       {"entity", "e"},          {"type", "t"},
        {"fromType", "t"},      {"toType", "t"},      {"fileName", "f.txt"},    {"newFileName", "g.txt"},
        {"linux", vrk::test::kSoftHsmLibrary},        {"sessionId", "s1"},      {"cla", "00"},
        {"ins", "A4"},          {"p1", "04"},         {"p2", "00"},             {"le", "00"},
    };
    if (key == "initPath") return type_folder;
    const auto found = values.find(key);
    return found == values.end() ? "x" : found->second;
}

// Where a long value goes: the keys from the body's top down to a text member
// (a list's one element counts as the member).
using Slot = std::vector<std::string>;

// The body of a record's fields with normal values, the member at `slot`
// (when given) long. Optional members that are no text are left out.
json body_of(std::span<const FieldSpec> fields, const Slot* slot, std::size_t depth, const std::string& folder) {
    json body = json::object();
    for (const FieldSpec& f : fields) {
        const std::string key(f.key);
        if (body.contains(key)) continue;
        const bool here = slot != nullptr && slot->size() > depth && (*slot)[depth] == key;
        const std::string text = here && slot->size() == depth + 1 ? long_text(kLongBody) : normal_text(key, folder);
        switch (f.kind) {
            case Kind::text: body[key] = text; break;
            case Kind::text_list:
                body[key] = here || f.key == "initPath" ? json::array({text}) : json::array();
                break;
            case Kind::record: body[key] = body_of(f.fields, here ? slot : nullptr, depth + 1, folder); break;
            case Kind::record_list:
                body[key] = json::array({body_of(f.fields, here ? slot : nullptr, depth + 1, folder)});
                break;
            case Kind::boolean:
                if (f.required) body[key] = false;
                break;
            case Kind::u64:
            case Kind::i32:
                if (f.required) body[key] = 1;
                break;
            case Kind::enumeration:
                if (f.required) body[key] = std::string(f.names.front());
                break;
        }
    }
    return body;
}

// Every text member of a record's fields, nested ones too.
void slots_of(std::span<const FieldSpec> fields, Slot prefix, std::vector<Slot>& out) {
    for (const FieldSpec& f : fields) {
        Slot here = prefix;
        here.emplace_back(f.key);
        if (std::find(out.begin(), out.end(), here) != out.end()) continue;
        if (f.kind == Kind::text || f.kind == Kind::text_list) out.push_back(std::move(here));
        if (f.kind == Kind::record || f.kind == Kind::record_list) slots_of(f.fields, std::move(here), out);
    }
}

// One body per text member of the tables, that member long.
std::vector<std::string> long_bodies(const Tables& tables, const std::string& folder) {
    std::vector<FieldSpec> merged;
    for (const auto& table : tables) merged.insert(merged.end(), table.begin(), table.end());
    std::vector<Slot> slots;
    slots_of(merged, {}, slots);
    std::vector<std::string> bodies;
    for (const Slot& slot : slots) bodies.push_back(body_of(merged, &slot, 0, folder).dump());
    return bodies;
}

// The multipart forms of the streamed file receipt, one part at a time long
// (the file part's name within the 8 KiB a part's head may have).
const std::string kBoundary = "----long-page-text";

std::vector<std::string> long_forms() {
    const std::string& boundary = kBoundary;
    const auto form = [&](std::map<std::string, std::string> fields, const std::string& file_name) {
        std::string body;
        for (const auto& [name, value] : fields)
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
                    "\r\n";
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\ncontent\r\n--" + boundary + "--\r\n";
        return body;
    };
    const std::map<std::string, std::string> normal{{"entity", "e"}, {"type", "t"}, {"fileName", "f.txt"}};
    std::vector<std::string> forms;
    for (const std::string key : {"entity", "type", "fileName", "relPath"}) {
        auto fields = normal;
        fields[key] = long_text(kLongBody);
        forms.push_back(form(fields, "f.txt"));
    }
    auto unnamed = normal;
    unnamed.erase("fileName");
    forms.push_back(form(unnamed, long_text(7 * 1024)));
    return forms;
}

// ---- the requests

struct Request {
    bool changes_state = false;
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Routes that change what other routes find (the file-exchange store, the
// PKCS#11 library paths, the device keys): sent one at a time after the
// others, the state put back after each.
bool changes_state(std::string_view name) {
    return name == "set_pkcs11_config" || name == "reset_pkcs11_config" || name == "get_device_key_rotate" ||
           name == "delete_config" || name == "post_create_type" || name == "post_create_type_dirs" ||
           name == "post_update_type" || name == "post_delete_type";
}

class LongPageText : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
        data_home_ = new vrk::test::TempDir();
        outside_ = new vrk::test::TempDir();
        type_folder_ = new std::string(fs::canonical(outside_->path()).string());
        auto& hsm = vrk::test::SoftHsm::instance();
        start({.scenario = scenario(),
               .args = {"-k", "--cors", vrk::base64::encode(long_origin())},
               .log = "trace",
               .env = {{"SOFTHSM2_CONF", hsm.conf().string()}, {"XDG_DATA_HOME", data_home_->path().string()}}});
    }
    static void TearDownTestSuite() {
        ApiWithSimulator::TearDownTestSuite();
        delete type_folder_;
        delete outside_;
        delete data_home_;
    }
    static json scenario() {
        const auto card = [](const char* id, const std::string& atr) {
            return json{{"id", id}, {"name", std::string("Reader ") + id}, {"pinpad", false}, {"card", {{"atr", atr}}}};
        };
        return {{"readers",
                 {card("B", kAtr17), card("E", "3B6800000073C84013009000"),
                  card("L", "3B8F800180318065B0850300EF120FFF82900073"),
                  card("T", "3B7F96000080318065B0846160FB120FFD829000"), card("J", "3B8A80014A434F5033315F5641"),
                  card("A", "3B7F96000080318065B0850300EF120FFF82900073"),
                  {{"id", "HSM"}, {"name", vrk::test::SoftHsm::instance().slot_description()}}}}};
    }
    // An origin the CORS list admits, so that its requests reach the routes.
    static const std::string& long_origin() {
        static const std::string origin = [] {
            std::string host;
            while (host.size() < kLongHead) host += "abcdefghijklmnopqrstuvwxyz0123456789.";
            return "https://" + host + "example";
        }();
        return origin;
    }

    // The state every request starts from: type "t" of entity "e" bound to
    // the type folder (with a file "f.txt"), SoftHSM2 as the PKCS#11 library.
    static void put_state_back(const std::string& store) {
        vrk::test::write_text(api().folder() / "file-exchange.json", store);
        ASSERT_EQ(post("/v3/modules/pkcs11/apps/token/config", {{"linux", vrk::test::kSoftHsmLibrary}}).status, 200);
    }

    // Every route, each page-given field long in turn.
    static std::vector<Request> requests() {
        std::vector<Request> all;
        for (const auto* module : vrk::api::api_modules(true)) {
            const bool v3 = module->mount == vrk::gen_api::Mount::v3;
            for (const auto& route : module->routes) {
                const std::string method(route.method);
                const std::string pattern = (v3 ? "/v3" : "") + std::string(route.pattern);
                const std::string name(route.name);
                const std::string label = method + " " + pattern;
                const bool state = changes_state(name);
                // The path, each parameter in turn long (npos: none).
                const auto path = [&](std::size_t long_one) {
                    std::string out;
                    std::size_t index = 0;
                    for (std::size_t at = 0; at < pattern.size();) {
                        const auto open = pattern.find('{', at);
                        if (open == std::string::npos) {
                            out += pattern.substr(at);
                            break;
                        }
                        const auto close = pattern.find('}', open);
                        out += pattern.substr(at, open - at);
                        const auto parameter = pattern.substr(open + 1, close - open - 1);
                        out += index++ == long_one ? long_text(kLongHead) : normal_segment(module->name, parameter);
                        at = close + 1;
                    }
                    return out;
                };
                const std::size_t parameters = std::count(pattern.begin(), pattern.end(), '{');
                // The body a request carries beside a long path or query: the
                // normal one of its record.
                std::vector<std::string> bodies;
                std::vector<std::pair<std::string, std::string>> content{{"Content-Type", "application/json"}};
                std::string normal_body;
                if (route.body == vrk::http::Body::streamed) {
                    bodies = long_forms();
                    content = {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}};
                } else if (const auto found = [&] {
                               const auto own = body_tables().find(std::string(module->name) + " " + name);
                               return own != body_tables().end() ? own : body_tables().find(name);
                           }();
                           found != body_tables().end()) {
                    std::vector<FieldSpec> merged;
                    for (const auto& table : found->second) merged.insert(merged.end(), table.begin(), table.end());
                    normal_body = body_of(merged, nullptr, 0, *type_folder_).dump();
                    bodies = long_bodies(found->second, *type_folder_);
                } else if (method != "GET" && !reads_no_body(name)) {
                    ADD_FAILURE() << label << " (" << name << "): give its body record in body_tables()";
                }
                for (std::size_t i = 0; i < parameters; ++i)
                    all.push_back({state, method, path(i), normal_body, content});
                std::string query = "?";
                for (const auto& table : query_tables())
                    for (const FieldSpec& f : table)
                        if (f.kind == Kind::text || f.kind == Kind::text_list)
                            query += std::string(f.key) + "=" + long_text(kLongHead / 2) + "&";
                query.pop_back();
                auto headers = content;
                headers.emplace_back("User-Agent", long_text(kLongHead / 2));
                headers.emplace_back("x-vrk-billing-tag", long_text(kLongHead / 2));
                headers.emplace_back("Origin", long_origin());
                all.push_back({state, method, path(std::string::npos) + query, normal_body, headers});
                for (auto& body : bodies)
                    all.push_back({state, method, path(std::string::npos), std::move(body), content});
            }
        }
        return all;
    }

    static inline vrk::test::TempDir* data_home_ = nullptr;
    static inline vrk::test::TempDir* outside_ = nullptr;
    static inline std::string* type_folder_ = nullptr;
};

// The lines longer than kLongestLine, cut for the failure message.
std::vector<std::string> long_lines(const std::string& log) {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.size() > kLongestLine)
            found.push_back(std::to_string(line.size()) + " bytes: " + line.substr(0, 300) + " ...");
    return found;
}

TEST_F(LongPageText, NoLogLineOfAnyRouteExceedsTwoKibibytes) {
    vrk::test::write_text(fs::path(*type_folder_) / "f.txt", "content");
    ASSERT_EQ(post("/v3/modules/fileexchange/apps/file/create-type",
                   {{"entity", "e"}, {"type", "t"}, {"initPath", {*type_folder_}}})
                  .status,
              200);
    const std::string store = vrk::test::read_text(api().folder() / "file-exchange.json");
    put_state_back(store);
    const std::size_t from = output().size();

    // Requests of routes that change state go one at a time, the others four at once.
    std::vector<Request> shared;
    std::vector<Request> one_by_one;
    for (auto& request : requests()) (request.changes_state ? one_by_one : shared).push_back(std::move(request));
    ASSERT_FALSE(shared.empty());
    ASSERT_FALSE(one_by_one.empty());

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> answered{0};
    // Answered by a route: not refused for its size before any route ran.
    const auto send = [](const Request& r) {
        const long status = api().request(r.method, r.path, r.body, {.headers = r.headers}).status;
        return status != 0 && status != 413 && status != 431;
    };
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            for (std::size_t n = next++; n < shared.size(); n = next++) {
                try {
                    if (send(shared[n])) ++answered;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& sender : senders) sender.join();
    for (const Request& r : one_by_one) {
        try {
            if (send(r)) ++answered;
        } catch (const std::exception&) {
        }
        put_state_back(store);
    }
    // Every request reached its route.
    EXPECT_EQ(answered.load(), shared.size() + one_by_one.size());

    // A request after all others fences the log: once its line is out, theirs are.
    const std::size_t fence = output().size();
    EXPECT_EQ(get("/device-key").status, 200);
    ASSERT_TRUE(logged("get_device_key", fence));
    const std::string log = output().substr(from);
    // The long values reached the lines that carry them, cut.
    EXPECT_NE(log.find("\xE2\x80\xA6[cut, "), std::string::npos);
    const auto found = long_lines(log);
    EXPECT_TRUE(found.empty()) << found.size() << " lines longer than " << kLongestLine << " bytes, the first:\n"
                               << (found.empty() ? std::string() : found.front());
}

}  // namespace
