// scripts/demo --registry as a person runs it: the lines it prints work as
// printed (the consent walk finds the instance and reads the demo card), also
// when other programs hold its usual ports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/api_process.hpp"
#include "support/api_with_simulator.hpp"
#include "support/built_paths.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// scripts/demo run from the checkout with the built programs and a demo folder
// of its own; its output goes to a file. Ended with Ctrl-C's signal, as a
// person ends it.
class DemoScript {
public:
    explicit DemoScript(std::vector<std::string> args) {
        const std::string build = fs::path(VRK_API_BIN).parent_path().parent_path().string();
        const std::string source = VRK_SOURCE_DIR;  // before the fork
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (::chdir(source.c_str()) != 0) ::_exit(126);
            const int out = ::open(output_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("VRK_DEMO_BUILD", build.c_str(), 1);
            ::setenv("VRK_DEMO_FOLDER", folder().c_str(), 1);
            ::unsetenv("VRK_DNS");
            std::vector<std::string> argv = {"bash", "scripts/demo"};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> raw;
            for (auto& arg : argv) raw.push_back(arg.data());
            raw.push_back(nullptr);
            ::execvp("bash", raw.data());
            ::_exit(127);
        }
    }
    ~DemoScript() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        if (!vrk::test::wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    DemoScript(const DemoScript&) = delete;
    DemoScript& operator=(const DemoScript&) = delete;

    fs::path folder() const { return dir_.path() / "demo"; }
    std::string output() const { return vrk::test::read_text(output_file()); }
    // The printed lines from the one after `from` up to the one that begins with `to`,
    // without their indent.
    std::vector<std::string> lines(const std::string& from, const std::string& to) const {
        std::istringstream text(output());
        std::vector<std::string> found;
        bool in = false;
        for (std::string line; std::getline(text, line);) {
            if (in && line.starts_with(to)) break;
            if (in) found.push_back(line.substr(line.find_first_not_of(' ')));
            if (line.find(from) != std::string::npos) in = true;
        }
        return found;
    }

private:
    fs::path output_file() const { return dir_.path() / "demo.out"; }
    vrk::test::TempDir dir_;
    pid_t pid_ = -1;
};

// What bash prints for `script`, run from the checkout.
std::string run_bash(const std::string& script) {
    return vrk::test::run_command("cd '" + std::string(VRK_SOURCE_DIR) + "' && bash -c '" +
                                  std::regex_replace(script, std::regex("'"), "'\\''") + "'")
        .output;
}

json data_in(const std::string& body) {
    const json answer = json::parse(body, nullptr, false);
    return answer.is_object() && answer.contains("data") ? answer["data"] : json();
}

// Whether the envelope's signature is the key's (base64 SubjectPublicKeyInfo)
// over the bytes of its "data" member, as the guide says to verify it.
bool signed_by(const std::string& body, const json& key_b64) {
    const json envelope = json::parse(body, nullptr, false);
    const std::string data = vrk::test::data_text({.headers = {}, .body = body});
    if (data.empty() || !envelope.is_object() || !envelope.contains("signature")) return false;
    return vrk::test::verifies(vrk::test::key_from_public_b64(key_b64.get<std::string>()), data,
                               envelope["signature"].get<std::string>());
}


// The printed lines until the reader list answers, then the consent walk run
// line by line as printed: its two answers (the validation, the read at the
// port the consent names), each checked.
struct Walk {
    std::vector<std::string> tries;
    std::vector<std::string> answers;
};

Walk walk_as_printed(const DemoScript& demo) {
    Walk walk;
    EXPECT_TRUE(vrk::test::wait_until(
        [&] {
            walk.tries = demo.lines("Try (", "The demo cards");
            return !walk.tries.empty() && !data_in(run_bash(walk.tries[0])).is_null();
        },
        std::chrono::seconds(90)))
        << demo.output();
    if (walk.tries.empty()) return walk;
    const auto lines = demo.lines("line by line:", "The registry signs");
    EXPECT_EQ(lines.size(), 5u) << demo.output();
    std::string script = "set -e\n";
    for (const auto& line : lines) script += line + "\necho\n";
    std::istringstream printed(run_bash(script));
    for (std::string line; std::getline(printed, line);)
        if (!line.empty()) walk.answers.push_back(line);
    EXPECT_EQ(walk.answers.size(), 2u) << script << "\n" << printed.str() << demo.output();
    if (walk.answers.size() != 2) return walk;
    const json validated = data_in(walk.answers[0]);
    EXPECT_EQ(validated["consentState"], "APPROVED") << walk.answers[0];
    EXPECT_EQ(validated["consents"].size(), 1u) << walk.answers[0];
    EXPECT_EQ(data_in(walk.answers[1])["name"], "Specimen") << walk.answers[1];
    return walk;
}

// The port of the printed line "<program> on https://<name>:<port>".
int printed_port(const std::string& output, const std::string& program) {
    std::smatch found;
    if (!std::regex_search(output, found, std::regex(program + R"( on https://[^ :]+:([0-9]+))"))) return 0;
    return std::stoi(found[1]);
}

// The guide's discovery flow as scripts/demo --registry prints it: the code
// word on the (stand-in) clipboard, the consent, its validation and a read at
// the port the consent names, each line run as printed. The name /info
// reports is a name the demo certificate covers, so a page that calls the
// API by it does not fail on the host name.
TEST(DemoWithRegistry, TheConsentWalkAsPrintedFindsTheInstanceAndReadsTheCard) {
    DemoScript demo({"--registry"});
    const Walk walk = walk_as_printed(demo);
    ASSERT_EQ(walk.answers.size(), 2u);
    const auto& answers = walk.answers;
    const auto& tries = walk.tries;
    // The code word was read off the clipboard.
    EXPECT_EQ(vrk::test::read_text(demo.folder() / "clipboard"), "");
    // The registry's answer verifies with the registry's own key, as printed,
    // and not with the key of the instance.
    std::smatch key_line;
    const std::string out = demo.output();
    ASSERT_TRUE(std::regex_search(out, key_line, std::regex(R"(The registry signs[^:]*: (curl [^\n]+))")));
    const json registry_key = data_in(run_bash(key_line[1]));
    const json api_key = data_in(run_bash(tries.back()));
    ASSERT_TRUE(registry_key.is_string() && api_key.is_string()) << key_line[1] << "\n" << tries.back();
    EXPECT_TRUE(signed_by(answers[0], registry_key));
    EXPECT_FALSE(signed_by(answers[0], api_key));

    // /info's name is one the certificate covers.
    std::smatch base;
    ASSERT_TRUE(std::regex_search(out, base, std::regex(R"(vrk-api on (https://[^ ]+))")));
    const json info = data_in(run_bash("curl -s --cacert '" + (demo.folder() / "vrk.cer").string() + "' " + base[1].str() + "/info"));
    const std::string dns = info["vrkInfoAPI"]["apiDns"];
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_file((demo.folder() / "vrk.cer").c_str(), "r"), BIO_free);
    ASSERT_TRUE(pem);
    const X509Ptr certificate(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr), X509_free);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(X509_check_host(certificate.get(), dns.c_str(), dns.size(), 0, nullptr), 1) << dns;

    // The demo's own lines come first: vrk-api's start-up lines are in the
    // file the demo names, none before the demo's last line.
    const auto named = out.find("vrk-api's start-up lines are in ");
    ASSERT_NE(named, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, named).find(" INFO "), std::string::npos) << out;
    EXPECT_NE(vrk::test::read_text(demo.folder() / "vrk-api.out").find("Started vrk-api in folder: "),
              std::string::npos);

    // The printed diagnostics line, run as printed: every check succeeds, the
    // registry's /info among them.
    const auto check = demo.lines("Check the installation", "Try (");
    ASSERT_EQ(check.size(), 1u) << out;
    const std::string diagnostics = run_bash(check[0]);
    std::smatch counted;
    ASSERT_TRUE(std::regex_search(diagnostics, counted, std::regex(R"(\| RESULT: ([0-9]+) of ([0-9]+) checks succeeded \|)")))
        << diagnostics;
    EXPECT_EQ(counted[1], counted[2]) << diagnostics;
    EXPECT_GE(std::stoi(counted[2]), 5) << diagnostics;  // a host, a port and the demo's three programs at least
    EXPECT_NE(diagnostics.find("Successfully connected to API: "), std::string::npos) << diagnostics;
    EXPECT_TRUE(fs::exists(demo.folder() / "registry" / "vrk-diagnostics-output.html"));
}

// `--help` and `-h` print the demo's own usage, and an unknown option is
// refused with it; neither builds nor starts anything (the build folder
// named stays empty).
TEST(DemoOptions, HelpPrintsTheUsageAndAnUnknownOptionIsRefusedWithIt) {
    const struct {
        const char* args;
        int status;
    } cases[] = {{"--help", 0}, {"-h", 0}, {"--bogus", 2}, {"--registry --help", 0}, {"vrk-api-option", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        vrk::test::TempDir build;
        const auto run = vrk::test::run_command("cd '" + std::string(VRK_SOURCE_DIR) + "' && VRK_DEMO_BUILD='" +
                                                build.path().string() + "' bash scripts/demo " + c.args);
        EXPECT_EQ(WEXITSTATUS(run.status), c.status) << run.output;
        const auto usage = run.output.find("Usage: scripts/demo [--registry]");
        ASSERT_NE(usage, std::string::npos) << run.output;
        if (c.status != 0) {
            EXPECT_NE(run.output.find("demo: unknown option: "), std::string::npos) << run.output;
        }
        for (const char* words : {"--registry", "58443", "51883", "Ctrl-C", "-h, --help"})
            EXPECT_NE(run.output.find(words, usage), std::string::npos) << words;
        EXPECT_EQ(run.output.find("setup:"), std::string::npos) << run.output;
        EXPECT_TRUE(fs::is_empty(build.path())) << run.output;
    }
}

// The options after -- that the demo sets itself, or a port that is no port,
// are refused with a line saying so, before anything is built or started.
TEST(DemoOptions, OptionsTheDemoSetsItselfAndBadPortsAreRefusedBeforeAnything) {
    const struct {
        const char* args;
        const char* said;
    } cases[] = {
        {"-- -p", "demo: -p needs a port number"},
        {"-- -p 0", "demo: -p needs a port number from 1 to 65535, not '0'"},
        {"-- --api.port=65536", "demo: --api.port needs a port number from 1 to 65535, not '65536'"},
        {"-- -gx", "demo: -g needs a port number from 1 to 65535, not 'x'"},
        {"-- -U /tmp", "demo: the demo gives vrk-api its user folder (-U): VRK_DEMO_FOLDER names another"},
        {"-- --user.path=/tmp", "VRK_DEMO_FOLDER names another"},
        {"-- -r /tmp", "demo: the demo runs the card-access simulator"},
        {"-- --dns x.example", "VRK_DNS names another"},
        {"-- -z", "demo: the demo chooses -z itself"},
        {"--registry -- -x 1", "demo: with --registry the demo gives vrk-api the registry's address and port (-x)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        vrk::test::TempDir build;
        const auto run = vrk::test::run_command("cd '" + std::string(VRK_SOURCE_DIR) + "' && VRK_DEMO_BUILD='" +
                                                build.path().string() + "' bash scripts/demo " + c.args);
        EXPECT_EQ(WEXITSTATUS(run.status), 2) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("scripts/demo --help says which options after -- the demo takes"), std::string::npos)
            << run.output;
        EXPECT_TRUE(fs::is_empty(build.path())) << run.output;
    }
}

// scripts/demo-scenario --help (or -h) prints its usage and writes nothing; an
// option it does not know is refused, with nothing written either.
TEST(DemoScenario, HelpPrintsTheUsageAndWritesNothing) {
    const struct {
        const char* args;
        int status;
        const char* said;
    } cases[] = {
        {"--help", 0, "scripts/demo-scenario <folder>     writes <folder>/scenario.json"},
        {"-h", 0, "scripts/demo-scenario --help       prints this and writes nothing"},
        {"--bogus", 2, "usage: scripts/demo-scenario <folder>"},
        {"", 2, "usage: scripts/demo-scenario <folder>"},
        {"a b", 2, "usage: scripts/demo-scenario <folder>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        vrk::test::TempDir here;
        const auto run = vrk::test::run_command("cd '" + here.path().string() + "' && python3 '" +
                                                std::string(VRK_SOURCE_DIR) + "/scripts/demo-scenario' " + c.args);
        EXPECT_EQ(WEXITSTATUS(run.status), c.status) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_TRUE(fs::is_empty(here.path())) << run.output;
    }
}

// A socket bound to 127.0.0.1:`port` (listening, or connected to a listener
// of its own as an outgoing connection holds its port), when the port is free.
struct HeldPort {
    int fd = -1;
    int peer = -1;
    HeldPort(int port, bool listening) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listening) {
            peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(peer, 1) != 0 ||
                ::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                return;
        }
        const int peer_port = ntohs(address.sin_port);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        address.sin_port = htons(static_cast<std::uint16_t>(peer_port));
        const bool held = listening ? ::listen(fd, 1) == 0
                                    : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!held) {
            ::close(fd);
            fd = -1;
        }
    }
    ~HeldPort() {
        if (fd >= 0) ::close(fd);
        if (peer >= 0) ::close(peer);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
};

// Another program listens on the demo's vrk-api port and an outgoing
// connection holds its registry port (nothing listens there: a probe that
// connects finds it free, a bind does not). The demo takes other ports, says
// which, and its printed walk still reads the card at the port the consent
// names. (A port that another test holds already is as taken; the test then
// does not say which port the demo must avoid.)
TEST(DemoWithRegistry, HeldDefaultPortsAreLeftAndThePrintedWalkReadsTheCard) {
    const HeldPort api_port(58443, true);
    const HeldPort reg_port(51883, false);
    DemoScript demo({"--registry"});
    const Walk walk = walk_as_printed(demo);
    ASSERT_EQ(walk.answers.size(), 2u);
    const std::string out = demo.output();
    const int api = printed_port(out, "vrk-api");
    const int reg = printed_port(out, "vrk-reg");
    ASSERT_GT(api, 0) << out;
    ASSERT_GT(reg, 0) << out;
    EXPECT_NE(api, reg);
    if (api_port.fd >= 0) {
        EXPECT_NE(api, 58443) << out;
        EXPECT_NE(out.find("(port 58443 was taken: vrk-api took " + std::to_string(api) + ")"), std::string::npos) << out;
    }
    if (reg_port.fd >= 0) {
        EXPECT_NE(reg, 51883) << out;
        EXPECT_NE(out.find("(port 51883 was taken: vrk-reg took " + std::to_string(reg) + ")"), std::string::npos) << out;
    }
    // The read at the port the consent names answered the card (walk_as_printed):
    // the consent names the port vrk-api took, where the demo certificate is served.
}

// `scripts/demo -- -p N` serves at N: the printed lines name that port and
// answer there; -g goes to vrk-api as the card-access service's port. A port
// given so that is taken is not swapped for another: the demo says so.
TEST(DemoWithPort, APortGivenAfterTheDashesIsTheOneServedOrTheDemoSaysItIsTaken) {
    const int port = vrk::test::unused_port();
    int grpc = vrk::test::unused_port();
    while (grpc == port) grpc = vrk::test::unused_port();
    {
        DemoScript demo({"--", "-p", std::to_string(port), "-g" + std::to_string(grpc)});
        std::vector<std::string> tries;
        EXPECT_TRUE(vrk::test::wait_until(
            [&] {
                tries = demo.lines("Try (", "The demo cards");
                return !tries.empty() && !data_in(run_bash(tries[0])).is_null();
            },
            std::chrono::seconds(90)))
            << demo.output();
        const std::string out = demo.output();
        EXPECT_EQ(printed_port(out, "vrk-api"), port) << out;
        ASSERT_EQ(tries.size(), 4u) << out;
        for (const auto& line : tries) {
            SCOPED_TRACE(line);
            EXPECT_NE(line.find(":" + std::to_string(port) + "/"), std::string::npos);
            EXPECT_FALSE(data_in(run_bash(line)).is_null());
        }
        EXPECT_EQ(out.find("was taken"), std::string::npos) << out;
        // The card-access service listens on the -g port (free before the demo).
        EXPECT_FALSE(HeldPort(grpc, true).fd >= 0) << "nothing listens on " << grpc;
    }
    const int taken = vrk::test::unused_port();
    const HeldPort held(taken, true);
    if (held.fd < 0) GTEST_SKIP() << "port " << taken << " was taken by another program meanwhile";
    vrk::test::TempDir folder;
    const std::string build = fs::path(VRK_API_BIN).parent_path().parent_path().string();
    const auto run = vrk::test::run_command("cd '" + std::string(VRK_SOURCE_DIR) + "' && VRK_DEMO_BUILD='" + build +
                                            "' VRK_DEMO_FOLDER='" + folder.path().string() +
                                            "' bash scripts/demo -- -p " + std::to_string(taken));
    EXPECT_NE(WEXITSTATUS(run.status), 0) << run.output;
    EXPECT_NE(run.output.find("demo: port " + std::to_string(taken) +
                              " (-p) is taken: give another, or leave -p out and the demo picks a free one"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("starts again on another"), std::string::npos) << run.output;
}

}  // namespace
