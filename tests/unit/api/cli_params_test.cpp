/*
 * Checks the vrk-api command line first in-process and then through the built program. The
 * in-process tests pass arguments through run() to Cli::try_parse, which gives either a filled Cli
 * or an Exit with a code and the texts for both output streams. Accepted lines are compared with
 * defaults() plus the expected changes, rejected ones with their exact error text. The program
 * tests start the binary with run_program(), which collects its output and exit code, and expect
 * the start-up banner ahead of everything else on standard output.
 */
#include "api/cli_params.hpp"

#include "commons/defaults/defaults.hpp"
#include "support/built_paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// Handed to posix_spawn so that the child inherits the environment of the test process.
extern char** environ;

namespace {

using vrk::api::Cli;
using vrk::api::Environment;
using vrk::api::ExtStorageFormat;
using vrk::api::ExtStorageType;
using vrk::cli::Exit;

// Puts a program path in front, as in a real argv, so the cases list only what follows it.
std::variant<Cli, Exit> run(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/opt/vrk/bin/vrk-api");
    return Cli::try_parse(rest);
}

// The expected values are written out here and not taken from the parser, so a changed default
// shows up as a failure. Fields not assigned keep what Cli itself starts with, such as the empty
// optional values.
Cli defaults() {
    Cli c;
    c.log_filter = "none,vrk_api=info";
    c.reg_cycle = 60;
    c.dialogs_timeout = 60;
    c.workers = 2;
    c.workers_reg = 2;
    c.ds_cycle = 60;
    c.payload_size = 2000;
    c.reg_server_address = "localhost";
    c.api_server_address = "localhost";
    c.grpc_server_address = "localhost";
    c.reg_port = "51883";
    c.dns = vrk::defaults::operator_dns_name();
    c.response_checksum = true;
    c.es_poll = 5;
    return c;
}

TEST(ApiCliDefaults, NoArgumentsGiveEveryDefaultAndNoOptionalValue) {
    const auto result = run({});
    ASSERT_TRUE(std::holds_alternative<Cli>(result));
    const Cli& c = std::get<Cli>(result);
    EXPECT_EQ(c.ds_cycle, 60);
    EXPECT_EQ(c.reg_cycle, 60U);
    EXPECT_EQ(c.workers, 2);
    EXPECT_EQ(c.payload_size, 2000U);
    EXPECT_EQ(c.reg_port, "51883");
    EXPECT_TRUE(c.response_checksum);
    EXPECT_FALSE(c.env);
    EXPECT_FALSE(c.ds_server_address);
    EXPECT_FALSE(c.ds_api_key);
    EXPECT_FALSE(c.api_port);
    EXPECT_FALSE(c.grpc_port);
    EXPECT_FALSE(c.cors);
    EXPECT_FALSE(c.es_type);
    EXPECT_FALSE(c.es_format);
    EXPECT_FALSE(c.ds_reg_flag);
    EXPECT_FALSE(c.user_path);
    // Compares the whole object as well, and so confirms defaults(), on which the accepted cases
    // build.
    EXPECT_TRUE(c == defaults());
}

TEST(ApiCliDefaults, DnsDefaultsToTheOperatorsName) {
    const auto result = run({});
    ASSERT_TRUE(std::holds_alternative<Cli>(result));
    EXPECT_EQ(std::get<Cli>(result).dns, vrk::defaults::operator_dns_name());
    // Without this check the comparison above would also pass if both names were empty.
    EXPECT_FALSE(vrk::defaults::operator_dns_name().empty());
}

// A command line and the edit that turns defaults() into the expected result. A field that the
// parser sets beyond that edit makes the comparison fail.
struct Accepted {
    std::vector<std::string> args;
    std::function<void(Cli&)> change;  // applied to the defaults
};

TEST(ApiCliAccepted, CommandLinesSetExactlyTheirFields) {
    // The first case has an empty edit because response_checksum is already true without its flag.
    // A negative number needs the equals form: "--dialogs.timeout=-5" is accepted here, while
    // "--dialogs.timeout" followed by "-5" is among the rejected lines.
    const std::vector<Accepted> cases = {
        {{"--response.checksum"}, [](Cli&) {}},
        {{"--ds.cycle", "28800"}, [](Cli& c) { c.ds_cycle = 28800; }},
        {{"--payload.size", "60000"}, [](Cli& c) { c.payload_size = 60000; }},
        {{"--env", "acc"}, [](Cli& c) { c.env = Environment::acc; }},
        {{"--env=prod"}, [](Cli& c) { c.env = Environment::prod; }},
        {{"--ds.reg", "false"}, [](Cli& c) { c.ds_reg_flag = false; }},
        {{"--ds.reg=true"}, [](Cli& c) { c.ds_reg_flag = true; }},
        {{"--enable.jwt"}, [](Cli& c) { c.enable_jwt = true; }},
        {{"-fq"},
         [](Cli& c) {
             // Short flags may share one dash, so "-fq" counts as "-f" and "-q".
             c.enable_file_logger = true;
             c.enable_console_logger = true;
         }},
        {{"-fqyikzd"},
         [](Cli& c) {
             c.enable_file_logger = true;
             c.enable_console_logger = true;
             c.enable_multi_instance_debug = true;
             c.enable_optional_consent = true;
             c.enable_insecure = true;
             c.enable_standalone = true;
             c.enable_debug = true;
         }},
        {{"--dialogs.timeout=-5"}, [](Cli& c) { c.dialogs_timeout = -5; }},
        {{"--dns="}, [](Cli& c) { c.dns = ""; }},
        {{"--dns", "api.example.org"}, [](Cli& c) { c.dns = "api.example.org"; }},
        {{"-U", "/home/u/.vrk"}, [](Cli& c) { c.user_path = "/home/u/.vrk"; }},
        {{"-t120", "-p=10443", "-g", "10444"},
         [](Cli& c) {
             // The three options show the three ways to give a short option its value: attached,
             // after an equals sign, and as the next argument. The equals sign is not part of the
             // value, so "-p=10443" gives "10443".
             c.reg_cycle = 120;
             c.api_port = "10443";
             c.grpc_port = "10444";
         }},
        {{"--external.storage", "vault", "--external.storage.format", "json", "--external.storage.path", "/srv/out",
          "--external.storage.overwrite", "--external.storage.poll", "10"},
         [](Cli& c) {
             // The poll interval is set by "--external.storage.poll". The field's own name is no
             // option, and "--es.poll" is rejected further down.
             c.es_type = ExtStorageType::vault;
             c.es_format = ExtStorageFormat::json;
             c.es_path = "/srv/out";
             c.es_overwrite = true;
             c.es_poll = 10;
         }},
        {{"--pkcs11.trusted-folder", "/opt/vendor", "-k", "--pkcs11.trusted-folder=tokens",
          "--pkcs11.trusted-folder", "/opt/vendor"},
         [](Cli& c) {
             // This option may be repeated. Its values are collected in the order given, with
             // duplicates kept and across other options in between, here "-k".
             c.pkcs11_trusted_folders = {"/opt/vendor", "tokens", "/opt/vendor"};
             c.enable_insecure = true;
         }},
        {{"--log", "vrk_api=debug", "--enable.curl", "--disable.ds.logs", "--workers", "8", "--workers.reg", "4",
          "--ds.server_address", "ds.example.org", "--ds.api.key", "", "-r", "/a", "-w", "/b", "-m", "mock.json",
          "--root.launcher.path", "/c", "--launcher.bin_name", "l", "-C", "r", "-A", "g", "-c", "rh", "-s", "ah",
          "-a", "gh", "--ntlm.proxy_address", "10.0.0.1", "-x", "1", "--cors", "aHR0cHM6Ly9h", "--http"},
         [](Cli& c) {
             c.log_filter = "vrk_api=debug";
             c.enable_curl = true;
             c.disable_ds_log = true;
             c.workers = 8;
             c.workers_reg = 4;
             c.ds_server_address = "ds.example.org";
             // An empty argument counts as a value: the key is set to an empty string, which
             // differs from the unset optional in defaults().
             c.ds_api_key = "";
             c.root_sandbox_path = "/a";
             c.root_reg_path = "/b";
             c.root_mock_file_path = "mock.json";
             c.root_launcher_path = "/c";
             c.launcher_bin_name = "l";
             c.reg_server_bin_name = "r";
             c.grpc_server_bin_name = "g";
             c.reg_server_address = "rh";
             c.api_server_address = "ah";
             c.grpc_server_address = "gh";
             c.ntlm_proxy_address = "10.0.0.1";
             c.reg_port = "1";
             c.cors = "aHR0cHM6Ly9h";
             c.enable_http = true;
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.args));
        const auto result = run(k.args);
        // The streamed text is evaluated only when the assertion fails, so std::get<Exit> is not
        // called on a result that holds a Cli.
        ASSERT_TRUE(std::holds_alternative<Cli>(result)) << std::get<Exit>(result).stderr_text;
        // A fresh copy for each case keeps one edit from leaking into the next.
        Cli expected = defaults();
        k.change(expected);
        EXPECT_TRUE(std::get<Cli>(result) == expected);
        EXPECT_TRUE(std::get<Cli>(result).response_checksum);
    }
}

// The ending for errors about the shape of the command line, such as unknown, repeated or surplus
// arguments.
std::string with_usage(const std::string& message) {
    return "error: " + message + "\n\nUsage: vrk-api [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// The ending for errors about an option's value, either missing or invalid, which leave out the
// usage line.
std::string without_usage(const std::string& message) {
    return "error: " + message + "\n\nFor more information, try '--help'.\n";
}

struct Rejected {
    std::vector<std::string> args;
    std::string stderr_text;
};

TEST(ApiCliRejected, UsageErrorsEndWithCodeTwoAndExactTexts) {
    // Several cases come in pairs that differ in one detail. "production" gets a tip towards
    // "prod", but "PROD" gets none. "-1" after a space is read as an unknown argument, whereas
    // "--reg.cycle=-1" reaches the number parser and fails there. "-k" with "--insecure" is one
    // option given twice, reported under its long name. In "\xC3\x28" the first byte opens a
    // two-byte UTF-8 sequence that the second does not continue.
    const std::vector<Rejected> cases = {
        {{"--ds.cycle", "70000"},
         without_usage("invalid value '70000' for '--ds.cycle <DS_CYCLE>': 70000 is not in 0..=65535")},
        {{"--env", "production"},
         "error: invalid value 'production' for '--env <ENV>'\n  [possible values: dev, acc, prod]\n\n  tip: a "
         "similar value exists: 'prod'\n\nFor more information, try '--help'.\n"},
        {{"--env", "PROD"}, without_usage("invalid value 'PROD' for '--env <ENV>'\n  [possible values: dev, acc, prod]")},
        {{"--ds.reg"},
         without_usage("a value is required for '--ds.reg <DS_REG_FLAG>' but none was supplied\n  [possible values: "
                       "true, false]")},
        {{"--ds.reg", "yes"},
         without_usage("invalid value 'yes' for '--ds.reg <DS_REG_FLAG>'\n  [possible values: true, false]")},
        {{"--enable.jwt=true"}, with_usage("unexpected value 'true' for '--enable.jwt' found; no more were expected")},
        {{"--response.checksum=false"},
         with_usage("unexpected value 'false' for '--response.checksum' found; no more were expected")},
        {{"--workers", "2", "--workers", "3"}, with_usage("the argument '--workers' cannot be used multiple times")},
        {{"-k", "--insecure"}, with_usage("the argument '--insecure' cannot be used multiple times")},
        {{"-ff"}, with_usage("the argument '-f' cannot be used multiple times")},
        {{"--dialogs.timeout", "-5"}, with_usage("unexpected argument '-5' found")},
        {{"--user.path="}, without_usage("a value is required for '--user.path <USER_PATH>' but none was supplied")},
        {{"--pkcs11.trusted-folder", "/opt/a", "--pkcs11.trusted-folder="},
         without_usage("a value is required for '--pkcs11.trusted-folder <DIR>' but none was supplied")},
        {{"--pkcs11.trusted-folder"},
         without_usage("a value is required for '--pkcs11.trusted-folder <DIR>' but none was supplied")},
        {{"--external.storage.format", "XML"},
         without_usage("invalid value 'XML' for '--external.storage.format <ES_FORMAT>'\n  [possible values: xml, "
                       "json]")},
        {{"--foo"}, with_usage("unexpected argument '--foo' found")},
        {{"--workers", "many"},
         without_usage("invalid value 'many' for '--workers <WORKERS>': invalid digit found in string")},
        {{"--reg.cycle", "-1"}, with_usage("unexpected argument '-1' found")},
        {{"--reg.cycle=-1"}, without_usage("invalid value '-1' for '--reg.cycle <REG_CYCLE>': invalid digit found in string")},
        {{"--es.poll", "1"}, with_usage("unexpected argument '--es.poll' found")},
        {{"-t"}, without_usage("a value is required for '--reg.cycle <REG_CYCLE>' but none was supplied")},
        {{"--log", "\xC3\x28"}, with_usage("invalid UTF-8 was detected in one or more arguments")},
        {{"--worker", "3"},
         "error: unexpected argument '--worker' found\n\n  tip: a similar argument exists: '--workers'\n\nUsage: "
         "vrk-api [OPTIONS]\n\nFor more information, try '--help'.\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.args));
        const auto result = run(k.args);
        // Must stop the test here, because std::get<Exit> on a Cli would throw. It also means that
        // the cases after a failing one are not run.
        ASSERT_TRUE(std::holds_alternative<Exit>(result));
        const Exit& e = std::get<Exit>(result);
        EXPECT_EQ(e.code, 2);
        EXPECT_EQ(e.stdout_text, "");
        EXPECT_EQ(e.stderr_text, k.stderr_text);
    }
}

TEST(ApiCliHelp, VersionAndHelpGoToStandardOutput) {
    for (const char* flag : {"-V", "--version"}) {
        const auto result = run({flag});
        ASSERT_TRUE(std::holds_alternative<Exit>(result));
        EXPECT_EQ(std::get<Exit>(result).code, 0);
        EXPECT_EQ(std::get<Exit>(result).stdout_text, "Halvane API 3.7.9\n");
        EXPECT_EQ(std::get<Exit>(result).stderr_text, "");
    }

    // Has no holds_alternative check in front: if parsing gave a Cli, std::get would throw and the
    // test would fail through that exception.
    const auto short_help = std::get<Exit>(run({"-h"}));
    EXPECT_EQ(short_help.code, 0);
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(short_help.stdout_text.rfind("An API for the Halvane\n\nUsage: vrk-api [OPTIONS]\n\nOptions:\n", 0), 0U);
    EXPECT_NE(short_help.stdout_text.find("  -t, --reg.cycle <REG_CYCLE>\n"
                                          "          Seconds between two registrations with the registry "
                                          "[default: 60]\n"),
              std::string::npos);
    EXPECT_NE(short_help.stdout_text.find(" [possible values: dev, acc, prod]\n"), std::string::npos);
    EXPECT_NE(short_help.stdout_text.find(" [possible values: true, false]\n"), std::string::npos);
    EXPECT_NE(short_help.stdout_text.find(" [default: " + vrk::defaults::operator_dns_name() + "]\n"),
              std::string::npos);
    // The short help lists the possible values without their descriptions, which appear only in
    // the long help.
    EXPECT_EQ(short_help.stdout_text.find("development"), std::string::npos);
    // The checksum flag is on by default, yet the help must not print that as a default.
    EXPECT_EQ(short_help.stdout_text.find("[default: true]"), std::string::npos);

    const auto long_help = std::get<Exit>(run({"--help"}));
    EXPECT_EQ(long_help.code, 0);
    EXPECT_NE(long_help.stdout_text.find("          Possible values:\n"
                                         "          - dev:  development\n"
                                         "          - acc:  acceptance\n"
                                         "          - prod: production\n"),
              std::string::npos);
    EXPECT_NE(long_help.stdout_text.find("          Possible values:\n"
                                         "          - fs:    file-storage\n"
                                         "          - vault: secured vault\n"),
              std::string::npos);
    // Values without descriptions stay on one line even in the long help.
    EXPECT_NE(long_help.stdout_text.find("          [possible values: xml, json]\n"), std::string::npos);
}

TEST(ApiCliCommand, OptionsFollowTheFieldOrderWithoutHOrV) {
    const auto cmd = Cli::command();
    // The count and the position of "dns" are fixed numbers, so adding, removing or moving an
    // option means updating them.
    ASSERT_EQ(cmd.args.size(), 46U);
    EXPECT_EQ(cmd.args.front().id, "log_filter");
    EXPECT_EQ(cmd.args[29].id, "dns");
    EXPECT_EQ(cmd.args.back().id, "pkcs11_trusted_folders");
    for (const auto& a : cmd.args) {
        // "-h" and "-V" are taken by help and version, which are not in this list, so an option
        // using either letter would clash.
        EXPECT_NE(a.short_name, 'h') << a.id;
        EXPECT_NE(a.short_name, 'V') << a.id;
        EXPECT_FALSE(a.help.empty()) << a.id;
    }
}

// ---------------------------------------------------------------- the program

struct Outcome {
    // Stays -1 if the program could not be started, and is also -1 if a signal ended it.
    int code = -1;
    std::string out;
    std::string err;
    std::string banner;  // the line start-up prints before it reads its command line
};

// The environment variable takes precedence over the built path, and an empty one counts as unset.
std::string program() {
    const char* from_env = std::getenv("VRK_API_BIN");
    if (from_env != nullptr && *from_env != '\0') return from_env;
    return VRK_API_BIN;
}

// Runs vrk-api in a fresh temporary folder, its working and user folder.
Outcome run_program(const std::vector<std::string>& args) {
    Outcome outcome;
    vrk::test::TempDir folder;
    // The folder name is new on every run, so the expected banner has to be built from it.
    outcome.banner = "Started vrk-api in folder: " + folder.path().string() + "\n";
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    if (::pipe(out.data()) != 0 || ::pipe(err.data()) != 0) {
        ADD_FAILURE() << "pipe failed";
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they are added: its standard output and
    // error become the write ends of the pipes, the read ends are closed, and it moves into the
    // temporary folder.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addchdir_np(&actions, folder.path().c_str());

    const std::string path = program();
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in all, which must not change or go away before the spawn.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so rc is what gets tested. It takes the path as
    // given and does not search PATH.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent closes its write ends right after this. If it kept them open, the read ends would
    // not reach end of file when the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        ADD_FAILURE() << "cannot start " << path;
        return outcome;
    }

    // Both pipes are watched together, because reading one to its end first could leave the child
    // blocked on the other once that one is full.
    std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), 30000) <= 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "the program did not finish";
            ::kill(pid, SIGKILL);
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A finished pipe has its descriptor set to -1, which poll() ignores and this check
            // skips.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            // A hang-up without data also leads here. read() then returns 0, which closes this end
            // and lowers the count of open pipes.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Closes what is still open when the loop was left early. After a normal end both descriptors
    // are -1.
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    // Waiting also reaps the child, so no zombie process is left behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(ApiCliProgram, VersionPrintsNameAndVersion) {
    const Outcome o = run_program({"--version"});
    EXPECT_EQ(o.code, 0);
    // The banner is printed before the command line is read, so even "--version" and usage errors
    // have it on standard output.
    EXPECT_EQ(o.out, o.banner + "Halvane API 3.7.9\n");
    EXPECT_EQ(o.err, "");
}

TEST(ApiCliProgram, UnknownArgumentIsAUsageError) {
    const Outcome o = run_program({"--foo"});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, o.banner);
    EXPECT_EQ(o.err, with_usage("unexpected argument '--foo' found"));
}

TEST(ApiCliProgram, HelpGoesToStandardOutput) {
    const Outcome o = run_program({"-h"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out.rfind(o.banner + "An API for the Halvane\n\nUsage: vrk-api [OPTIONS]\n", 0), 0U);
    EXPECT_EQ(o.err, "");
}

TEST(ApiCliProgram, ValidCommandLineReachesStartUp) {
    // 50001 is one over the limit of 50000, so start-up ends by itself and run_program() can
    // return. Exit code 1, not 2, shows that parsing succeeded and a later check refused the
    // value.
    const Outcome o = run_program({"-fq", "--ds.cycle", "28800", "--payload.size", "50001"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, o.banner + "--> API Log file activated\n--> Sync to DS in seconds: 28800\n");
    EXPECT_EQ(o.err, "The maximum allowed value for request payload size is 50 MB (50000 as input is in kilobytes)\n");
}

}  // namespace
