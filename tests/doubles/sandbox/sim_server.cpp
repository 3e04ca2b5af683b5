/*
 * Answers gRPC calls from a scenario file and writes a journal line for each protocol call. A Call
 * reads one message and hands it to Simulator::handle, which decodes it, prepares and journals the
 * answer under mu_, and then sends, delays, holds or stalls it. Whoever first sets the call's
 * `finished` flag ends the RPC; the others back off. Answers that are ready are collected under
 * mu_ and dispatched after it is released, while delayed ones wait in timers_ under timer_mu_. A
 * background thread sends those and reloads a changed scenario.
 */
#include "sim_server.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <ctime>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <nlohmann/json.hpp>

namespace vrk::sim {

namespace pb = google::protobuf;

namespace {

// The longest the background loop sleeps. It bounds how late a changed scenario file is noticed
// while no calls come in.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// A message may arrive in several slices, which are joined here. An unreadable buffer gives the
// same empty string as an empty message.
std::string to_string(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
    for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return out;
}

// "/pkg.Service/method" -> the method's descriptor in the linked protocol, or null.
const pb::MethodDescriptor* find_method(const std::string& path) {
    if (path.size() < 2 || path.front() != '/') return nullptr;
    const auto slash = path.find('/', 1);
    if (slash == std::string::npos) return nullptr;
    // For "/a.B/c" the second slash is at 4, so the service is the 3 characters from 1, "a.B", and
    // the method is "c".
    const auto* service = pb::DescriptorPool::generated_pool()->FindServiceByName(path.substr(1, slash - 1));
    return service == nullptr ? nullptr : service->FindMethodByName(path.substr(slash + 1));
}

// The prototype belongs to the factory; the message made from it belongs to the caller.
std::unique_ptr<pb::Message> new_message(const pb::Descriptor* type) {
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
    return prototype == nullptr ? nullptr : std::unique_ptr<pb::Message>(prototype->New());
}

// The request's reader id: its field 1 when that is `reader_id` (a StringValue, or a plain string).
std::optional<std::string> reader_id_of(const pb::Message& request) {
    const pb::FieldDescriptor* field = request.GetDescriptor()->FindFieldByNumber(1);
    // The name is checked as well, because field 1 of another request may be something else.
    if (field == nullptr || field->is_repeated() || field->name() != "reader_id") return std::nullopt;
    const pb::Reflection* reflection = request.GetReflection();
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
        // A plain string without presence cannot show that it was left out, so in that case an
        // empty id is returned rather than nullopt.
        if (field->has_presence() && !reflection->HasField(request, field)) return std::nullopt;
        return reflection->GetString(request, field);
    }
    if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE &&
        field->message_type()->full_name() == "google.protobuf.StringValue" && reflection->HasField(request, field)) {
        const pb::Message& wrapper = reflection->GetMessage(request, field);
        const pb::FieldDescriptor* value = wrapper.GetDescriptor()->FindFieldByNumber(1);
        return wrapper.GetReflection()->GetString(wrapper, value);
    }
    return std::nullopt;
}

// Reads the digits after the last colon, so colons inside an IPv6 address do no harm. A peer that
// does not end in a port, such as "unix:/tmp/s", gives nullopt.
std::optional<int> port_of_peer(const std::string& peer) {
    const auto colon = peer.rfind(':');
    if (colon == std::string::npos || colon + 1 >= peer.size()) return std::nullopt;
    int port = 0;
    for (std::size_t i = colon + 1; i < peer.size(); ++i) {
        if (peer[i] < '0' || peer[i] > '9') return std::nullopt;
        port = port * 10 + (peer[i] - '0');
        // Tested after each digit, so a long run of digits cannot overflow the int.
        if (port > 65535) return std::nullopt;
    }
    return port;
}

Prepared status_answer(grpc::StatusCode code, std::string message) {
    Prepared p;
    p.is_status = true;
    p.status = grpc::Status(code, std::move(message));
    return p;
}

std::string builtin_info_json() {
    utsname name{};
    nlohmann::json info = nlohmann::json::object();
    // If uname fails, the two fields are left out and the rest is still returned.
    if (uname(&name) == 0) {
        info["arch"] = name.machine;
        info["os_version"] = name.release;
    }
    info["os_name"] = "linux";
    info["sandbox_version"] = "vrk-sandbox-sim";
    return info.dump();
}

// These two methods are answered even when the scenario does not list them; an entry in the
// scenario takes precedence (see prepare_locked).
constexpr std::string_view kInfoMethod = "/info.G_Info_Service/getInfo";
constexpr std::string_view kReadersMethod = "/reader.G_Reader_Service/getReaders";

}  // namespace

// One call: reads the single request message, hands it to the simulator and is
// answered (once) by whoever wins the call's `finished` flag.
std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so the two parts belong together. The
    // format pads to three digits: 7 ms is written as .007.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%.*s.%03dZ", static_cast<int>(n), text, static_cast<int>(millis));
    return out;
}

// Owns itself: CreateReactor makes it with new and OnDone deletes it. CallState is shared because
// queued answers may outlive the call and still have to see `finished`. The raw reactor pointer in
// it may be used only by whoever set that flag first, since the call cannot be done before it is
// finished.
class Call final : public grpc::ServerGenericBidiReactor {
public:
    Call(Simulator& sim, grpc::GenericCallbackServerContext* ctx)
        : sim_(sim), ctx_(ctx), state_(std::make_shared<CallState>()) {
        // Set before the read starts, because the read's completion hands state_ to the simulator,
        // which answers through this pointer.
        state_->reactor = this;
        StartRead(&request_);
    }

    void send(const Prepared& answer) {
        if (answer.is_status) {
            Finish(answer.status);
            return;
        }
        grpc::Slice slice(answer.bytes);
        // Kept in a member because the write runs after this method returns and needs the buffer
        // until it is complete.
        response_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            // Cancelled, or closed without a request message.
            if (!state_->finished.exchange(true))
                Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "sim: no request message"));
            return;
        }
        sim_.handle(state_, ctx_->method(), ctx_->peer(), to_string(request_));
    }

    void OnCancel() override {
        // Tells a deadline that ran out from a client that gave up; only the second gets a journal
        // line. A call without a deadline has one in the far future, so the comparison is false.
        const bool deadline_passed = ctx_->deadline() <= std::chrono::system_clock::now();
        sim_.cancelled(state_, deadline_passed);
    }

    void OnDone() override {
        // Must come before the delete, which destroys state_ and sim_ with the object.
        sim_.done(state_);
        delete this;
    }

private:
    Simulator& sim_;
    grpc::GenericCallbackServerContext* ctx_;
    std::shared_ptr<CallState> state_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
};

Simulator::Simulator(const Options& options, const Paths& paths) : options_(options), paths_(paths) {
    // Opened for appending, so lines from an earlier run stay in the file.
    journal_ = std::fopen(paths_.journal.c_str(), "a");
    if (journal_ == nullptr) throw std::runtime_error("cannot open the journal " + paths_.journal.string());
    // Nothing can be stalled before the first call, so the list stays empty and needs no dispatch.
    std::vector<Waiting> none;
    std::lock_guard lock(mu_);
    reload_if_changed_locked(none);
}

Simulator::~Simulator() {
    // The background thread uses the members and has to be joined before they go. Calls keep a
    // reference to this object too, so they must be done before it is destroyed.
    stop_background();
    if (journal_ != nullptr) std::fclose(journal_);
}

grpc::ServerGenericBidiReactor* Simulator::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
    return new Call(*this, ctx);
}

// Meant for one call per Simulator: assigning over a joinable std::thread terminates the process,
// and stop_background leaves timer_stop_ set.
void Simulator::start_background() {
    background_ = std::thread([this] { background_loop(); });
}

void Simulator::stop_background() {
    {
        std::lock_guard lock(timer_mu_);
        // If the notify below comes while the thread is not waiting, the thread sees the flag
        // after its next wait, at most kPollInterval later.
        timer_stop_ = true;
    }
    timer_cv_.notify_all();
    if (background_.joinable()) background_.join();
    std::lock_guard lock(timer_mu_);
    // Delayed answers that are not yet due are dropped, not sent.
    timers_.clear();
}

int Simulator::wait_for_stop() {
    std::unique_lock lock(mu_);
    // With the predicate, a stop requested before this wait began is not missed.
    stop_cv_.wait(lock, [this] { return stopping_; });
    return exit_code_;
}

void Simulator::request_stop(int code) {
    std::lock_guard lock(mu_);
    request_stop_locked(code);
}

void Simulator::request_stop_locked(int code) {
    // The first request decides the exit code; later ones change nothing.
    if (stopping_) return;
    stopping_ = true;
    exit_code_ = code;
    stop_cv_.notify_all();
}

void Simulator::set_signal_stall(bool on) {
    std::vector<Waiting> ready;
    {
        std::lock_guard lock(mu_);
        signal_stall_ = on;
        if (!on) {
            // Stalled calls go first: one that also has a hold moves into holds_ and is then freed
            // by the next line, whose empty tag matches all holds.
            release_stalled_locked(ready);
            release_holds_locked("", ready);
        }
    }
    for (auto& w : ready) dispatch(std::move(w));
}

void Simulator::handle(const std::shared_ptr<CallState>& state, const std::string& method, const std::string& peer,
                       const std::string& request) {
    // Control calls are neither journaled, numbered nor stalled, so holds can be released while
    // the simulator stalls protocol calls.
    if (method.starts_with(kControlPrefix)) {
        control(state, method, request);
        return;
    }
    state->protocol = true;

    // Decode the request with the method's input type (outside the lock).
    nlohmann::ordered_json decoded;  // null when it cannot be decoded
    std::optional<std::string> request_error;
    std::optional<std::string> reader_id;
    if (const auto* md = find_method(method)) {
        auto message = new_message(md->input_type());
        if (message && message->ParseFromString(request)) {
            reader_id = reader_id_of(*message);
            std::string json;
            pb::util::JsonPrintOptions print;
            // Keeps names as the .proto file spells them, reader_id and not readerId. The field
            // names in the scenario are compared with these.
            print.preserve_proto_field_names = true;
            if (pb::util::MessageToJsonString(*message, &json, print).ok()) {
                // Parsing without exceptions returns a discarded value on failure. It is turned
                // into null, the form that the scenario code and the journal expect.
                decoded = nlohmann::ordered_json::parse(json, nullptr, false);
                if (decoded.is_discarded()) decoded = nullptr;
            }
        } else {
            request_error = "not a valid " + md->input_type()->full_name();
        }
    } else {
        // Goes into the journal only. The scenario still answers the call, and reply_hex,
        // reply_size and status need no message type.
        request_error = "unknown method";
    }

    std::vector<Waiting> ready;
    {
        std::lock_guard lock(mu_);
        // Done before numbering: a changed scenario clears the counters, so this call becomes call
        // 1 of the new one. Calls that the reload frees from a stall join `ready` and are
        // dispatched below.
        reload_if_changed_locked(ready);
        const std::uint64_t seq = ++seq_;
        const std::uint64_t call_no = ++call_numbers_[method];
        // Lets done() leave out calls that began under an earlier scenario.
        state->generation = generation_;
        state->method = method;
        state->call = call_no;
        state->peer = peer;
        // Prepared even if the call will stall or be held. The answer is fixed now, matches the
        // journal line and does not change with a later reload.
        Prepared answer = prepare_locked(method, call_no, reader_id, decoded);
        const bool stalled = stalled_locked();

        nlohmann::ordered_json line;
        line["seq"] = seq;
        line["time"] = utc_now();
        line["method"] = method;
        line["call"] = call_no;
        line["peer"] = peer;
        if (auto port = port_of_peer(peer)) line["client_port"] = *port; else line["client_port"] = nullptr;
        line["request_hex"] = encode_hex(request);
        line["request"] = decoded;
        if (request_error) line["request_error"] = *request_error;
        if (reader_id) line["reader_id"] = *reader_id;
        if (answer.never) {
            line["answer"] = "never";
        } else if (answer.is_status) {
            line["answer"] = "status";
            line["status"] = status_code_name(answer.status.error_code());
            line["message"] = answer.status.error_message();
        } else {
            line["answer"] = "reply";
            // A padded answer is logged by size alone, since its content is filler and can run to
            // many megabytes.
            if (answer.padded) line["reply_size"] = answer.bytes.size(); else line["reply_hex"] = encode_hex(answer.bytes);
        }
        if (answer.delay_ms > 0) line["delay_ms"] = answer.delay_ms;
        if (answer.hold) line["hold"] = *answer.hold;
        if (stalled) line["stalled"] = true;
        if (stopping_) line["stopping"] = true;
        if (scenario_error_) line["scenario_error"] = *scenario_error_;
        // Bytes that are not UTF-8 (a client's method path) are replaced, never fatal.
        write_journal_locked(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));

        // Registered under the same lock as the journal line, so a release that
        // follows a journal line always finds the call.
        if (stopping_) {
            // Not answered: the shutdown cancels it.
        } else if (stalled) {
            // Stall takes precedence over hold. The answer keeps its tag and moves to holds_ when
            // the stall ends.
            stalled_.push_back({state, std::move(answer)});
        } else if (answer.hold) {
            // Copied first, because the answer that holds the tag is moved away on the next line.
            const std::string tag = *answer.hold;
            holds_[tag].push_back({state, std::move(answer)});
        } else {
            ready.push_back({state, std::move(answer)});
        }
    }
    // Runs after the journal line has been flushed, so a client that has its reply can already
    // find the line.
    for (auto& w : ready) dispatch(std::move(w));
}

// Request and reply are plain text, not protobuf: the request is a tag, with an empty one meaning
// all tags, and the reply is a count in decimal.
void Simulator::control(const std::shared_ptr<CallState>& state, const std::string& method,
                        const std::string& request) {
    const std::string name = method.substr(kControlPrefix.size());
    std::vector<Waiting> ready;
    Prepared answer;
    {
        std::lock_guard lock(mu_);
        if (name == "release") {
            answer.bytes = std::to_string(release_holds_locked(request, ready));
        } else if (name == "held") {
            answer.bytes = std::to_string(count_held_locked(request));
        } else {
            answer = status_answer(grpc::StatusCode::UNIMPLEMENTED, "sim: no control method " + name);
        }
    }
    // Released answers go out before the control reply, so when "release" returns, those without a
    // delay have already been passed on for sending.
    for (auto& w : ready) dispatch(std::move(w));
    finish(state, answer);
}

void Simulator::cancelled(const std::shared_ptr<CallState>& state, bool deadline_passed) {
    // Setting the flag also retires any queued answer of this call: releasing and counting skip
    // finished calls, and finish() returns at once.
    if (state->finished.exchange(true)) return;  // answered already
    {
        // A protocol call still waiting that its client gave up (not its
        // deadline, not our own shutdown) gets a line of its own.
        std::lock_guard lock(mu_);
        // The method is filled in when handle numbers the call, so one cancelled earlier has no
        // journal line to refer to and gets none here.
        if (state->protocol && !state->method.empty() && !deadline_passed && !stopping_) {
            nlohmann::ordered_json line;
            line["time"] = utc_now();
            line["method"] = state->method;
            line["call"] = state->call;
            line["peer"] = state->peer;
            if (auto port = port_of_peer(state->peer)) line["client_port"] = *port; else line["client_port"] = nullptr;
            line["cancelled"] = true;
            write_journal_locked(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        }
    }
    // A cancelled RPC must still be finished; otherwise OnDone would not run and the Call would
    // not be deleted.
    state->reactor->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "sim: call cancelled"));
}

void Simulator::done(const std::shared_ptr<CallState>& state) {
    // Only finish() sets `answered`, so cancelled calls and control calls do not count towards the
    // exit rule.
    if (!state->protocol || !state->answered) return;
    std::lock_guard lock(mu_);
    if (state->generation != generation_ || stopping_) return;
    // Counted when the call is over, not when it is sent. With after_calls 2, the stop is
    // requested once the second answered call has completed.
    ++answered_;
    if (const auto& rule = scenario_.exit_rule(); rule && answered_ >= rule->after_calls)
        request_stop_locked(rule->code);
}

Prepared Simulator::prepare_locked(const std::string& method, std::uint64_t call_no,
                                   const std::optional<std::string>& reader_id,
                                   const nlohmann::ordered_json& request) const {
    // While the scenario is faulty, protocol calls are answered with its error, the two built-in
    // methods included.
    if (scenario_error_) return status_answer(grpc::StatusCode::INTERNAL, "sim: scenario error: " + *scenario_error_);

    std::optional<Answer> answer = scenario_.answer(method, call_no, reader_id, request);
    if (!answer) {
        if (method == kInfoMethod) {
            answer.emplace();
            answer->reply_json = builtin_info_json();
        } else if (method == kReadersMethod) {
            answer.emplace();
            // Wrapped in the reply's "reader" field, then converted below like a reply from the
            // scenario, so a reader that does not fit the message gives INTERNAL.
            answer->reply_json = nlohmann::json{{"reader", scenario_.readers()}}.dump();
        } else {
            return status_answer(grpc::StatusCode::UNIMPLEMENTED, "sim: method not in the scenario: " + method);
        }
    }

    Prepared p;
    // Set before the switch so that they apply to all kinds. The error returns below build a new
    // Prepared and therefore go out without delay or hold.
    p.delay_ms = answer->delay_ms;
    p.hold = answer->hold;
    switch (answer->kind) {
        case Answer::Kind::Reply: {
            const auto* md = find_method(method);
            if (md == nullptr)
                return status_answer(grpc::StatusCode::INTERNAL, "sim: no message type is known for " + method);
            auto message = new_message(md->output_type());
            if (!message) return status_answer(grpc::StatusCode::INTERNAL, "sim: no message type for " + method);
            // The JSON is matched against the message type only now, so a wrong field name shows
            // up as INTERNAL on the call, not when the scenario loads.
            const auto parsed = pb::util::JsonStringToMessage(answer->reply_json, message.get());
            if (!parsed.ok())
                return status_answer(grpc::StatusCode::INTERNAL, "sim: reply of " + method + " does not fit " +
                                                                     md->output_type()->full_name() + ": " +
                                                                     std::string(parsed.message()));
            message->SerializeToString(&p.bytes);
            break;
        }
        case Answer::Kind::ReplyHex:
            p.bytes = answer->bytes;
            break;
        case Answer::Kind::ReplySize:
            p.bytes = padded_message(answer->size);
            p.padded = true;
            break;
        case Answer::Kind::Status:
            if (answer->code == 0) break;  // OK: an empty reply message
            p.is_status = true;
            p.status = grpc::Status(static_cast<grpc::StatusCode>(answer->code), answer->message);
            break;
        case Answer::Kind::Never:
            p.never = true;
            break;
    }
    return p;
}

void Simulator::reload_if_changed_locked(std::vector<Waiting>& ready) {
    // File times are coarse: two quick writes of the same size can share one, so the
    // content is compared as well (scenarios are small).
    FileSignature now;
    std::optional<std::string> text;
    if (paths_.scenario) {
        struct stat st {};
        // A failed stat leaves `exists` false and a failed open leaves `text` empty, which is how
        // the two error messages below are told apart.
        if (::stat(paths_.scenario->c_str(), &st) == 0) {
            now.exists = true;
            now.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            now.size = static_cast<std::uintmax_t>(st.st_size);
            now.inode = static_cast<std::uint64_t>(st.st_ino);
            if (std::FILE* f = std::fopen(paths_.scenario->c_str(), "rb")) {
                text.emplace();
                char buffer[8192];
                std::size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
                std::fclose(f);
            }
        }
    }
    // A missing or unreadable file compares equal on the next poll too, so its error is printed
    // once and not on every round.
    if (ever_loaded_ && now == loaded_ && text == loaded_text_) return;
    ever_loaded_ = true;
    loaded_ = now;
    loaded_text_ = text;

    // The old scenario goes before the new one is parsed. A faulty file therefore leads to errors,
    // not to answers from the previous content.
    scenario_ = Scenario();
    scenario_error_.reset();
    if (paths_.scenario) {
        if (!now.exists) {
            scenario_error_ = "scenario file not found: " + paths_.scenario->string();
        } else if (!text) {
            scenario_error_ = "cannot read the scenario file: " + paths_.scenario->string();
        } else {
            try {
                scenario_ = Scenario::parse(*text);
            } catch (const ScenarioError& e) {
                scenario_error_ = e.what();
            }
        }
    }
    if (scenario_error_) std::fprintf(stderr, "vrk-sandbox-sim: %s\n", scenario_error_->c_str());

    ++generation_;
    // Counting starts afresh with each scenario: answered calls, call numbers and, in the new
    // Scenario, PIN tries. seq_ runs on, so journal numbers stay unique within a run.
    answered_ = 0;
    call_numbers_.clear();
    // Stalled calls go out with the answers prepared when they arrived, not with those of the new
    // scenario. Held calls stay held across a reload.
    if (!stalled_locked()) release_stalled_locked(ready);
    // after_calls 0 has to be handled here, because done() looks at the rule only after an
    // answered call.
    if (const auto& rule = scenario_.exit_rule(); rule && rule->after_calls == 0) request_stop_locked(rule->code);
}

// Calls finished in the meantime are dropped. A call with a hold still has to wait for its tag, so
// it moves to holds_ and not to `ready`.
void Simulator::release_stalled_locked(std::vector<Waiting>& ready) {
    for (auto& w : stalled_) {
        if (w.state->finished) continue;
        if (w.answer.hold) {
            const std::string tag = *w.answer.hold;
            holds_[tag].push_back(std::move(w));
        } else {
            ready.push_back(std::move(w));
        }
    }
    stalled_.clear();
}

std::size_t Simulator::release_holds_locked(const std::string& tag, std::vector<Waiting>& ready) {
    std::size_t released = 0;
    for (auto it = holds_.begin(); it != holds_.end();) {
        if (!tag.empty() && it->first != tag) {
            ++it;
            continue;
        }
        for (auto& w : it->second) {
            if (w.state->finished) continue;
            ready.push_back(std::move(w));
            ++released;
        }
        // erase returns the next entry, which keeps the iterator valid. The tag goes even if all
        // its calls were cancelled, and those are not part of the returned count.
        it = holds_.erase(it);
    }
    return released;
}

std::size_t Simulator::count_held_locked(const std::string& tag) const {
    std::size_t held = 0;
    for (const auto& [name, list] : holds_) {
        if (!tag.empty() && name != tag) continue;
        for (const auto& w : list)
            if (!w.state->finished) ++held;
    }
    return held;
}

void Simulator::dispatch(Waiting waiting) {
    // The answer is dropped and the call stays open until its client gives up or the shutdown
    // cancels it.
    if (waiting.answer.never) return;
    if (waiting.answer.delay_ms > 0) {
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(waiting.answer.delay_ms);
        {
            std::lock_guard lock(timer_mu_);
            // After a stop no thread serves the timers, so a delayed answer is dropped instead of
            // being stored.
            if (timer_stop_) return;
            timers_.emplace(due, std::move(waiting));
        }
        // Wakes the loop to work out its sleep again, since this answer may be due before the time
        // it is waiting for.
        timer_cv_.notify_all();
        return;
    }
    finish(waiting.state, waiting.answer);
}

void Simulator::finish(const std::shared_ptr<CallState>& state, const Prepared& answer) {
    // exchange returns the old value, so of several threads that reach this point just one goes on
    // to use the reactor.
    if (state->finished.exchange(true)) return;
    // Set before send, because the call may complete straight after it, and done() reads this
    // field.
    state->answered = true;
    state->reactor->send(answer);
}

void Simulator::write_journal_locked(const std::string& line) {
    std::fputs(line.c_str(), journal_);
    std::fputc('\n', journal_);
    // Flushed per line so that a reader of the file can follow along. The dumped JSON escapes line
    // breaks, so each record stays on one line.
    std::fflush(journal_);
}

void Simulator::background_loop() {
    for (;;) {
        std::vector<Waiting> due;
        {
            std::unique_lock lock(timer_mu_);
            auto wake = std::chrono::steady_clock::now() + kPollInterval;
            // Sleeps until the first timer or the next poll, whichever is earlier. Waking too soon
            // does no harm, as the due times are compared with the clock again.
            if (!timers_.empty() && timers_.begin()->first < wake) wake = timers_.begin()->first;
            timer_cv_.wait_until(lock, wake);
            if (timer_stop_) return;
            const auto now = std::chrono::steady_clock::now();
            while (!timers_.empty() && timers_.begin()->first <= now) {
                due.push_back(std::move(timers_.begin()->second));
                timers_.erase(timers_.begin());
            }
        }
        // Uses finish and not dispatch, which would see delay_ms again and put the answer back
        // into timers_.
        for (auto& w : due) finish(w.state, w.answer);

        std::vector<Waiting> ready;
        {
            std::lock_guard lock(mu_);
            reload_if_changed_locked(ready);
        }
        // These come from a stall and may still have their delay ahead of them, so they do go
        // through dispatch.
        for (auto& w : ready) dispatch(std::move(w));
    }
}

}  // namespace vrk::sim
