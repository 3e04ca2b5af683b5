/*
 * Starts vrk-api in a folder of its own, sends it requests and checks what comes back. A start
 * fills the folder before the process is made, since the program and its simulator find their
 * files there. Answers pass through data_of or error_of, which fail the running test and still
 * return a value, so a test goes on after a bad answer. The simulator is steered through its
 * scenario file and observed through its journal, of which a byte offset marks the part that
 * belongs to the current test. The fixture keeps one instance in static members for a whole suite
 * and resets scenario and mark before each test.
 */
#include "support/api_with_simulator.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>

#include "support/ports.hpp"
#include "support/test_key.hpp"
#include "support/tls_pair.hpp"
#include "support/unprivileged.hpp"

namespace vrk::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Left out by journal() when no method is named; a test that wants these calls names the method or
// uses journal_all().
constexpr const char* kInfoMethod = "/info.G_Info_Service/getInfo";

// Whole, then renamed into place, so the simulator never reads half a file.
void write_atomically(const fs::path& file, const std::string& text) {
    // The temporary file lies in the target's own folder, so the rename stays within one file
    // system and replaces an existing file in one step.
    const fs::path tmp = file.string() + ".tmp";
    write_text(tmp, text);
    fs::rename(tmp, file);
}

// Header names compare without regard to case, so "content-type" finds a caller's "Content-Type".
// The length check comes first because the loop indexes both names with the same i. The casts are
// needed since tolower is undefined for negative char values.
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return true;
    }
    return false;
}

}  // namespace

// Cuts text without parsing or verifying it. In {"success":true,"data":{"a":1},"signature":"x"}
// the first mark is at 16 and the last at 30, so 7 characters are taken from 23: {"a":1}.
// Searching for the signature from the back keeps a "signature" member inside the data from ending
// the cut early.
std::string data_text(const HttpAnswer& answer) {
    const auto start = answer.body.find("\"data\":");
    const auto end = answer.body.rfind(",\"signature\"");
    if (start == std::string::npos || end == std::string::npos) return "";
    return answer.body.substr(start + 7, end - start - 7);
}

// Each entry must be an object with a string "method"; operator[] on a const json does not cope
// with a missing key.
std::vector<std::string> methods_of(const std::vector<json>& calls) {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call["method"].get<std::string>());
    return names;
}

std::string client_marker() {
    const char* value = std::getenv("VRK_CLIENT_MARKER");
    return value != nullptr && *value != '\0' ? value : "vrk-web-client";
}

// folder_ already holds a default TempDir here; the unprivileged case replaces it before launch()
// writes anything into it.
ApiInstance::ApiInstance(ApiOptions options) : unprivileged_(options.unprivileged) {
    if (unprivileged_) folder_.emplace(unprivileged_root());
    // A port that is free when it is chosen can be taken by another program
    // before vrk-api binds it, which ends vrk-api. Such a start is made again,
    // in a fresh folder.
    constexpr int kStarts = 3;
    // With `wait` off there is exactly one launch and no look at its outcome. Otherwise port()
    // blocks until the start is decided, and the third launch is kept even if it failed, for the
    // caller to find port() at 0.
    for (int start = 1;; ++start) {
        launch(options);
        if (!options.wait || port() != 0 || start == kStarts) break;
        // Only a vrk-api that ended is started again. The registry it starts
        // shares its output, and says the same of a port it finds taken.
        if (!process_->has_exited() || output().find("Address already in use") == std::string::npos) break;
        // Takes the exit code of the failed start, then ends the process object before emplace
        // destroys the TempDir it ran in.
        process_->wait_exit();
        process_.reset();
        if (options.unprivileged)
            folder_.emplace(unprivileged_root());
        else
            folder_.emplace();
    }
}

// Everything is written before the process is made. The extra files come last, so an entry named
// "scenario.json" or "vrk.pem" replaces the one written above it.
void ApiInstance::launch(const ApiOptions& options) {
    if (options.tls) copy_tls_pair(folder());
    write_atomically(folder() / "scenario.json", options.scenario.dump());
    for (const auto& [name, content] : options.files) write_atomically(folder() / name, content);
    const fs::path simulators = options.unprivileged ? unprivileged_simulator_folder() : simulator_folder();
    std::vector<std::string> args = {"-U",    folder().string(), "--standalone", "--log", options.log,
                                     "-r",    simulators.string()};
    // Relies on the order of the list above: index 0 is "-U", 1 the folder, 2 "--standalone". An
    // option put in front of it has to move this index too.
    if (!options.standalone) args.erase(args.begin() + 2);
    if (options.given_ports) {
        const int api_port = unused_port();
        // Nothing here holds the first port, so the second draw is repeated until the two differ.
        int card_access_port = unused_port();
        while (card_access_port == api_port) card_access_port = unused_port();
        args.insert(args.end(), {"-p", std::to_string(api_port), "-g", std::to_string(card_access_port)});
    }
    args.insert(args.end(), options.args.begin(), options.args.end());
    // A given program wins even for an unprivileged start, so such a wrapper has to run
    // unprivileged_api_program() itself. The empty path leaves the choice to ApiProcess, which
    // then takes api_program().
    process_ = std::make_unique<ApiProcess>(folder(), std::move(args), options.env,
                                            !options.program.empty() ? options.program
                                            : options.unprivileged   ? unprivileged_api_program()
                                                                     : fs::path());
}

// The process goes before its folder.
ApiInstance::~ApiInstance() { process_.reset(); }

HttpAnswer ApiInstance::request(const std::string& method, const std::string& path, const std::string& body,
                                const RequestOptions& options) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (options.marker) headers.emplace_back("X-CSRF-Token", client_marker());
    headers.insert(headers.end(), options.headers.begin(), options.headers.end());
    // A POST or PUT counts as having a body even when it is empty, and so gets a Content-Type. A
    // DELETE with "" gets neither, one with "{}" gets both.
    const bool with_body = method == "POST" || method == "PUT" || !body.empty();
    if (with_body && !has_header(options.headers, "content-type"))
        headers.emplace_back("Content-Type", "application/json");
    // vrk-api serves only its own user's programs.
    if (unprivileged_) return http_request_as(kUnprivilegedUid, method, url(path), headers, body, with_body);
    return http_request(method, url(path), headers, body, with_body);
}

HttpAnswer ApiInstance::get(const std::string& path, const RequestOptions& options) {
    return request("GET", path, {}, options);
}

// A null json is sent as the four characters "null"; an empty body needs post_raw.
HttpAnswer ApiInstance::post(const std::string& path, const json& body, const RequestOptions& options) {
    return request("POST", path, body.dump(), options);
}

HttpAnswer ApiInstance::post_raw(const std::string& path, const std::string& body, const RequestOptions& options) {
    return request("POST", path, body, options);
}

// Null can mean a failed check, an answer without data or a "data" that is null itself. Only the
// first marks the test as failed, and it does not stop it.
json ApiInstance::data_of(const HttpAnswer& answer) const {
    if (answer.status != 200) {
        ADD_FAILURE() << "status " << answer.status << ", not 200: " << answer.body;
        return nullptr;
    }
    // With exceptions off, a body that is no JSON parses to a discarded value, which is_object()
    // turns away below.
    const json body = json::parse(answer.body, nullptr, false);
    if (!body.is_object() || body.value("success", json()) != true) {
        ADD_FAILURE() << "not a success envelope: " << answer.body;
        return nullptr;
    }
    if (body == json{{"success", true}}) return nullptr;  // no data, nothing signed
    if (body.size() != 3 || !body.contains("data") || !body.contains("signature") || !body["signature"].is_string()) {
        ADD_FAILURE() << "not {\"success\":true,\"data\":...,\"signature\":...}: " << answer.body;
        return nullptr;
    }
    // The signature covers the bytes of "data" as they stand in the body: cut
    // them out between the fixed prefix and the last member, which is the
    // signature (base64 has no quotation mark).
    const std::string prefix = R"({"success":true,"data":)";
    const std::string signature = body["signature"].get<std::string>();
    const std::string suffix = R"(,"signature":")" + signature + R"("})";
    // Prefix and suffix could overlap in a short body and both still match; the size check keeps
    // the subtraction below from wrapping around. With data {"a":1} and signature QUI= the body
    // has 50 characters, the prefix 23 and the suffix 20, which leaves the 7 of the data.
    if (!answer.body.starts_with(prefix) || !answer.body.ends_with(suffix) ||
        answer.body.size() < prefix.size() + suffix.size()) {
        ADD_FAILURE() << "members not in the order success, data, signature, or not compact: " << answer.body;
        return nullptr;
    }
    const std::string data_text =
        answer.body.substr(prefix.size(), answer.body.size() - prefix.size() - suffix.size());
    if (json::parse(data_text, nullptr, false) != body["data"]) {
        ADD_FAILURE() << "cannot cut the data text out of " << answer.body;
        return nullptr;
    }
    // The key is read from the folder anew for each answer. An exception on the way becomes a test
    // failure instead of leaving this method.
    try {
        const auto key = key_from_public_b64(device_public_key());
        if (!verifies(key, data_text, signature)) {
            ADD_FAILURE() << "the signature does not verify with device.pub over " << data_text;
            return nullptr;
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "no device public key to verify with: " << e.what();
        return nullptr;
    }
    return body["data"];
}

ErrorAnswer ApiInstance::error_of(const HttpAnswer& answer) {
    ErrorAnswer error;
    error.status = answer.status;
    const json body = json::parse(answer.body, nullptr, false);
    // The member count rules out extras: success and code make 2, a description makes 3. A wrong
    // shape returns the status with code 0, while members in the wrong order fail the test but are
    // still read.
    const bool shaped = body.is_object() && body.value("success", json()) == false && body.contains("code") &&
                        body["code"].is_number_integer() &&
                        body.size() == (body.contains("description") ? 3u : 2u) &&
                        (!body.contains("description") || body["description"].is_string());
    if (!shaped) {
        ADD_FAILURE() << "not an error answer {\"success\":false,\"code\":N,\"description\":...}: status "
                      << answer.status << ", body " << answer.body;
        return error;
    }
    // The members in their fixed order.
    if (!answer.body.starts_with(R"({"success":false,"code":)"))
        ADD_FAILURE() << "members not in the order success, code, description: " << answer.body;
    error.code = body["code"].get<std::int64_t>();
    if (body.contains("description")) error.description = body["description"].get<std::string>();
    return error;
}

void ApiInstance::set_scenario(const json& scenario) { write_atomically(folder() / "scenario.json", scenario.dump()); }

std::vector<json> ApiInstance::journal_all() const {
    std::ifstream in(folder() / "sim-journal.jsonl", std::ios::binary);
    std::vector<json> lines;
    if (!in) return lines;
    // The mark is a byte offset at the start of a line, so the first getline gets a whole entry.
    in.seekg(static_cast<std::streamoff>(journal_mark_));
    std::string line;
    // A line is complete once its line break is written; a last one without it is still being written.
    while (std::getline(in, line) && !in.eof()) {
        auto entry = json::parse(line, nullptr, false);
        // A broken line fails the test, but the lines after it are still collected.
        if (entry.is_discarded()) {
            ADD_FAILURE() << "journal line is no JSON: " << line;
            continue;
        }
        lines.push_back(std::move(entry));
    }
    return lines;
}

std::vector<json> ApiInstance::journal(const std::string& method) const {
    std::vector<json> lines;
    for (auto& entry : journal_all()) {
        const std::string called = entry.value("method", "");
        // Without a method, an entry that has no "method" is kept too, since its name reads as "".
        if (method.empty() ? called != kInfoMethod : called == method) lines.push_back(std::move(entry));
    }
    return lines;
}

void ApiInstance::mark_journal() {
    // After the last complete line: one being written belongs to what comes next.
    const std::string text = read_text(folder() / "sim-journal.jsonl");
    const auto last = text.rfind('\n');
    // For "a\nb\npar" the last break is at 3 and the mark becomes 4, so "par" is read in full once
    // its line is finished. With no complete line yet the mark is 0.
    journal_mark_ = last == std::string::npos ? 0 : last + 1;
}

json ApiInstance::sim_record() const { return process_->record(); }

std::string ApiInstance::log_files() const { return process_->log_files(); }

bool ApiInstance::logged(const std::string& text, std::size_t from) {
    // The output is fetched again at each poll. A `from` taken as output().size() before an action
    // limits the search to what was logged after it.
    return wait_until([&] { return output().find(text, from) != std::string::npos; }, std::chrono::seconds(15));
}

std::string ApiInstance::device_public_key() const { return read_text(folder() / "device.pub"); }

void ApiWithSimulator::start(ApiOptions options) {
    suite_start_.run([&] {
        // The running instance ends before the next one is made. The scenario is copied before
        // `options` is moved from, because SetUp puts it back for each test.
        instance_.reset();
        suite_scenario_ = options.scenario;
        instance_ = std::make_unique<ApiInstance>(std::move(options));
        if (instance_->port() == 0) {
            // Its end is reported here, with its last lines and its exit code:
            // the code is taken, so the sanitizer build's check of the end
            // does not report the same end again when the instance goes.
            std::string end;
            // The exit code is asked for only after an end, as wait_exit() would otherwise wait on
            // a vrk-api that runs without serving.
            if (instance_->process().has_exited())
                end = "its exit code: " + std::to_string(instance_->process().wait_exit()) + "\n";
            ADD_FAILURE() << "vrk-api did not start; its last lines:\n" << last_lines(output()) << end;
        }
    });
}

// The members are static and shared by the suites derived from this fixture, so a kept start
// failure has to be cleared or it would fail the next suite's tests.
void ApiWithSimulator::stop() {
    instance_.reset();
    suite_start_.clear();
}

void ApiWithSimulator::SetUp() {
    suite_start_.check();
    // A failure inside check() does not leave SetUp by itself, so this return keeps the steps
    // below from using an instance that may not exist.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(instance_) << "the suite's SetUpTestSuite did not start vrk-api";
    ASSERT_NE(api().port(), 0) << "vrk-api did not start; its last lines:\n" << last_lines(api().output());
    // Undoes a scenario the previous test set. The mark comes last, so the complete journal lines
    // of earlier tests stay out of this one's journal().
    set_scenario(suite_scenario_);
    api().mark_journal();
}

}  // namespace vrk::test
