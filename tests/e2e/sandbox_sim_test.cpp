// The card-access simulator, driven as a real program over loopback gRPC.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <nlohmann/json.hpp>

#include "beid.pb.h"
#include "reader.pb.h"
#include "support/ports.hpp"
#include "support/sim_process.hpp"
#include "support/test_key.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using vrk::test::eventually;
using vrk::test::read_journal;
using vrk::test::SimProcess;
using vrk::test::TempDir;
using vrk::test::unused_port;
using vrk::test::write_atomically;
namespace fs = std::filesystem;

// The longest a test waits for one call, so that a lost answer becomes a failed check and not a
// test run that hangs.
constexpr auto kHangGuard = std::chrono::seconds(30);
constexpr const char* kGetReaders = "/reader.G_Reader_Service/getReaders";
constexpr const char* kGetInfo = "/info.G_Info_Service/getInfo";
constexpr const char* kReadAddress = "/beid.G_Beid_Service/readAddress";
constexpr const char* kVerifyPin = "/beid.G_Beid_Service/verifyPin";
constexpr const char* kSign = "/beid.G_Beid_Service/sign";

std::string reader_request(const std::string& reader_id) {
    // The id is a wrapper message in field 1, so "r1" becomes 0a 04 0a 02 72 31. Tests send these
    // bytes to other methods too, since their requests also keep the reader id in field 1.
    beid::GReaderRequest request;
    request.mutable_reader_id()->set_value(reader_id);
    return request.SerializeAsString();
}

// The bytes stay undecoded, so that a test can compare them exactly or parse them as whatever
// message it expects.
struct Reply {
    grpc::Status status;
    std::string bytes;
};

// Joins the slices by their sizes, so zero bytes survive. A buffer without a message gives an
// empty string, just as an empty message does, so the status has to tell the two apart.
std::string to_string(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

// A raw unary call in flight.
class PendingCall {
public:
    // The call starts inside the constructor. From then on gRPC works on the context and both
    // buffers of this object, which is why it cannot be copied and why its destructor waits.
    // Without a deadline the call can stay open for good.
    PendingCall(grpc::GenericStub& stub, const std::string& method, const std::string& request,
                std::optional<std::chrono::milliseconds> deadline) {
        if (deadline) context_.set_deadline(std::chrono::system_clock::now() + *deadline);
        grpc::Slice slice(request);
        request_ = grpc::ByteBuffer(&slice, 1);
        // The callback owns the promise: the waiting thread may destroy this
        // call as soon as the status is set, while set_value still runs.
        auto promise = std::make_shared<std::promise<grpc::Status>>();
        // A shared future can be read more than once, so finished(), wait() and the destructor can
        // all look at the same result.
        done_ = promise->get_future().share();
        stub.UnaryCall(&context_, method, grpc::StubOptions(), &request_, &response_,
                       [promise](grpc::Status status) { promise->set_value(std::move(status)); });
    }
    // gRPC may write into the members until the callback has run, so they must not go away
    // earlier. A call still open after 30 seconds is cancelled. That makes the callback run, and
    // so the second wait can do without a limit.
    ~PendingCall() {
        if (done_.wait_for(kHangGuard) != std::future_status::ready) {
            context_.TryCancel();
            done_.wait();
        }
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    // A wait of zero seconds asks for the state without blocking.
    bool finished() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // The reply; a DEADLINE_EXCEEDED test-side status when it does not come within the hang guard.
    Reply wait() {
        if (done_.wait_for(kHangGuard) != std::future_status::ready)
            return {grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "test: no answer"), {}};
        // The elements of a braced list are evaluated from left to right, so the response is read
        // only after the status has arrived and gRPC has finished with the buffer.
        return {done_.get(), to_string(response_)};
    }

private:
    grpc::ClientContext context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    std::shared_future<grpc::Status> done_;
};

// A client with its own connection (as vrk-api makes one per operation).
class Client {
public:
    explicit Client(int port) {
        grpc::ChannelArguments args;
        // Keeps a proxy set in the environment from getting between the test and the loopback
        // address.
        args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
        // Channels to the same address with the same arguments normally share one connection
        // through a process-wide pool. With a pool of its own, each Client has its own client
        // port, which the journal test relies on.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                             grpc::InsecureChannelCredentials(), args);
        stub_ = std::make_unique<grpc::GenericStub>(channel_);
    }

    std::unique_ptr<PendingCall> start(const std::string& method, const std::string& request = {},
                                       std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
        return std::make_unique<PendingCall>(*stub_, method, request, deadline);
    }

    Reply call(const std::string& method, const std::string& request = {},
               std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
        // Blocks until the answer or the hang guard. The temporary call lives until the end of
        // this statement, after the reply has been copied out.
        return start(method, request, deadline)->wait();
    }

    // The number in the answer of a control method.
    long control(const std::string& name, const std::string& tag = {}) {
        // The tag is sent as the raw request bytes, not as a protobuf message, and the answer is a
        // decimal number as text. A failed call gives -1, which matches no count a test waits for.
        const Reply reply = call("/vrk_sim.Control/" + name, tag);
        return reply.status.ok() ? std::stol(reply.bytes) : -1;
    }

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<grpc::GenericStub> stub_;
};

// Members are destroyed in reverse order: first the client, then the simulator, and the folder
// last, because the process keeps its scenario and journal in it.
class SandboxSimTest : public ::testing::Test {
protected:
    fs::path scenario() const { return dir_ / "scenario.json"; }
    fs::path journal() const { return dir_ / "sim-journal.jsonl"; }

    // Starts a simulator on the given scenario (with the given command line, or
    // the normal one on any free port) and waits until it listens.
    SimProcess& start(const json& scenario_json, std::vector<std::string> args = {}) {
        // The file is complete before the process starts, so the first read cannot meet a missing
        // or half-written scenario.
        write_atomically(scenario(), scenario_json.dump());
        sim_ = std::make_unique<SimProcess>(
            dir_, std::map<std::string, std::string>{{"VRK_SIM_SCENARIO", scenario().string()}}, std::move(args));
        // ASSERT macros work only in functions that return void, so a failed start is thrown as an
        // exception and fails the test that way.
        if (!sim_->wait_listening()) throw std::runtime_error("the simulator did not start");
        // The client has to wait for the listening check, since the port may have been picked by
        // the system at startup.
        client_ = std::make_unique<Client>(sim_->port());
        return *sim_;
    }

    Client& client() { return *client_; }

    TempDir dir_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<Client> client_;
};

// Three readers for three degrees of presence: all fields set, a pinpad that is false with no
// card, and a card that is there but empty, with neither name nor pinpad.
const json kReaders = json::parse(R"([
    {"id": "r1", "name": "Reader One", "pinpad": true, "card": {"atr": "3B9813400AA503010101AD1311"}},
    {"id": "r2", "name": "Reader Two", "pinpad": false},
    {"id": "r3", "card": {}}
])");

TEST_F(SandboxSimTest, GetReadersAnswersTheScenarioReaders) {
    start({{"readers", kReaders}});
    const Reply reply = client().call(kGetReaders);
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();

    reader::GoReaders readers;
    ASSERT_TRUE(readers.ParseFromString(reply.bytes));
    ASSERT_EQ(readers.reader_size(), 3);
    EXPECT_FALSE(readers.has_error());

    const auto& r1 = readers.reader(0);
    EXPECT_EQ(r1.id().value(), "r1");
    EXPECT_EQ(r1.name().value(), "Reader One");
    ASSERT_TRUE(r1.has_pinpad());
    EXPECT_TRUE(r1.pinpad().value());
    ASSERT_TRUE(r1.has_card());
    EXPECT_EQ(r1.card().atr().value(), "3B9813400AA503010101AD1311");

    const auto& r2 = readers.reader(1);
    ASSERT_TRUE(r2.has_pinpad());  // present and false, not absent
    EXPECT_FALSE(r2.pinpad().value());
    EXPECT_FALSE(r2.has_card());

    // Fields left out of the JSON stay unset in the message. The empty card object still makes a
    // card, one without an ATR.
    const auto& r3 = readers.reader(2);
    EXPECT_FALSE(r3.has_name());
    EXPECT_FALSE(r3.has_pinpad());
    ASSERT_TRUE(r3.has_card());
    EXPECT_FALSE(r3.card().has_atr());

    // The information call answers without being in the scenario.
    EXPECT_TRUE(client().call(kGetInfo).status.ok());
}

TEST_F(SandboxSimTest, MethodsOutsideTheScenarioAreUnimplemented) {
    start({{"readers", json::array()}});
    // An unknown method of a known service, an unknown service and an unknown control method all
    // end the same way.
    for (const char* method : {kReadAddress, "/nothing.G_Nothing_Service/nothing", "/vrk_sim.Control/nothing"}) {
        const Reply reply = client().call(method, reader_request("r1"));
        EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << method;
    }
    // Without readers in the scenario the reader list is empty.
    const Reply readers = client().call(kGetReaders);
    ASSERT_TRUE(readers.status.ok());
    // A message with no field set takes up zero bytes on the wire.
    EXPECT_EQ(readers.bytes, "");
}

TEST_F(SandboxSimTest, RawHexReplyArrivesByteForByte) {
    // A reader whose field 3 is a plain varint: not a valid wrapper, sent anyway.
    start({{"methods", {{kGetReaders, {{"reply_hex", "0a 04 18 01 ff 00"}}}}}});
    const Reply reply = client().call(kGetReaders);
    ASSERT_TRUE(reply.status.ok());
    // The length is given because the last byte is zero: built from a plain C string, the expected
    // text would stop after five bytes.
    EXPECT_EQ(reply.bytes, std::string("\x0a\x04\x18\x01\xff\x00", 6));
}

TEST_F(SandboxSimTest, SizedReplyIsThatLongAndReadsAsAnyMessage) {
    start(json::object());
    // Around the lengths where the field's length takes one more byte.
    for (const std::size_t size : {std::size_t{2}, std::size_t{129}, std::size_t{130}, std::size_t{131},
                                   std::size_t{16387}, std::size_t{16388}, std::size_t{70000}}) {
        SCOPED_TRACE(size);
        write_atomically(scenario(), json({{"methods", {{kGetReaders, {{"reply_size", size}}}}}}).dump());
        const Reply reply = client().call(kGetReaders);
        ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
        EXPECT_EQ(reply.bytes.size(), size);
        // Empty knows no fields and keeps whatever it meets as unknown, so this parse succeeds for
        // bytes that are well-formed on the wire, whatever message they were meant for.
        google::protobuf::Empty any;
        EXPECT_TRUE(any.ParseFromString(reply.bytes));
        const auto lines = read_journal(journal());
        ASSERT_FALSE(lines.empty());
        // The journal notes the size of such a reply and not its bytes, so a large one does not
        // swell the file.
        EXPECT_EQ(lines.back().value("reply_size", std::size_t{0}), size);
        EXPECT_FALSE(lines.back().contains("reply_hex"));
    }
}

TEST_F(SandboxSimTest, StatusRepliesArriveWithTheirCode) {
    // A code may be given as a number or by name, and a method with or without its leading slash,
    // as the third entry shows. The status OK counts as success with an empty message.
    start({{"methods",
            {{kReadAddress, {{"status", {{"code", 14}, {"message", "service down"}}}}},
             {"/beid.G_Beid_Service/readPicture", {{"status", {{"code", "NOT_FOUND"}}}}},
             {"beid.G_Beid_Service/readVersion", {{"status", {{"code", "OK"}}}}}}}});
    const Reply unavailable = client().call(kReadAddress, reader_request("r1"));
    EXPECT_EQ(unavailable.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(unavailable.status.error_message(), "service down");
    EXPECT_EQ(client().call("/beid.G_Beid_Service/readPicture").status.error_code(), grpc::StatusCode::NOT_FOUND);
    const Reply ok = client().call("/beid.G_Beid_Service/readVersion");
    EXPECT_TRUE(ok.status.ok());
    EXPECT_EQ(ok.bytes, "");
}

TEST_F(SandboxSimTest, RepliesChosenByReaderAndByCallNumber) {
    // For readAddress the entry under by_reader replaces the method's own reply for r2 alone. For
    // verifyPin the by_call list is used up first, one entry for each call, and the method's own
    // status follows once the list has run out.
    start({{"methods",
            {{kReadAddress,
              {{"reply", {{"municipality", "Anywhere"}}},
               {"by_reader",
                {{"r2", {{"reply", {{"error", {{"success", false}, {"error_code", -1}}}}}, {"delay_ms", 5}}}}}}},
             {kVerifyPin,
              {{"by_call",
                json::array({{{"status", {{"code", "UNAVAILABLE"}}}}, {{"reply", {{"success", true}}}}})},
               {"status", {{"code", "ABORTED"}}}}}}}});

    beid::GoAddressData address;
    const Reply r1 = client().call(kReadAddress, reader_request("r1"));
    ASSERT_TRUE(r1.status.ok());
    ASSERT_TRUE(address.ParseFromString(r1.bytes));
    EXPECT_EQ(address.municipality().value(), "Anywhere");
    EXPECT_FALSE(address.has_error());

    const Reply r2 = client().call(kReadAddress, reader_request("r2"));
    ASSERT_TRUE(r2.status.ok());
    // Parsing clears the message first, so the municipality left over from r1 cannot show up here.
    ASSERT_TRUE(address.ParseFromString(r2.bytes));
    EXPECT_FALSE(address.has_municipality());
    ASSERT_TRUE(address.has_error());
    EXPECT_EQ(address.error().error_code().value(), -1);
    // The success field is present and false. Checking presence tells that apart from a field that
    // was never sent.
    EXPECT_TRUE(address.error().has_success());

    // Without a reader id the method's own answer applies.
    EXPECT_TRUE(client().call(kReadAddress).status.ok());

    beid::GVerifyPinRequest verify;
    verify.mutable_reader_id()->set_value("r1");
    const std::string request = verify.SerializeAsString();
    // Three equal requests give UNAVAILABLE, then success, then ABORTED, so the call number
    // decides and not the content.
    EXPECT_EQ(client().call(kVerifyPin, request).status.error_code(), grpc::StatusCode::UNAVAILABLE);
    const Reply second = client().call(kVerifyPin, request);
    ASSERT_TRUE(second.status.ok());
    beid::GoVerifyResult result;
    ASSERT_TRUE(result.ParseFromString(second.bytes));
    EXPECT_TRUE(result.success().value());
    EXPECT_EQ(client().call(kVerifyPin, request).status.error_code(), grpc::StatusCode::ABORTED);
}

// "without" answers a request that lacks a field (a card refusing a call that
// carries no secret), before the reader is looked at.
TEST_F(SandboxSimTest, AnswerChosenByAMissingRequestField) {
    // The entry under by_reader would let r1 succeed, so the refusal below shows that "without" is
    // looked at first.
    start({{"methods",
            {{kVerifyPin,
              {{"reply", {{"success", true}}},
               {"by_reader", {{"r1", {{"reply", {{"success", true}}}}}}},
               {"without", {{"pin", {{"status", {{"code", "PERMISSION_DENIED"}}}}}}}}}}}});

    beid::GVerifyPinRequest verify;
    verify.mutable_reader_id()->set_value("r1");
    EXPECT_EQ(client().call(kVerifyPin, verify.SerializeAsString()).status.error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
    verify.mutable_pin()->set_value("1234");
    EXPECT_TRUE(client().call(kVerifyPin, verify.SerializeAsString()).status.ok());
    // An empty text is a present field.
    verify.mutable_pin()->set_value("");
    EXPECT_TRUE(client().call(kVerifyPin, verify.SerializeAsString()).status.ok());
}

// A reader's PIN: a checked answer is given to the right PIN,
// the card's wrong-PIN answer for the tries left to any other, and the blocked
// answer once the tries are spent, whatever the PIN. The right PIN gives the
// tries back; a call without a PIN and a reader without one are not checked;
// every checked method counts on one card.
TEST_F(SandboxSimTest, APinCheckCountsTheCardsTries) {
    // The list is indexed by the tries that remain: entry 0 (105) is the blocked answer, entry 1
    // (104) is for one try left and entry 2 (103) for two. With three tries, the first wrong PIN
    // leaves two and gives 103.
    const auto wrong = [](int code) { return json{{"reply", {{"error", {{"error_code", code}}}}}}; };
    start({{"pins", {{"r1", {{"pin", "1234"}, {"tries", 3}, {"wrong", json::array({wrong(105), wrong(104), wrong(103)})}}}}},
           {"methods",
            {{kVerifyPin, {{"check_pin", true}, {"reply", {{"success", true}}}}},
             {kSign, {{"check_pin", "pin"}, {"by_call", json::array({{{"status", {{"code", "ABORTED"}}}}})},
                      {"reply", {{"success", true}, {"data", "AAEC"}}}}}}}});

    // One request type serves both methods. The reply is decoded as a verify result and cut down
    // to one short text, so each step can be compared as a string.
    const auto call = [&](const char* method, const std::string& reader, std::optional<std::string> pin) {
        beid::GVerifyPinRequest request;  // reader_id 1, pin 2: the layout of the sign request too
        request.mutable_reader_id()->set_value(reader);
        if (pin) request.mutable_pin()->set_value(*pin);
        const Reply reply = client().call(method, request.SerializeAsString());
        beid::GoVerifyResult result;
        if (!reply.status.ok()) return std::string("status ") + std::to_string(reply.status.error_code());
        if (!result.ParseFromString(reply.bytes)) return std::string("undecodable");
        // The error comes first, because a wrong-PIN reply sets no success field and would
        // otherwise read as "refused".
        if (result.has_error()) return "error " + std::to_string(result.error().error_code().value());
        return std::string(result.success().value() ? "success" : "refused");
    };
    // The order matters, as each step starts from the tries the last one left. Step 6 gives 104
    // because step 4 left two tries and step 5 was not counted. Step 7 restores all three, then
    // steps 8, 9 and 11 use them up, and the last of these gives 105.
    const struct {
        const char* method;
        std::string reader;
        std::optional<std::string> pin;
        std::string expected;
    } steps[] = {
        {kVerifyPin, "r1", "1234", "success"},
        {kVerifyPin, "r1", "0000", "error 103"},
        {kVerifyPin, "r1", "1234", "success"},   // the right PIN gives the tries back
        {kVerifyPin, "r1", "0000", "error 103"},
        {kSign, "r1", "9999", "status 10"},      // by_call's first answer: the card saw no PIN
        {kSign, "r1", "9999", "error 104"},      // one card for every checked method
        {kSign, "r1", "1234", "success"},
        {kVerifyPin, "r1", "0000", "error 103"},
        {kVerifyPin, "r1", "0000", "error 104"},
        {kVerifyPin, "r1", std::nullopt, "success"},  // no PIN: not checked
        {kVerifyPin, "r1", "0000", "error 105"},
        {kVerifyPin, "r1", "1234", "error 105"},  // blocked: the right PIN too
        {kSign, "r1", "1234", "error 105"},
        {kVerifyPin, "r2", "0000", "success"},    // no PIN for this reader
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(++n) + " " + step.method + " " + step.pin.value_or("(no PIN)"));
        EXPECT_EQ(call(step.method, step.reader, step.pin), step.expected);
    }

    // A reloaded scenario starts with every try again.
    write_atomically(scenario(), json({{"pins", {{"r1", {{"pin", "1234"}, {"wrong", json::array({wrong(105)})}}}}},
                                       {"methods", {{kVerifyPin, {{"check_pin", true}, {"reply", {{"success", true}}}}}}},
                                       {"_reloaded", true}}).dump());
    // The card was blocked before the reload, so success with the right PIN shows that the count
    // did not carry over. The extra "_reloaded" key is accepted, whereas an unknown name such as
    // "stal" is refused in another test.
    EXPECT_EQ(call(kVerifyPin, "r1", "1234"), "success");
}

// "sign_with" makes a signature a page can verify: the request's digest signed
// with the scenario's key, PKCS#1 v1.5 over the DigestInfo of the digest's hash.
TEST_F(SandboxSimTest, SignWithSignsTheRequestsDigestWithTheScenarioKey) {
    const auto key = vrk::test::make_test_key();
    vrk::test::write_text(dir_.path() / "card.pem", key.private_pem);
    start({{"methods", {{kSign, {{"reply", {{"success", true}}},
                                 {"sign_with", {{"key", (dir_.path() / "card.pem").string()}}}}}}}});

    // The digest travels as base64 in the data field and is signed as it stands; the simulator is
    // not asked to hash it again.
    const auto sign = [&](const std::string& digest, const std::string& algorithm = "sha2_256") {
        beid::GSignRequest request;
        request.mutable_reader_id()->set_value("r1");
        request.mutable_algorithm()->set_value(algorithm);
        request.mutable_data()->set_value(vrk::base64::encode(digest));
        return client().call(kSign, request.SerializeAsString());
    };
    // Length alone does not settle the hash: 32 bytes go with both sha2_256 and sha3_256, and 64
    // with both sha2_512 and sha3_512. The algorithm name has to decide, and a wrong choice puts
    // another hash identifier into the signature.
    const struct {
        std::size_t size;
        std::string algorithm;
        const EVP_MD* hash;
    } cases[] = {{20, "sha1", EVP_sha1()},         {32, "sha2_256", EVP_sha256()}, {48, "sha384", EVP_sha384()},
                 {64, "sha2_512", EVP_sha512()},  {32, "sha3_256", EVP_sha3_256()}, {64, "sha3_512", EVP_sha3_512()}};
    for (const auto& [size, algorithm, hash] : cases) {
        SCOPED_TRACE(algorithm);
        // The content is arbitrary, one byte repeated as often as its own value says. It need not
        // be the hash of anything, since signing and verifying both start from the digest.
        const std::string digest(size, static_cast<char>(size));
        const Reply reply = sign(digest, algorithm);
        ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
        beid::GoSignResult result;
        ASSERT_TRUE(result.ParseFromString(reply.bytes));
        EXPECT_TRUE(result.success().value());
        const auto signature = vrk::base64::decode(result.data().value());
        ASSERT_TRUE(signature);

        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> verify(EVP_PKEY_CTX_new(key.pkey.get(), nullptr),
                                                                           EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING), 1);
        // Naming the hash makes OpenSSL expect that hash's DigestInfo in the padding, so a
        // signature made for another hash of the same length fails. Padding and hash can be set
        // only after verify_init.
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(verify.get(), hash), 1);
        // Returns 1 for a valid signature, 0 for one that does not match and a negative number for
        // other errors, so the result is compared with 1 and not merely tested for being non-zero.
        EXPECT_EQ(EVP_PKEY_verify(verify.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                  signature->size(), reinterpret_cast<const unsigned char*>(digest.data()),
                                  digest.size()),
                  1)
            << size << "-byte digest";
    }
    // A digest of no SHA length, a SHA-3 digest of SHA-1's length, and a request
    // without a digest cannot be signed.
    for (const Reply& reply :
         {sign(std::string(31, 'x')), sign(std::string(20, 'x'), "sha3_256"), client().call(kSign, reader_request("r1"))}) {
        EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
        EXPECT_NE(reply.status.error_message().find("sim: sign_with: "), std::string::npos)
            << reply.status.error_message();
    }
}

TEST_F(SandboxSimTest, JournalHasOneLinePerCall) {
    start({{"readers", kReaders}, {"methods", {{kReadAddress, {{"status", {{"code", 5}}}}}}}});
    ASSERT_TRUE(client().call(kGetReaders).status.ok());
    // A second client means a second connection, which the comparison of the two client ports at
    // the end needs.
    Client other(sim_->port());
    const std::string request = reader_request("r1");
    ASSERT_FALSE(other.call(kReadAddress, request).status.ok());
    ASSERT_EQ(client().control("held"), 0);  // control calls are not journaled

    const auto lines = read_journal(journal());
    // Two calls and one control call were made, so a size of two also shows that the control call
    // left no line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["seq"], 1);
    EXPECT_EQ(lines[0]["method"], kGetReaders);
    EXPECT_EQ(lines[0]["request_hex"], "");
    EXPECT_EQ(lines[0]["request"], json::object());
    EXPECT_EQ(lines[0]["answer"], "reply");

    EXPECT_EQ(lines[1]["seq"], 2);
    EXPECT_EQ(lines[1]["method"], kReadAddress);
    EXPECT_EQ(lines[1]["request_hex"], "0a040a027231");
    // The decoded request shows the wrapper as a plain value, while request_hex keeps the exact
    // bytes: 72 31 is "r1".
    EXPECT_EQ(lines[1]["request"], json({{"reader_id", "r1"}}));
    EXPECT_EQ(lines[1]["reader_id"], "r1");
    EXPECT_EQ(lines[1]["answer"], "status");
    EXPECT_EQ(lines[1]["status"], "NOT_FOUND");

    // Each client connection shows its own port.
    for (const auto& line : lines) {
        ASSERT_TRUE(line["client_port"].is_number_integer());
        EXPECT_GT(line["client_port"].get<int>(), 0);
        EXPECT_TRUE(line["time"].is_string());
    }
    EXPECT_NE(lines[0]["client_port"], lines[1]["client_port"]);
}

TEST_F(SandboxSimTest, RecordsItsCommandLineWorkingFolderAndPid) {
    // The card-access service's mock-mode command line: the scenario comes from the
    // mock file, the journal goes to the log folder.
    const fs::path logs = dir_ / "user folder";
    fs::create_directories(logs);
    const std::string mock = (dir_ / "mock.json").string();
    write_atomically(mock, json({{"methods", {{kReadAddress, {{"status", {{"code", "DATA_LOSS"}}}}}}}}).dump());
    // The environment is empty, so the scenario can come from the mock file alone. Port 0 lets the
    // system choose. The log path comes wrapped in layers of quotes and backslashes, the mock path
    // is given twice, and an unknown key and a stray word must not stop the start.
    SimProcess sim(dir_, {},
                   {"grpc.server_address=localhost", "grpc.port=0",
                    "grpc.log.file.path=\\\"\"" + logs.string() + "\"\\\"", "grpc.mock=true",
                    "grpc.mock.file.path=" + mock, "grpc.mock.file.path=\"" + mock + "\"\\", "unknown.key=1",
                    "stray"});
    ASSERT_TRUE(sim.wait_listening());

    const json& record = sim.record();
    std::vector<std::string> expected_argv = sim.args();
    EXPECT_EQ(record["argv"], json(expected_argv));
    // The system reports a working folder with symbolic links resolved, so the expected path has
    // to be resolved as well.
    EXPECT_EQ(fs::path(record["cwd"].get<std::string>()), fs::canonical(dir_.path()));
    EXPECT_EQ(record["pid"], sim.pid());
    // The record keeps both the address in use and the name that was asked for.
    EXPECT_EQ(record["address"], "127.0.0.1");
    EXPECT_EQ(record["requested_address"], "localhost");
    EXPECT_EQ(record["mock_file"], mock);
    EXPECT_EQ(record["scenario"], mock);
    EXPECT_EQ(fs::path(record["log_folder"].get<std::string>()), logs);

    Client client(sim.port());
    EXPECT_EQ(client.call(kReadAddress).status.error_code(), grpc::StatusCode::DATA_LOSS);
    // The journal lies in the folder named on the command line, and the path is the bare one,
    // without the quotes around it.
    EXPECT_EQ(read_journal(logs / "sim-journal.jsonl").size(), 1u);

    // A stop signal ends it cleanly.
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST_F(SandboxSimTest, AChangedScenarioIsUsedByTheNextCall) {
    // The numbers are gRPC status codes: 5 is NOT_FOUND and 6 is ALREADY_EXISTS.
    start({{"methods", {{kReadAddress, {{"status", {{"code", 5}}}}}}}});
    EXPECT_EQ(client().call(kReadAddress).status.error_code(), grpc::StatusCode::NOT_FOUND);

    // Same size, written at once: noticed all the same.
    write_atomically(scenario(), json({{"methods", {{kReadAddress, {{"status", {{"code", 6}}}}}}}}).dump());
    EXPECT_EQ(client().call(kReadAddress).status.error_code(), grpc::StatusCode::ALREADY_EXISTS);

    // A broken scenario is reported on every call, until it is mended.
    write_atomically(scenario(), "{\"methods\": {\"" + std::string(kReadAddress) + "\": {\"replay\": {}}}}");
    const Reply broken = client().call(kReadAddress);
    EXPECT_EQ(broken.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_NE(broken.status.error_message().find("replay"), std::string::npos) << broken.status.error_message();
    // getInfo normally answers without being in the scenario, yet a broken file makes it fail too.
    EXPECT_EQ(client().call(kGetInfo).status.error_code(), grpc::StatusCode::INTERNAL);

    // Mending the file is enough, and no restart is needed.
    write_atomically(scenario(), json({{"methods", {{kReadAddress, {{"reply", {{"zip_code", "1000"}}}}}}}}).dump());
    EXPECT_TRUE(client().call(kReadAddress).status.ok());
}

TEST_F(SandboxSimTest, InvalidScenariosNameTheFault) {
    start(json::object());
    const std::string m = std::string("\"") + kReadAddress + "\"";
    const std::string key = (dir_.path() / "card.pem").string();
    // A readable key has to exist for the case that joins sign_with and status. Otherwise the
    // fault reported could be the missing file and not the forbidden combination.
    vrk::test::write_text(key, vrk::test::make_test_key(1024).private_pem);
    // Several values lie just outside a range: 67108865 is 64 MiB plus one byte, 86400001 is a day
    // in milliseconds plus one, 17 follows gRPC's highest status code, and 256 is more than an
    // exit code can carry. Each fault text is a fragment, so the rest of the message may change.
    const struct {
        std::string scenario;
        std::string fault;
    } cases[] = {
        {"{\"methods\": {" + m + ": {\"reply\": {}, \"status\": {\"code\": 5}}}}", "at most one"},
        {"{\"methods\": {" + m + ": {\"reply_hex\": \"0a0\"}}}", "odd number"},
        {"{\"methods\": {" + m + ": {\"reply_hex\": \"zz\"}}}", "not a hex digit"},
        {"{\"methods\": {" + m + ": {\"reply_size\": 1}}}", ".reply_size"},
        {"{\"methods\": {" + m + ": {\"reply_size\": 67108865}}}", ".reply_size"},
        {"{\"methods\": {" + m + ": {\"reply_size\": 9, \"reply_hex\": \"00\"}}}", "at most one"},
        {"{\"methods\": {" + m + ": {\"status\": {\"code\": \"BROKEN\"}}}}", ".status.code"},
        {"{\"methods\": {" + m + ": {\"status\": {\"code\": 17}}}}", ".status.code"},
        {"{\"methods\": {" + m + ": {\"delay_ms\": 86400001}}}", ".delay_ms"},
        {"{\"methods\": {" + m + ": {\"by_call\": [{\"hold\": 1}]}}}", ".by_call[0].hold"},
        {"{\"methods\": {" + m + ": {\"sign_with\": {\"key\": \"/nonexistent/card.pem\"}}}}", ".sign_with.key"},
        {"{\"methods\": {" + m + ": {\"sign_with\": {\"digest\": \"data\"}}}}", "needs a key"},
        {"{\"methods\": {" + m + ": {\"status\": {\"code\": 5}, \"sign_with\": {\"key\": \"" + key + "\"}}}}", "goes with reply"},
        {"{\"readers\": {}}", "readers"},
        {"{\"pins\": {\"r1\": {\"wrong\": [{}]}}}", "needs a pin"},
        {"{\"pins\": {\"r1\": {\"pin\": \"1\", \"wrong\": []}}}", "pins[\"r1\"].wrong"},
        {"{\"pins\": {\"r1\": {\"pin\": \"1\", \"tries\": 0, \"wrong\": [{}]}}}", ".tries"},
        {"{\"methods\": {" + m + ": {\"check_pin\": false}}}", ".check_pin"},
        {"{\"exit\": {\"code\": 256}}", "exit.code"},
        {"{\"stal\": true}", "stal"},
        {"[]", "JSON object"},
        {"{", "not JSON"},
    };
    // The same process takes all the cases in turn, so a fault left over from one file would show
    // up as a wrong text for the next.
    for (const auto& c : cases) {
        write_atomically(scenario(), c.scenario);
        const Reply reply = client().call(kReadAddress);
        EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL) << c.scenario;
        EXPECT_NE(reply.status.error_message().find(c.fault), std::string::npos)
            << c.scenario << " -> " << reply.status.error_message();
    }
    // A file that is gone is reported as well: the simulator does not carry on with the last
    // scenario it read.
    fs::remove(scenario());
    EXPECT_NE(client().call(kReadAddress).status.error_message().find("not found"), std::string::npos);
}

TEST_F(SandboxSimTest, ReplyThatDoesNotFitTheMethodIsAnInternalError) {
    // The first reply names a field the message lacks. The second is empty but belongs to a method
    // whose message type is unknown, so even that cannot be built. Without any entry the same
    // method would be UNIMPLEMENTED.
    start({{"methods", {{kReadAddress, {{"reply", {{"no_such_field", 1}}}}},
                        {"/nothing.G_Nothing_Service/x", {{"reply", json::object()}}}}}});
    EXPECT_EQ(client().call(kReadAddress).status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(client().call("/nothing.G_Nothing_Service/x").status.error_code(), grpc::StatusCode::INTERNAL);
}

TEST_F(SandboxSimTest, HeldCallsAreAnsweredAfterRelease) {
    // A hold given as text uses that text as its tag, while a hold of true uses the method path,
    // as the two counts below show.
    start({{"readers", kReaders},
           {"methods",
            {{kReadAddress, {{"hold", "address"}, {"reply", {{"zip_code", "1000"}}}}},
             {kVerifyPin, {{"hold", true}, {"status", {{"code", "ABORTED"}}}}}}}});

    std::vector<std::unique_ptr<PendingCall>> held;
    for (int i = 0; i < 20; ++i) held.push_back(client().start(kReadAddress, reader_request("r1")));
    auto pin = client().start(kVerifyPin);
    // All 20 calls must have arrived before the release, since one that came later would not be
    // among those let go and would stay held.
    ASSERT_TRUE(eventually([&] { return client().control("held", "address") == 20; }));
    ASSERT_TRUE(eventually([&] { return client().control("held", kVerifyPin) == 1; }));

    // Held calls block nothing else.
    EXPECT_TRUE(client().call(kGetReaders).status.ok());
    EXPECT_FALSE(held.front()->finished());

    // The answer is the number of calls let go. The tag leaves the held verifyPin call alone,
    // which is checked after the loop.
    EXPECT_EQ(client().control("release", "address"), 20);
    for (auto& call : held) {
        const Reply reply = call->wait();
        ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
        beid::GoAddressData address;
        ASSERT_TRUE(address.ParseFromString(reply.bytes));
        EXPECT_EQ(address.zip_code().value(), "1000");
    }
    EXPECT_FALSE(pin->finished());
    EXPECT_EQ(client().control("release"), 1);  // the empty tag releases every hold
    EXPECT_EQ(pin->wait().status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(client().control("held"), 0);
}

TEST_F(SandboxSimTest, NeverAnsweredCallEndsOnlyByItsDeadline) {
    start({{"methods", {{kReadAddress, {{"never", true}}}}}});
    // The deadline is the client's own, so the status is made on this side of the connection and
    // the simulator sends nothing.
    EXPECT_EQ(client().call(kReadAddress, {}, std::chrono::milliseconds(200)).status.error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_TRUE(client().call(kGetInfo).status.ok());

    // A stop ends the open call and the process. Under load the short call may
    // never reach the simulator, or reach it late: the open call is known by
    // its own reader in the journal, not by the number of lines.
    auto open = client().start(kReadAddress, reader_request("open"));
    ASSERT_TRUE(eventually([&] {
        // A journal line without a request falls back to a null value, which does not equal the
        // expected object.
        for (const auto& line : read_journal(journal()))
            // A call its client gave up has a second line, without a request.
            if (line.value("method", "") == kReadAddress && line.value("request", json()) == json({{"reader_id", "open"}}))
                return true;
        return false;
    }));
    // The call is still open when the signal arrives. It must end with an error and must not keep
    // the process from exiting with code 0.
    sim_->signal(SIGTERM);
    EXPECT_FALSE(open->wait().status.ok());
    EXPECT_EQ(sim_->wait_exit(), 0);
}

TEST_F(SandboxSimTest, StalledSimulatorAnswersNothingUntilResumed) {
    // The start still succeeds, because a stalled simulator opens its port and accepts connections
    // and withholds just the answers.
    start({{"stall", true}});
    EXPECT_EQ(client().call(kGetInfo, {}, std::chrono::milliseconds(200)).status.error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);

    // Under load the short call may end before it reached the simulator, and
    // reach it later: count what arrived so far, and look for the stalled line
    // among those that come after.
    const std::size_t arrived = read_journal(journal()).size();
    auto waiting = client().start(kGetInfo);
    ASSERT_TRUE(eventually([&] {
        const auto lines = read_journal(journal());
        // Starts at the lines already counted, so the stalled line of the short call, if it
        // arrived in time, is not taken for that of the waiting call.
        for (std::size_t i = arrived; i < lines.size(); ++i)
            if (lines[i].value("stalled", false)) return true;
        return false;
    }));
    EXPECT_FALSE(waiting->finished());

    // No further call is made after this write, so the simulator has to notice the change by
    // itself while the call is waiting.
    write_atomically(scenario(), json({{"stall", false}}).dump());
    EXPECT_TRUE(waiting->wait().status.ok());
}

TEST_F(SandboxSimTest, SignalsStallAndResume) {
    start(json::object());
    sim_->signal(SIGUSR1);
    // A signal takes effect at some moment after it was sent, so short calls are repeated until
    // one runs into its deadline.
    ASSERT_TRUE(eventually([&] {
        return client().call(kGetInfo, {}, std::chrono::milliseconds(100)).status.error_code() ==
               grpc::StatusCode::DEADLINE_EXCEEDED;
    }));
    // Whether this call arrives before or after the resume signal does not matter, because it has
    // to be answered either way.
    auto waiting = client().start(kGetInfo);
    sim_->signal(SIGUSR2);
    EXPECT_TRUE(waiting->wait().status.ok());
    EXPECT_TRUE(client().call(kGetInfo).status.ok());
}

TEST_F(SandboxSimTest, ExitsWithTheScenarioCodeAfterTheGivenCalls) {
    // The second call is the one that triggers the exit, and it still gets its answer before the
    // process ends.
    start({{"exit", {{"after_calls", 2}, {"code", 3}}}});
    EXPECT_TRUE(client().call(kGetInfo).status.ok());
    EXPECT_TRUE(client().call(kGetInfo).status.ok());
    EXPECT_EQ(sim_->wait_exit(), 3);
}

TEST_F(SandboxSimTest, ExitsAtOnceWithoutACallCount) {
    write_atomically(scenario(), json({{"exit", {{"code", 7}}}}).dump());
    // The simulator is made directly, since start() throws when the process does not come to
    // listen.
    SimProcess sim(dir_, {{"VRK_SIM_SCENARIO", scenario().string()}});
    EXPECT_EQ(sim.wait_exit(), 7);
}

TEST_F(SandboxSimTest, RestartOnTheSamePortWorksOnlyOnceThePortIsFree) {
    // As a watchdog does it: same folder, same command line, same port. The
    // port lies below the range of outgoing connections, so none of those
    // takes it while no simulator holds it.
    const std::vector<std::string> args = {"grpc.server_address=localhost",
                                           "grpc.port=" + std::to_string(unused_port()), "grpc.log.file.path=."};
    // The three processes in this test share folder, arguments and port, so the record file in the
    // folder gathers one history entry for each.
    start(json::object(), args);
    const pid_t first = sim_->pid();
    {
        // The port is still taken, so this process ends with code 1, but not before it has added
        // itself to the record as not listening.
        SimProcess second(dir_, {{"VRK_SIM_SCENARIO", scenario().string()}}, args);
        EXPECT_FALSE(second.wait_listening());
        EXPECT_EQ(second.wait_exit(), 1);
        // The record is read afresh from the file, as this process did not get as far as
        // listening. The history keeps the first process's entry ahead of its own.
        const json record = second.read_record();
        EXPECT_EQ(record["pid"], second.pid());
        EXPECT_EQ(record["listening"], false);
        ASSERT_EQ(record["history"].size(), 2u);
        EXPECT_EQ(record["history"][0]["pid"], first);
        EXPECT_EQ(record["history"][0]["listening"], true);
        EXPECT_EQ(record["history"][1]["pid"], second.pid());
    }
    // The first one still serves alone.
    EXPECT_TRUE(client().call(kGetInfo).status.ok());
    sim_->signal(SIGTERM);
    // The port is free only once the process has ended, so the third must not start before this
    // wait returns.
    ASSERT_EQ(sim_->wait_exit(), 0);

    SimProcess third(dir_, {{"VRK_SIM_SCENARIO", scenario().string()}}, args);
    ASSERT_TRUE(third.wait_listening());
    EXPECT_EQ(third.record()["history"].size(), 3u);
    EXPECT_TRUE(Client(third.port()).call(kGetInfo).status.ok());
}

TEST_F(SandboxSimTest, BadPortIsAUsageError) {
    // A port that is not a number ends the process with code 2, which a caller can tell from code
    // 1 for a port that is taken.
    SimProcess sim(dir_, {}, {"grpc.port=http"});
    EXPECT_EQ(sim.wait_exit(), 2);
}

}  // namespace
