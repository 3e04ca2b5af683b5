// vrk-reg and the accounts of this machine: which account registers which
// user name, from any address of this machine, and a flood from one account.
#include "reg_server_suite.hpp"

namespace vrk::test {
namespace {

using namespace reg_server;

// Searched for as a substring of the log's lines, so it must stay equal to the registry's wording.
const std::string kRefusedWarning = "refused a registration under another account's user name";

// Sends the plain-HTTP requests `requests` one after another on one
// keep-alive connection to 127.0.0.1:`port`, from a child process of `uid`;
// answers their statuses in order (empty when the child could not run).
std::vector<int> statuses_on_one_connection(uid_t uid, int port, const std::vector<std::string>& requests) {
    // Carries the statuses from the child back to the parent.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    // Changing the uid affects a whole process, so the client runs in a child and the test itself
    // stays root.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups or its gid. The uid's number serves as the gid too. _exit leaves without running
        // the exit handlers or flushing the stdio buffers inherited from the test.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
        // Lives across requests, since one recv may deliver bytes beyond the answer being read.
        std::string buffer;
        std::string statuses;
        char chunk[16384];
        for (const auto& request : requests) {
            // send may take only part of the request, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE.
            for (std::size_t at = 0; at < request.size();) {
                const ssize_t n = ::send(sock, request.data() + at, request.size() - at, MSG_NOSIGNAL);
                if (n <= 0) ::_exit(5);
                at += static_cast<std::size_t>(n);
            }
            // One answer: its head, then as many body bytes as it declares.
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
                if (n <= 0) ::_exit(6);
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            std::string head = buffer.substr(0, head_end);
            // Header names may come in any letter case, so the search below runs on a lower-case
            // copy.
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto length_at = head.find("\r\ncontent-length:");
            // 17 is the length of "\r\ncontent-length:". stoul skips the space after it and stops
            // at the line's end. Without the header the body counts as empty.
            const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 17));
            // The 4 is the blank line's "\r\n\r\n": with head_end 100 and a length of 50, the
            // answer is complete at 154 bytes.
            while (buffer.size() < head_end + 4 + length) {
                const ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
                if (n <= 0) ::_exit(7);
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            // In "HTTP/1.1 200 OK" the status code starts at offset 9 and has three digits.
            statuses += buffer.substr(9, 3) + "\n";
            // Drops just this answer. Otherwise the next search would find the old head again.
            buffer.erase(0, head_end + 4 + length);
        }
        // Written only after the last answer, so a connection that breaks midway reports no
        // statuses at all.
        for (std::size_t at = 0; at < statuses.size();) {
            const ssize_t n = ::write(fds[1], statuses.data() + at, statuses.size() - at);
            if (n <= 0) ::_exit(8);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so read reports the end once the child is gone.
    // Reading everything before waitpid keeps a child that blocks on a full pipe from waiting
    // forever.
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Each failure code of the child, 3 to 8, becomes the same empty result, which callers must
    // tell from a full one by its size.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<int> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out.push_back(std::stoi(line));
    return out;
}

class Registrations : public Registry {
protected:
    void SetUp() override {
        // Both skips come before Registry::SetUp, so a skipped test prepares no folder or keys.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another account";
        if (login_of(kNobody).empty()) GTEST_SKIP() << "uid 65534 has no user-database entry";
        Registry::SetUp();
    }

    // Sends the valid bearer token, so a 403 cannot be put down to a missing one.
    HttpAnswer ping_as(uid_t uid, const json& record) {
        return v3_request(base_, "POST", "/v3/agents/ping", record.dump(), {reg::bearer(kToken)}, uid);
    }

    // Sorted so that comparisons do not depend on the order of the answer; duplicates stay
    // visible.
    std::vector<std::string> registered_names() {
        std::vector<std::string> names;
        for (const auto& agent : agents()) names.push_back(agent["username"]);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Registrations, AnotherAccountCannotRegisterUnderAUsersName) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const std::string nobody = login_of(kNobody);
    const std::string victim = own_user();
    // Sent by root, whose name own_user returns here, since SetUp skips the test for any other
    // effective uid.
    ASSERT_EQ(ping(agent_request(victim, "m", nullptr, "box", "51001")).status, 200);
    const json before = signed_data(v3("GET", "/v3/agents/" + victim), dir_.path());

    // Every spelling but the account's own login name, byte for byte.
    const std::string refused_names[] = {victim,         "Root",           "NOBODY",       "Nobody",
                                         nobody + " ",   " " + nobody,     nobody + "\n",  nobody + std::string(1, '\0'),
                                         "\xEF\xBD\x8E" "obody",  // a full-width "n"
                                         "", "flood-1"};
    for (const auto& name : refused_names) {
        // dump() escapes the newline and the NUL byte that some of the names hold, so the trace
        // stays readable.
        SCOPED_TRACE(json(name).dump());
        const auto answer = ping_as(kNobody, agent_request(name, "m", nullptr, "box", "4444"));
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, kOtherAccountRefusal);
    }
    EXPECT_EQ(signed_data(v3("GET", "/v3/agents/" + victim), dir_.path()), before) << "the victim's entry is unchanged";
    EXPECT_EQ(registered_names(), std::vector<std::string>{victim});

    // Its own name is taken, with a port it listens on.
    const ListenerAs own(kNobody, "127.0.0.1");
    ASSERT_NE(own.port(), 0);
    const std::string own_port = std::to_string(own.port());
    ASSERT_EQ(ping_as(kNobody, agent_request(nobody, "m", nullptr, "box", own_port)).status, 200);
    EXPECT_EQ(signed_data(v3("GET", "/v3/agents/" + nobody), dir_.path())["apiPort"], own_port);
    // Written in sorted order, which relies on the login name of uid 65534 sorting before root's.
    EXPECT_EQ(registered_names(), (std::vector<std::string>{nobody, victim}));

    // One WARN for the account, with its uid and port and none of the names.
    std::vector<std::string> warnings;
    // The log may lag behind the answers, so this polls for up to 400 times 50 ms, 20 seconds, and
    // stops at the first match.
    for (int i = 0; i < 400 && warnings.empty(); ++i) {
        warnings = lines_with(reg->out(), kRefusedWarning);
        if (warnings.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The eleven refusals above must leave a single line.
    ASSERT_EQ(warnings.size(), 1u) << reg->out();
    // The \b keeps a longer number that begins with 65534 from matching.
    EXPECT_TRUE(std::regex_search(warnings[0], std::regex("WARN .*uid=65534\\b.*port=[0-9]+"))) << warnings[0];
    for (const std::string name : {"Nobody", "NOBODY", "flood-1", "root"})
        EXPECT_EQ(warnings[0].find(name), std::string::npos) << warnings[0];
}

// The same from every address of this machine (127.0.0.2, the interfaces'
// own, IPv4-mapped ones): the account is judged by its socket, not by the
// address it speaks from, and the store is unchanged.
TEST_F(Registrations, AnotherAccountFromAnyAddressOfThisMachineRegistersNoOtherName) {
    auto reg = start();
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const std::string victim = own_user();
    ASSERT_EQ(ping(agent_request(victim, "m", nullptr, "box", "51001")).status, 200);
    const json before = signed_data(v3("GET", "/v3/agents/" + victim), dir_.path());
    // Spelled out because this request does not pass through v3_request, which would add the
    // marker and the content type.
    const auto headers = std::vector<std::pair<std::string, std::string>>{
        {"X-CSRF-Token", marker()}, {"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kToken}};
    for (const auto& source : machine_sources()) {
        if (source.family != AF_INET) continue;  // the registry listens on 127.0.0.1
        for (const auto& [from, host] : std::vector<std::pair<std::string, std::string>>{
                 {source.address, "127.0.0.1"}, {"::ffff:" + source.address, "[::ffff:127.0.0.1]"}}) {
            SCOPED_TRACE(from);
            const std::string url = "https://" + host + ":" + std::to_string(port_) + "/v3/agents/ping";
            // One name that is already registered and one that nobody holds: neither overwriting
            // nor creating may succeed.
            for (const std::string& name : {victim, std::string("flood-1")}) {
                const auto answer = http_request_as_from(kNobody, from, "POST", url, headers,
                                                         agent_request(name, "m", nullptr, "box", "4444").dump(), true);
                EXPECT_EQ(answer.status, 403) << name;
                EXPECT_EQ(answer.body, kOtherAccountRefusal);
            }
        }
    }
    EXPECT_EQ(signed_data(v3("GET", "/v3/agents/" + victim), dir_.path()), before) << "the victim's entry is unchanged";
    EXPECT_EQ(registered_names(), std::vector<std::string>{victim});
}

// Ten thousand registrations of one account, half under names not its own,
// leave it one entry; the store still takes a new user.
TEST_F(Registrations, AFloodFromOneAccountHoldsOneEntry) {
    // Plain HTTP, because statuses_on_one_connection writes its requests to a bare socket. base_
    // has to follow before serving(), which polls that address.
    auto reg = start({"--http"});
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    ASSERT_TRUE(serving(*reg)) << reg->err();
    const std::string nobody = login_of(kNobody);
    const ListenerAs own(kNobody, "127.0.0.1");
    ASSERT_NE(own.port(), 0);
    const std::string own_port = std::to_string(own.port());
    std::vector<std::string> requests;
    // Even numbers use the account's own name, odd ones "flood-1", "flood-3" and so on. Host and
    // pid change with every request, so the entry shows which registration it stems from.
    for (int i = 0; i < 10000; ++i) {
        const std::string name = i % 2 == 0 ? nobody : "flood-" + std::to_string(i);
        const std::string body =
            agent_request(name, "m", nullptr, "h" + std::to_string(i), own_port, std::to_string(10000 + i)).dump();
        requests.push_back("POST /v3/agents/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-CSRF-Token: " + marker() +
                           "\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body);
    }
    const std::vector<int> statuses = statuses_on_one_connection(kNobody, port_, requests);
    // Fatal, because the loop below indexes by position and a failed child returns an empty
    // vector.
    ASSERT_EQ(statuses.size(), requests.size());
    // ASSERT stops at the first wrong status instead of printing up to ten thousand failures.
    for (std::size_t i = 0; i < statuses.size(); ++i) ASSERT_EQ(statuses[i], i % 2 == 0 ? 200 : 403) << i;

    EXPECT_EQ(registered_names(), std::vector<std::string>{nobody});
    const json entry = signed_data(v3("GET", "/v3/agents/" + nobody), dir_.path());
    // The last accepted request is i = 9998, so its pid is 10000 + 9998. A 19999 would mean that
    // the refused one after it got through.
    EXPECT_EQ(entry["apiPid"], "19998") << "the latest registration";
    EXPECT_EQ(entry["apiPort"], own_port);
    // The host stays that of i = 0 although later registrations sent others, while the pid moved
    // on.
    EXPECT_EQ(entry["hostname"], "h0") << "the first registration's host";
    ASSERT_EQ(ping(agent_request("late-user", "m", nullptr)).status, 200);
    EXPECT_EQ(registered_names(), (std::vector<std::string>{"late-user", nobody}));
}

}  // namespace
}  // namespace vrk::test
