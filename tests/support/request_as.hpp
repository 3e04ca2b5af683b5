// A request made by a process of another account of this machine: curl, run
// under setpriv with that uid and gid and no supplementary groups (root only).
// Certificates are not verified, as with http_request.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.hpp"

namespace vrk::test {

// Runs curl in a forked child, feeds the body through one pipe and reads the answer from another.
// The status comes from curl's -w output; the answer's headers stay empty.
inline HttpAnswer http_request_as(uid_t uid, const std::string& method, const std::string& url,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                                  const std::string& body = {}) {
    const std::string id = std::to_string(uid);
    // curl heeds -q only as its first argument; it skips the curlrc. With -g, brackets in a URL,
    // as around an IPv6 address, stay literal.
    std::vector<std::string> args = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                     "curl",    "-q",            "-sS",           "-k",             "-g",
                                     "-X",      method,          "-w",            "\n%{http_code}"};
    for (const auto& [name, value] : headers) {
        args.push_back("-H");
        args.push_back(name + ": " + value);
    }
    if (!body.empty()) {
        args.push_back("--data-binary");
        args.push_back("@-");
    }
    args.push_back(url);
    // These pointers refer into the strings of args, so args must not change from here until the
    // exec.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        ::execvp("setpriv", argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // A write may take only part of the body, so the loop goes on from what was sent. Closing the
    // pipe afterwards gives curl the end of input that @- waits for.
    for (std::size_t sent = 0; sent < body.size();) {
        const ssize_t n = ::write(in[1], body.data() + sent, body.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    std::string text;
    char piece[4096];
    // A read of 0 comes only once no write end is open, which is why the parent closed its own
    // copy of out[1].
    for (ssize_t n; (n = ::read(out[0], piece, sizeof piece)) != 0;) {
        if (n < 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The last line break is the one -w wrote, even when the body has its own: "a\nb\n200" splits
    // into body "a\nb" and status 200.
    const auto newline = text.rfind('\n');
    // Without -f, curl exits 0 for a 404 too, so HTTP errors are returned as answers; a failed
    // exec exits 127 and throws.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || newline == std::string::npos)
        throw std::runtime_error("curl as uid " + id + " got no answer from " + url + ": " + text);
    HttpAnswer answer;
    answer.status = std::stol(text.substr(newline + 1));
    answer.body = text.substr(0, newline);
    return answer;
}

}  // namespace vrk::test
