// A PKCS#11 token module on the frame (a test descriptor, in a test build of
// vrk-api) against SoftHSM2 and the scripted PKCS#11 module.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commons/exceptions/vrk_error.hpp"
#include "core/base64.hpp"
#include "pkcs11/fake_module.hpp"
#include "pkcs11/softhsm.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"

namespace {

using nlohmann::json;
using vrk::VRKError;
using vrk::test::ApiError;
using vrk::test::mapped_files;

constexpr const char* kConfig = "/v3/modules/pkcs11/apps/token/config";
const std::string kToken = "/v3/modules/p11test/apps/token/readers/";

ApiError error(VRKError e) { return {long(vrk::info(e).status), vrk::info(e).code}; }

class Pkcs11Token : public vrk::test::ApiWithSimulator {
protected:
    static void SetUpTestSuite() { set_up_suite(start_shared); }
    static void start_shared() {
        auto& hsm = vrk::test::SoftHsm::instance();
        json slot = vrk::test::fake_slot(1, "Fake Reader");
        slot["objects"] = json::array({json{{"class", "certificate"}, {"id", "AQ=="}, {"value", "Q0VSVA=="}},
                                        json{{"class", "private_key"}, {"id", "AQ=="}}});
        fake_ = new vrk::test::FakeModule(
            json{{"slots", json::array({slot})}, {"signature", vrk::base64::encode("SIG")},
                 {"hold_sign_file", (fake_dir_.path() / "release").string()}});
        ::setenv("VRK_TEST_API_PROGRAM", std::string(VRK_PKCS11_API_BIN).c_str(), 1);
        scenario_ = {{"readers",
                      {{{"id", "hsm"}, {"name", hsm.slot_description()}, {"card", {{"atr", "3B00"}}}},
                       {{"id", "free"}, {"name", hsm.free_slot_description()}},
                       {{"id", "fake"}, {"name", "Fake Reader"}},
                       {{"id", "ghost"}, {"name", "No Such Slot"}}}}};
        start({.scenario = scenario_,
               .args = {"--workers", "2", "-k", "--pkcs11.trusted-folder", vrk::test::FakeModule::folder()},
               .log = "vrk_api_main=info,vrk_api=debug",
               .env = {{"SOFTHSM2_CONF", hsm.conf().string()},
                       {"VRK_FAKE_PKCS11_SCRIPT", std::getenv("VRK_FAKE_PKCS11_SCRIPT")},
                       {"VRK_FAKE_PKCS11_LOG", std::getenv("VRK_FAKE_PKCS11_LOG")},
                       // Long enough that no idle release falls between this suite's requests.
                       {"VRK_PKCS11_IDLE_MS", "600000"}}});
    }
    static void TearDownTestSuite() {
        ApiWithSimulator::TearDownTestSuite();
        delete fake_;
    }
    static void use_library(const std::string& path) {
        ASSERT_EQ(data_of(post(kConfig, {{"linux", path}})), json({{"linux", path}}));
    }
    static json sign_body(const std::string& data, const std::string& pin) {
        return {{"algorithm", "sha256"}, {"data", vrk::base64::encode(data)}, {"pin", pin}, {"id", "AQ=="},
                {"osDialog", false}};
    }

    static inline json scenario_;
    static inline vrk::test::TempDir fake_dir_;
    static inline vrk::test::FakeModule* fake_ = nullptr;
};

TEST_F(Pkcs11Token, LibraryPathRules) {
    ASSERT_EQ(data_of(api().request("PATCH", "/v3/modules/pkcs11/apps/token/config/reset", "")), json(true));
    EXPECT_EQ(error_of(get(kToken + "hsm/info")), error(VRKError::NoPKCS11PathKnown));
    vrk::test::TempDir folder;
    const struct {
        std::string path;
        VRKError error;
    } cases[] = {
        {"", VRKError::DependingMiddlewareNotFound},
        {"libsofthsm2.so", VRKError::DependingMiddlewareNotFound},
        {"/nonexistent/libx.so", VRKError::DependingMiddlewareNotFound},
        {"/etc/hostname", VRKError::PKCS11Exception},
        {folder.path().string(), VRKError::PKCS11Exception},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        use_library(c.path);
        EXPECT_EQ(error_of(get(kToken + "hsm/info")), error(c.error));
    }
    EXPECT_TRUE(logged("Loading PKCS11 path: libsofthsm2.so"));
    use_library(vrk::test::kSoftHsmLibrary);
    EXPECT_EQ(error_of(get(kToken + "ghost/info")), error(VRKError::ReaderNotFound));
    EXPECT_EQ(error_of(get(kToken + "nobody/info")).status, 404);
}

// A page names code to run in-process: only a PKCS#11 library that nobody but
// root or the user can change is loaded; anything else (a library whose
// constructors would end the process among them) is refused unloaded.
TEST_F(Pkcs11Token, FilesThatAreNoSafePkcs11LibraryAreRefusedUnloaded) {
    vrk::test::TempDir folder;
    const auto group_writable = folder.path() / "libsofthsm2.so";
    std::filesystem::copy_file(vrk::test::kSoftHsmLibrary, group_writable);
    std::filesystem::permissions(group_writable, std::filesystem::perms(0775));
    const pid_t pid = api().process().pid();
    const auto before = mapped_files(pid);
    const std::string no_function_list = vrk::test::FakeModule::no_function_list_path();
    for (const std::string path : {"/usr/lib/x86_64-linux-gnu/libasan.so.8", "/lib/x86_64-linux-gnu/libc.so.6",
                                   "/usr/bin/ls", group_writable.c_str(), no_function_list.c_str()}) {
        SCOPED_TRACE(path);
        if (!std::filesystem::exists(path)) continue;
        use_library(path);
        EXPECT_EQ(error_of(get(kToken + "hsm/info")), error(VRKError::PKCS11Exception));
    }
    const auto after = mapped_files(pid);
    for (const auto& file : after) EXPECT_TRUE(before.count(file)) << file << " was loaded";
    use_library(vrk::test::kSoftHsmLibrary);
    EXPECT_EQ(data_of(get(kToken + "hsm/info"))["info"]["label"], "Test Token");

    // A path holding NUL or another control character is never stored.
    for (const std::string body : {R"({"linux":"/usr/lib/softhsm/libsofthsm2.so\u0000junk"})",
                                   R"({"win":"C:\\x.dll\n","linux":"/x.so"})", R"({"macos":"/x\u007f.dylib"})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(error_of(post_raw(kConfig, body)), error(VRKError::InvalidInput));
        EXPECT_EQ(data_of(get(kConfig)), json({{"linux", vrk::test::kSoftHsmLibrary}}));
    }
}

TEST_F(Pkcs11Token, SoftHsmTokenInformationAndSignature) {
    auto& hsm = vrk::test::SoftHsm::instance();
    use_library(vrk::test::kSoftHsmLibrary);
    const json info = data_of(get(kToken + "hsm/info"));
    EXPECT_EQ(info["module"], json({{"name", "p11test"}, {"isHashedByToken", false}}));
    EXPECT_EQ(info["infoType"], "PKCS11");
    EXPECT_EQ(info["info"]["label"], "Test Token");
    EXPECT_EQ(info["info"]["ulMaxSessionCount"], "Infinite");
    EXPECT_FALSE(info["info"].contains("ulSessionCount"));
    EXPECT_EQ(info["info"]["hardwareVersion"], "2.6");

    const json certificates = data_of(get(kToken + "hsm/nonrepudiation-cert"));
    ASSERT_EQ(certificates["certificates"].size(), 1u);
    EXPECT_EQ(certificates["certificates"][0]["id"], "AQ==");

    const std::string data = "sign me";
    const json signed_ = data_of(post(kToken + "hsm/sign", sign_body(data, "1234")));
    const std::string d = hsm.folder().string();
    vrk::test::write_text(hsm.folder() / "e2e-data.bin", data);
    vrk::test::write_text(hsm.folder() / "e2e-sig.bin", *vrk::base64::decode(signed_["data"].get<std::string>()));
    EXPECT_EQ(std::system(("openssl dgst -sha256 -verify " + d + "/pub.pem -signature " + d + "/e2e-sig.bin " + d +
                           "/e2e-data.bin >/dev/null")
                              .c_str()),
              0);

    EXPECT_EQ(error_of(post(kToken + "hsm/sign", sign_body(data, "9999"))), error(VRKError::PKCS11Exception));
    // The certificate is looked up before any PIN: the uninitialised token holds none.
    EXPECT_EQ(error_of(post(kToken + "free/sign", sign_body(data, "1234"))),
              error(VRKError::CertificateNotFoundError));
    // A name outside the list passes the check; the token has no mechanism for it.
    json bad_algorithm = sign_body(data, "1234");
    bad_algorithm["algorithm"] = "md5";
    EXPECT_EQ(error_of(post(kToken + "hsm/sign", bad_algorithm)), error(VRKError::PKCS11Exception));
    bad_algorithm["algorithm"] = "  ";
    EXPECT_EQ(error_of(post(kToken + "hsm/sign", bad_algorithm)), error(VRKError::InvalidAlgorithm));
}

TEST_F(Pkcs11Token, TwentyConcurrentRequestsOnOneLibrarySucceed) {
    use_library(vrk::test::kSoftHsmLibrary);
    std::vector<std::future<vrk::test::HttpAnswer>> answers;
    for (int i = 0; i < 20; ++i) {
        answers.push_back(std::async(std::launch::async, [i] {
            switch (i % 3) {
                case 0: return get(kToken + "hsm/info");
                case 1: return get(kToken + "hsm/nonrepudiation-cert");
                default: return post(kToken + "hsm/sign", sign_body("data " + std::to_string(i), "1234"));
            }
        }));
    }
    for (auto& answer : answers) {
        const auto got = answer.get();
        EXPECT_EQ(got.status, 200) << got.body;
    }
}

TEST_F(Pkcs11Token, AHeldSignatureSharesTheLibraryAndBlocksNoWorker) {
    use_library(vrk::test::FakeModule::path());
    const std::size_t initialized_before = fake_->calls_of("C_Initialize").size();
    auto held = std::async(std::launch::async, [] { return post(kToken + "fake/sign", sign_body("data", "1234")); });
    // Wait until the signature is inside C_Sign.
    for (int i = 0; i < 3000 && fake_->calls_of("C_Sign length").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(fake_->calls_of("C_Sign length").empty());
    // Both workers keep answering while the token works: a blocked one would
    // hold its answer until the release below, which never comes first.
    for (int i = 0; i < 4; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/alive").status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
    // An overlapping request on the same library shares its initialisation
    // (the token information takes no slot lock).
    auto info = std::async(std::launch::async, [] { return get(kToken + "fake/info"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    vrk::test::write_text(fake_dir_.path() / "release", "");
    EXPECT_EQ(data_of(held.get()), json({{"data", vrk::base64::encode("SIG")}}));
    EXPECT_EQ(data_of(info.get())["info"]["label"], "Fake Token");
    EXPECT_EQ(fake_->calls_of("C_Initialize").size(), initialized_before + 1);
}

// A login belongs to the token, shared by every session of the process, and a
// certificate listing ends with C_Logout: read beside a signature's login, it
// would end that login, and the signature would fail. Certificate reads made
// while a signature is inside the token answer as they do alone, and the
// signature is made.
TEST_F(Pkcs11Token, CertificateReadsBesideASignatureLeaveItsLoginAlone) {
    using namespace std::chrono_literals;
    use_library(vrk::test::FakeModule::path());
    const auto release = fake_dir_.path() / "release";
    vrk::test::write_text(release, "");
    const auto list_alone = get(kToken + "fake/cert-list");
    const auto read_alone = get(kToken + "fake/nonrepudiation-cert");
    ASSERT_EQ(list_alone.status, 200) << list_alone.body;

    std::filesystem::remove(release);
    const std::size_t started = fake_->calls_of("C_Sign length").size();
    auto held = std::async(std::launch::async, [] { return post(kToken + "fake/sign", sign_body("data", "1234")); });
    ASSERT_TRUE(vrk::test::wait_until([&] { return fake_->calls_of("C_Sign length").size() == started + 1; }));
    auto list = std::async(std::launch::async, [] { return get(kToken + "fake/cert-list"); });
    auto read = std::async(std::launch::async, [] { return get(kToken + "fake/nonrepudiation-cert"); });
    // Time for the reads to reach the token, were they let in.
    (void)list.wait_for(1s);
    vrk::test::write_text(release, "");

    EXPECT_EQ(data_of(held.get()), json({{"data", vrk::base64::encode("SIG")}}));
    const auto list_beside = list.get();
    EXPECT_EQ(list_beside.status, list_alone.status);
    EXPECT_EQ(list_beside.body, list_alone.body);
    const auto read_beside = read.get();
    EXPECT_EQ(read_beside.status, read_alone.status);
    EXPECT_EQ(read_beside.body, read_alone.body);
}

std::size_t count_of(const vrk::test::FakeModule& fake, const std::string& call) {
    const auto calls = fake.calls();
    return std::count(calls.begin(), calls.end(), call);
}

// A library is initialised once and kept between requests; a change of the
// stored paths finalises it, and the next request initialises it again.
TEST_F(Pkcs11Token, TheLibraryStaysInitialisedUntilTheStoredPathsChange) {
    use_library(vrk::test::kSoftHsmLibrary);
    ASSERT_TRUE(vrk::test::wait_until(
        [] { return count_of(*fake_, "C_Initialize") == count_of(*fake_, "C_Finalize"); }));
    use_library(vrk::test::FakeModule::path());
    const std::size_t initialized = count_of(*fake_, "C_Initialize");
    const std::size_t finalized = count_of(*fake_, "C_Finalize");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(get(kToken + "fake/info").status, 200);
    EXPECT_EQ(count_of(*fake_, "C_Initialize"), initialized + 1);
    EXPECT_EQ(count_of(*fake_, "C_Finalize"), finalized);

    // The same path again changes nothing; another one finalises the library.
    use_library(vrk::test::FakeModule::path());
    EXPECT_EQ(get(kToken + "fake/info").status, 200);
    EXPECT_EQ(count_of(*fake_, "C_Initialize"), initialized + 1);
    use_library(vrk::test::kSoftHsmLibrary);
    EXPECT_TRUE(vrk::test::wait_until([&] { return count_of(*fake_, "C_Finalize") == finalized + 1; }));
    use_library(vrk::test::FakeModule::path());
    EXPECT_EQ(get(kToken + "fake/info").status, 200);
    EXPECT_EQ(count_of(*fake_, "C_Initialize"), initialized + 2);
    EXPECT_EQ(count_of(*fake_, "C_Finalize"), finalized + 1);

    // A mechanism the library does not know is the page's fault, not the
    // library's: it stays initialised.
    json no_mechanism = sign_body("data", "1234");
    no_mechanism["algorithm"] = "md5";
    EXPECT_EQ(error_of(post(kToken + "fake/sign", no_mechanism)), error(VRKError::PKCS11Exception));
    EXPECT_EQ(get(kToken + "fake/info").status, 200);
    EXPECT_EQ(count_of(*fake_, "C_Initialize"), initialized + 2);
    EXPECT_EQ(count_of(*fake_, "C_Finalize"), finalized + 1);
}

// vrk-api stopped after a signature: the library kept initialised is released
// at exit on the blocking pool, and the exit waits for it, so C_Finalize ends
// before the library's globals are destroyed, and the process ends cleanly.
TEST(Pkcs11Shutdown, TheExitWaitsForALibraryReleaseStillOnThePool) {
    using namespace std::chrono_literals;
    vrk::test::TempDir hold;
    const auto release = hold.path() / "finalize";
    json slot = vrk::test::fake_slot(1, "Fake Reader");
    slot["objects"] = json::array({json{{"class", "certificate"}, {"id", "AQ=="}, {"value", "Q0VSVA=="}},
                                        json{{"class", "private_key"}, {"id", "AQ=="}}});
    vrk::test::FakeModule fake(json{{"slots", json::array({slot})},
                                    {"signature", vrk::base64::encode("SIG")},
                                    {"hold_finalize_file", release.string()}});
    ::setenv("VRK_TEST_API_PROGRAM", std::string(VRK_PKCS11_API_BIN).c_str(), 1);
    vrk::test::ApiInstance api({.scenario = {{"readers", {{{"id", "fake"}, {"name", "Fake Reader"}}}}},
                                .args = {"--workers", "1", "-k", "--pkcs11.trusted-folder",
                                         vrk::test::FakeModule::folder()},
                                .env = {{"VRK_FAKE_PKCS11_SCRIPT", std::getenv("VRK_FAKE_PKCS11_SCRIPT")},
                                        {"VRK_FAKE_PKCS11_LOG", std::getenv("VRK_FAKE_PKCS11_LOG")},
                                        {"VRK_PKCS11_IDLE_MS", "600000"}}});
    ASSERT_NE(api.port(), 0) << api.output();
    const std::string library = vrk::test::FakeModule::path();
    ASSERT_EQ(api.data_of(api.post(kConfig, {{"linux", library}})), json({{"linux", library}}));
    const json body = {{"algorithm", "sha256"}, {"data", vrk::base64::encode("data")}, {"pin", "1234"},
                       {"id", "AQ=="}, {"osDialog", false}};
    EXPECT_EQ(api.data_of(api.post(kToken + "fake/sign", body)), json({{"data", vrk::base64::encode("SIG")}}));

    // The library stays initialised after the request.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fake.calls_of("C_Finalize").empty());

    // At exit its release runs on the pool, held inside C_Finalize.
    ASSERT_TRUE(api.process().send_signal(SIGTERM));
    ASSERT_TRUE(vrk::test::wait_until([&] { return !fake.calls_of("C_Finalize").empty(); })) << api.output();
    // The server and the card-access service have stopped: an exit that did
    // not wait would now destroy the library's globals under the held call.
    EXPECT_TRUE(vrk::test::wait_until([&] { return api.output().find("] ended: ") != std::string::npos; }))
        << api.output();
    EXPECT_FALSE(vrk::test::wait_until([&] { return !fake.calls_of("globals destroyed").empty(); }, 1s));
    EXPECT_FALSE(api.process().has_exited());

    vrk::test::write_text(release, "");
    EXPECT_EQ(api.process().wait_exit(), 0) << api.output();
    const auto calls = fake.calls();
    const auto position = [&calls](const char* line) {
        return std::find(calls.begin(), calls.end(), line) - calls.begin();
    };
    EXPECT_LT(position("C_Finalize ended"), position("globals destroyed")) << testing::PrintToString(calls);
    EXPECT_LT(position("C_Finalize ended"), std::ssize(calls));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Initialize"), 1);
}

// What the library sees when tokens come and go, and which failures let it
// go: a SoftHSM2 token folder of the suite's own ("First Token"), a second
// token made aside ("Late Token") that a test moves into it, and a scripted
// module whose script a test rewrites (it is read at C_Initialize). Readers:
// "first", "late", "fake" (slot 1 of the script), "later" (a slot a test adds)
// and "ghost" (no slot ever).
class Pkcs11Refresh : public vrk::test::ApiWithSimulator {
protected:
    static void start_with_idle(const std::string& idle_ms) {
        set_up_suite([&] {
            folder_ = new vrk::test::TempDir();
            const std::string first = make_token(folder_->path() / "tokens", "First Token");
            const std::string late = make_token(folder_->path() / "aside", "Late Token");
            fake_ = new vrk::test::FakeModule(script(false, std::nullopt));
            ::setenv("VRK_TEST_API_PROGRAM", std::string(VRK_PKCS11_API_BIN).c_str(), 1);
            start({.scenario = {{"readers",
                                 {{{"id", "first"}, {"name", first}},
                                  {{"id", "late"}, {"name", late}},
                                  {{"id", "fake"}, {"name", "Fake Reader"}},
                                  {{"id", "later"}, {"name", "Later Reader"}},
                                  {{"id", "ghost"}, {"name", "No Such Slot"}}}}},
                   .args = {"--workers", "2", "-k", "--pkcs11.trusted-folder", vrk::test::FakeModule::folder()},
                   .log = "vrk_api_main=info,vrk_api=debug",
                   .env = {{"SOFTHSM2_CONF", conf(folder_->path() / "tokens").string()},
                           {"VRK_FAKE_PKCS11_SCRIPT", std::getenv("VRK_FAKE_PKCS11_SCRIPT")},
                           {"VRK_FAKE_PKCS11_LOG", std::getenv("VRK_FAKE_PKCS11_LOG")},
                           {"VRK_PKCS11_IDLE_MS", idle_ms}}});
        });
    }
    static void TearDownTestSuite() {
        ApiWithSimulator::TearDownTestSuite();
        delete fake_;
        delete folder_;
        fake_ = nullptr;
        folder_ = nullptr;
    }

    static std::filesystem::path conf(const std::filesystem::path& tokens) {
        return tokens.parent_path() / (tokens.filename().string() + ".conf");
    }
    // An initialised token (user PIN 1234) in its own token folder; answers
    // the description of its slot.
    static std::string make_token(const std::filesystem::path& tokens, const std::string& label) {
        std::filesystem::create_directories(tokens);
        vrk::test::write_text(conf(tokens), "directories.tokendir = " + tokens.string() +
                                                "\nobjectstore.backend = file\nlog.level = ERROR\n"
                                                "slots.removable = false\n");
        const std::string command = "SOFTHSM2_CONF=" + conf(tokens).string() +
                                    " softhsm2-util --init-token --free --label '" + label +
                                    "' --pin 1234 --so-pin 5678";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
            ::pclose(pipe);
        }
        const std::string marker = "reassigned to slot ";
        const auto at = out.find(marker);
        EXPECT_NE(at, std::string::npos) << out;
        if (at == std::string::npos) return {};
        const unsigned long slot = std::stoul(out.substr(at + marker.size()));
        char description[64];
        std::snprintf(description, sizeof description, "SoftHSM slot ID 0x%lx", slot);
        return description;
    }
    // Moves the token made aside into the suite's token folder, as another
    // program installing a token would.
    static void move_late_token_in() {
        for (const auto& entry : std::filesystem::directory_iterator(folder_->path() / "aside"))
            std::filesystem::rename(entry.path(), folder_->path() / "tokens" / entry.path().filename());
    }
    // Slot 1 "Fake Reader": a certificate and key 01, a certificate 02 without
    // a key; with `later`, slot 2 "Later Reader" too; `sign_rv` for C_Sign.
    static json script(bool later, std::optional<unsigned long> sign_rv, const std::string& pin = "1234") {
        json slot = vrk::test::fake_slot(1, "Fake Reader");
        slot["pin"] = pin;
        slot["objects"] = json::array({json{{"class", "certificate"}, {"id", "AQ=="}, {"value", "Q0VSVA=="}},
                                        json{{"class", "private_key"}, {"id", "AQ=="}},
                                        json{{"class", "certificate"}, {"id", "Ag=="}, {"value", "Q0VSVA=="}}});
        json slots = json::array({slot});
        if (later) slots.push_back(vrk::test::fake_slot(2, "Later Reader"));
        json out = {{"slots", slots}, {"signature", vrk::base64::encode("SIG")}};
        if (sign_rv) out["sign_rv"] = *sign_rv;
        return out;
    }
    static void rewrite_script(const json& script) {
        vrk::test::write_text(fake_->dir() / "script.json.tmp", script.dump());
        std::filesystem::rename(fake_->dir() / "script.json.tmp", fake_->dir() / "script.json");
    }
    static void use_library(const std::string& path) {
        ASSERT_EQ(data_of(post(kConfig, {{"linux", path}})), json({{"linux", path}}));
    }
    static std::string label_of(const std::string& reader) {
        return data_of(get(kToken + reader + "/info"))["info"].value("label", "");
    }
    static json sign_body(const std::string& id, const std::string& algorithm = "sha256") {
        return {{"algorithm", algorithm}, {"data", vrk::base64::encode("data")}, {"pin", "1234"}, {"id", id},
                {"osDialog", false}};
    }
    static std::size_t calls(const std::string& call) { return count_of(*fake_, call); }
    // The folder of the suite's token labelled `label` (SoftHSM keeps the
    // label in the token's own file).
    static std::filesystem::path token_folder(const std::string& label) {
        for (const auto& entry : std::filesystem::directory_iterator(folder_->path() / "tokens")) {
            const auto object = entry.path() / "token.object";
            if (std::filesystem::exists(object) &&
                vrk::test::read_text(object).find(label) != std::string::npos)
                return entry.path();
        }
        return {};
    }

    static inline vrk::test::TempDir* folder_ = nullptr;
    static inline vrk::test::FakeModule* fake_ = nullptr;
};

// The library is kept (no idle release within the suite).
class Pkcs11KeptLibrary : public Pkcs11Refresh {
protected:
    static void SetUpTestSuite() { start_with_idle("600000"); }
};

// A slot match that misses initialises the library again once, then answers.
TEST_F(Pkcs11KeptLibrary, ATokenAddedAfterTheFirstRequestIsFoundByInitialisingAgain) {
    use_library(vrk::test::kSoftHsmLibrary);
    EXPECT_EQ(label_of("first"), "First Token");
    move_late_token_in();
    EXPECT_EQ(label_of("late"), "Late Token");
    EXPECT_EQ(label_of("first"), "First Token");
    EXPECT_EQ(error_of(get(kToken + "ghost/info")), error(VRKError::ReaderNotFound));

    use_library(vrk::test::FakeModule::path());
    EXPECT_EQ(label_of("fake"), "Fake Token");
    const std::size_t initialized = calls("C_Initialize");
    const std::size_t finalized = calls("C_Finalize");
    rewrite_script(script(true, std::nullopt));
    EXPECT_EQ(label_of("later"), "Fake Token");
    EXPECT_EQ(calls("C_Initialize"), initialized + 1);
    EXPECT_EQ(calls("C_Finalize"), finalized + 1);
    // A reader no slot ever names: one more initialisation, then 404.
    EXPECT_EQ(error_of(get(kToken + "ghost/info")), error(VRKError::ReaderNotFound));
    EXPECT_EQ(calls("C_Initialize"), initialized + 2);
    // Slots that match need none.
    EXPECT_EQ(label_of("fake"), "Fake Token");
    EXPECT_EQ(label_of("later"), "Fake Token");
    EXPECT_EQ(calls("C_Initialize"), initialized + 2);
    rewrite_script(script(false, std::nullopt));
}

// A slot miss while another request uses the library answers 404 without
// initialising it again under that request's session; alone, it does.
TEST_F(Pkcs11KeptLibrary, ASlotMissNeverInitialisesAgainUnderARequestInFlight) {
    vrk::test::TempDir hold;
    json held_script = script(false, std::nullopt);
    held_script["slots"][0]["hold_sign_file"] = (hold.path() / "release").string();
    rewrite_script(held_script);
    // A fresh record: the held signature is the request that initialises the library.
    use_library(vrk::test::kSoftHsmLibrary);
    use_library(vrk::test::FakeModule::path());
    auto held = std::async(std::launch::async, [] { return post(kToken + "fake/sign", sign_body("AQ==")); });
    ASSERT_TRUE(vrk::test::wait_until([] { return !fake_->calls_of("C_Sign length").empty(); }));
    const std::size_t finalized = calls("C_Finalize");
    EXPECT_EQ(error_of(get(kToken + "ghost/info")), error(VRKError::ReaderNotFound));
    EXPECT_EQ(calls("C_Finalize"), finalized);

    vrk::test::write_text(hold.path() / "release", "");
    EXPECT_EQ(data_of(held.get()), json({{"data", vrk::base64::encode("SIG")}}));
    EXPECT_EQ(error_of(get(kToken + "ghost/info")), error(VRKError::ReaderNotFound));
    EXPECT_EQ(calls("C_Finalize"), finalized + 1);
    rewrite_script(script(false, std::nullopt));
}

// A page's unknown mechanism, a certificate without a key, an id no object
// has and a good signature leave the library initialised; a failure of the
// device lets it go at once.
TEST_F(Pkcs11KeptLibrary, OnlyABrokenLibraryOrDeviceLetsTheLibraryGo) {
    use_library(vrk::test::FakeModule::path());
    EXPECT_EQ(label_of("fake"), "Fake Token");
    const std::size_t initialized = calls("C_Initialize");
    const std::size_t finalized = calls("C_Finalize");
    const struct {
        const char* name;
        json body;
        std::optional<VRKError> error;
    } cases[] = {
        {"md5", sign_body("AQ==", "md5"), VRKError::PKCS11Exception},
        {"certificate without a key", sign_body("Ag=="), VRKError::PKCS11Exception},
        {"no such id", sign_body("Aw=="), VRKError::CertificateNotFoundError},
        {"good", sign_body("AQ=="), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = post(kToken + "fake/sign", c.body);
        if (c.error) {
            EXPECT_EQ(error_of(answer), error(*c.error));
        } else {
            EXPECT_EQ(data_of(answer), json({{"data", vrk::base64::encode("SIG")}}));
        }
    }
    EXPECT_EQ(label_of("fake"), "Fake Token");
    EXPECT_EQ(calls("C_Initialize"), initialized);
    EXPECT_EQ(calls("C_Finalize"), finalized);

    // The device fails (CKR_DEVICE_ERROR) once the library is started afresh.
    rewrite_script(script(false, 0x30));
    use_library(vrk::test::kSoftHsmLibrary);
    use_library(vrk::test::FakeModule::path());
    ASSERT_TRUE(vrk::test::wait_until([&] { return calls("C_Finalize") == finalized + 1; }));
    EXPECT_EQ(error_of(post(kToken + "fake/sign", sign_body("AQ=="))), error(VRKError::PKCS11Exception));
    EXPECT_TRUE(vrk::test::wait_until([&] { return calls("C_Finalize") == finalized + 2; }));
    rewrite_script(script(false, std::nullopt));
    EXPECT_EQ(data_of(post(kToken + "fake/sign", sign_body("AQ=="))), json({{"data", vrk::base64::encode("SIG")}}));
    EXPECT_EQ(calls("C_Initialize"), initialized + 2);
}

// A token whose files go away while the library is kept (SoftHSM then answers
// CKR_GENERAL_ERROR for it, and finds no object on it) is not found at once:
// the library is initialised again for the request, which answers from there;
// the next request too. Moved back, it is found again. A token without any
// certificate still answers as one.
TEST_F(Pkcs11KeptLibrary, ATokenMovedOutIsNotFoundAtOnceAndFoundAgainOnceMovedBack) {
    use_library(vrk::test::kSoftHsmLibrary);
    EXPECT_EQ(label_of("first"), "First Token");
    EXPECT_EQ(error_of(get(kToken + "first/cert-list")), error(VRKError::CertificateNotFoundError));
    const auto in = token_folder("First Token");
    ASSERT_FALSE(in.empty());
    const auto out = folder_->path() / "moved-out";
    std::filesystem::rename(in, out);
    for (const char* route : {"info", "cert-list", "info"}) {
        SCOPED_TRACE(route);
        EXPECT_EQ(error_of(get(kToken + "first/" + route)), error(VRKError::ReaderNotFound));
    }
    std::filesystem::rename(out, in);
    EXPECT_EQ(label_of("first"), "First Token");
}

// A slot that the module no longer has (a token pulled out: the library still
// lists the slot, its calls answer that the token or slot is gone) answers at
// once as a slot that no reader's name matches, after one initialisation
// again; back, it answers after one more.
TEST_F(Pkcs11KeptLibrary, ASlotGoneFromTheModuleAnswersAsNoSlotAtOnce) {
    use_library(vrk::test::FakeModule::path());
    EXPECT_EQ(label_of("fake"), "Fake Token");
    const json sign = sign_body("AQ==");
    const struct {
        const char* route;
        json body;  // null: a GET
        unsigned long gone_rv;
        VRKError no_slot;
    } cases[] = {
        {"info", nullptr, 0xE0 /* CKR_TOKEN_NOT_PRESENT */, VRKError::ReaderNotFound},
        {"cert-list", nullptr, 0x3 /* CKR_SLOT_ID_INVALID */, VRKError::ReaderNotFound},
        {"authentication-cert", nullptr, 0x32 /* CKR_DEVICE_REMOVED */, VRKError::PKCS11Exception},
        {"sign", sign, 0xE1 /* CKR_TOKEN_NOT_RECOGNIZED */, VRKError::PKCS11ReaderException},
        {"verify-pin", {{"pin", "1234"}}, 0x32, VRKError::PKCS11Exception},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        json gone = script(false, std::nullopt);
        gone["slots"] = json::array();
        gone["gone_rv"] = c.gone_rv;
        rewrite_script(gone);
        const std::size_t initialized = calls("C_Initialize");
        const std::string path = kToken + "fake/" + c.route;
        const auto answer = c.body.is_null() ? get(path) : post(path, c.body);
        EXPECT_EQ(error_of(answer), error(c.no_slot));
        EXPECT_EQ(calls("C_Initialize"), initialized + 1);
        rewrite_script(script(false, std::nullopt));
        EXPECT_EQ(label_of("fake"), "Fake Token");
        EXPECT_EQ(calls("C_Initialize"), initialized + 2);
    }
    // A token the library still has is asked no more than before: no
    // initialisation again.
    const std::size_t initialized = calls("C_Initialize");
    EXPECT_EQ(data_of(post(kToken + "fake/sign", sign)), json({{"data", vrk::base64::encode("SIG")}}));
    EXPECT_EQ(label_of("fake"), "Fake Token");
    EXPECT_EQ(calls("C_Initialize"), initialized);
}

// A slot gone while another request uses the library keeps its own answer:
// the library is not initialised again under that request's session, and it
// goes once nobody holds it, so the next request sees it afresh.
TEST_F(Pkcs11KeptLibrary, ASlotGoneUnderARequestInFlightKeepsItsAnswerAndTheLibraryGoesAfter) {
    vrk::test::TempDir hold;
    json held_script = script(true, std::nullopt);
    held_script["slots"][0]["hold_sign_file"] = (hold.path() / "release").string();
    rewrite_script(held_script);
    use_library(vrk::test::kSoftHsmLibrary);
    use_library(vrk::test::FakeModule::path());
    EXPECT_EQ(label_of("later"), "Fake Token");
    auto held = std::async(std::launch::async, [] { return post(kToken + "fake/sign", sign_body("AQ==")); });
    ASSERT_TRUE(vrk::test::wait_until([] { return !fake_->calls_of("C_Sign length").empty(); }));
    json gone = held_script;
    gone["slots"].erase(1);
    rewrite_script(gone);
    const std::size_t initialized = calls("C_Initialize");
    const std::size_t finalized = calls("C_Finalize");
    EXPECT_EQ(error_of(get(kToken + "later/info")), error(VRKError::PKCS11ReaderException));
    EXPECT_EQ(calls("C_Initialize"), initialized);
    EXPECT_EQ(calls("C_Finalize"), finalized);

    vrk::test::write_text(hold.path() / "release", "");
    EXPECT_EQ(data_of(held.get()), json({{"data", vrk::base64::encode("SIG")}}));
    EXPECT_TRUE(vrk::test::wait_until([&] { return calls("C_Finalize") == finalized + 1; }));
    EXPECT_EQ(error_of(get(kToken + "later/info")), error(VRKError::ReaderNotFound));
    rewrite_script(script(false, std::nullopt));
}

// Libraries are let go after a short idle time.
class Pkcs11IdleLibrary : public Pkcs11Refresh {
protected:
    static void SetUpTestSuite() { start_with_idle("300"); }
};

// Without requests the library is finalised and unloaded; the next request
// sees the token as a fresh initialisation does (a PIN another program
// changed meanwhile).
TEST_F(Pkcs11IdleLibrary, AnIdleLibraryIsFinalisedAndTheNextRequestSeesTheTokenAfresh) {
    use_library(vrk::test::FakeModule::path());
    EXPECT_EQ(data_of(post(kToken + "fake/verify-pin", {{"pin", "1234"}})), json({{"verified", true}}));
    EXPECT_TRUE(vrk::test::wait_until([] { return calls("C_Finalize") == calls("C_Initialize"); }));
    rewrite_script(script(false, std::nullopt, "4321"));
    EXPECT_EQ(data_of(post(kToken + "fake/verify-pin", {{"pin", "4321"}})), json({{"verified", true}}));
    EXPECT_TRUE(vrk::test::wait_until([] { return calls("C_Finalize") == calls("C_Initialize"); }));
    rewrite_script(script(false, std::nullopt));

    use_library(vrk::test::kSoftHsmLibrary);
    const pid_t pid = api().process().pid();
    const auto softhsm_mapped = [pid] {
        for (const auto& file : mapped_files(pid))
            if (file.find("libsofthsm2") != std::string::npos) return true;
        return false;
    };
    EXPECT_EQ(label_of("first"), "First Token");
    EXPECT_TRUE(vrk::test::wait_until([&] { return !softhsm_mapped(); }));
    EXPECT_EQ(label_of("first"), "First Token");
}

// Libraries are let go after three idle seconds: far more than the pause
// between two requests of a burst, even on a loaded machine.
class Pkcs11BurstLibrary : public Pkcs11Refresh {
protected:
    static void SetUpTestSuite() { start_with_idle("3000"); }
};

// Requests that keep coming less than the idle time apart keep the library,
// however long the burst lasts; once they stop, it goes after the idle time.
TEST_F(Pkcs11BurstLibrary, ABurstLongerThanTheIdleTimeKeepsOneInitialisation) {
    use_library(vrk::test::FakeModule::path());
    const std::size_t before = calls("C_Initialize");
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(4500)) {
        EXPECT_EQ(data_of(post(kToken + "fake/verify-pin", {{"pin", "1234"}})), json({{"verified", true}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(calls("C_Initialize"), before + 1);
    EXPECT_EQ(calls("C_Finalize"), before);
    EXPECT_TRUE(vrk::test::wait_until([] { return calls("C_Finalize") == calls("C_Initialize"); }));
}

}  // namespace
