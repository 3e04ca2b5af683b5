// End-to-end tests of vrk-diagnostics (diagnostics_suite.hpp): a full run on
// loopback, bad and missing configurations, a file-size limit, colours on a
// terminal, and the report rendered in Chromium.
#include "diagnostics_suite.hpp"
#include "support/built_paths.hpp"

namespace {

using namespace vrk::test::diagnostics;

// Starts the program once with a complete configuration and checks its output step by step: the
// echoed configuration, found processes, names, ports, registry information, summary and evidence.
// The expected results are built into one map that serves both the summary and the report, so the
// two cannot drift apart. A second run without the certificate must then produce the same report.
TEST_F(DiagnosticsTest, FullRunOnLoopback) {
    const int api_port = api_->port();
    const int free_port = vrk::test::unused_port();
    TempDir config_dir;
    TempDir work;
    write_text(config_dir / "x.yaml", full_config(api_port, free_port));
    // Drops queries recorded earlier, so the journal checked below holds only what this run asked.
    dns_->forget_journal();

    // The certificate is handed over as SSL_CERT_FILE so that the program can verify the TLS
    // connection to the registry on loopback.
    const auto run = run_diagnostics(work.path(), {"-c", config_dir.path().string(), "-f", "x.yaml"},
                                     {{"VRK_DIAG_DNS", dns_setting()}, {"SSL_CERT_FILE", certificate()}});
    // Several checks are meant to fail in this run, yet the status is 0: failed checks show in the
    // summary, not in the exit status.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto lines = lines_of(run.out);
    const auto all = messages(run.out);

    // The message keeps the name diag-config.yaml even though -f chose x.yaml.
    EXPECT_TRUE(has_message(run.out, "Using diag-config.yaml"));
    std::string dns_list;
    // Joins the quoted names with ", " and puts no separator before the first, the form the echoed
    // configuration uses for its list.
    for (const auto& host : kHosts) dns_list += (dns_list.empty() ? "" : ", ") + vrk::log::quoted(host);
    const auto p = std::to_string(api_port);
    const auto f = std::to_string(free_port);
    EXPECT_TRUE(has_message(
        run.out, "Using config: YamlConfig { proc_api: \"" + kName +
                     "\", proc_reg: Some(\"nothing-runs-this\"), proc_sandbox: Some(\"<b>sb&\\\"q\\\"\xC3\xA9</b>\"), "
                     "dns: [" +
                     dns_list + "], cors: [\"https://a.example\"], reg_ports: [" + p + ", " + f +
                     "], local_uri_protocol: Some(\"https\"), local_dns: Some(\"localhost\"), "
                     "local_reg_port: " +
                     p + " }"))
        << run.out;

    // The two processes of that name, found by their executables' names.
    std::set<std::string> found;
    // A set, so a process announced more than once counts once; the size of 2 below then means two
    // distinct lines and no third process.
    for (const auto& m : all)
        if (m.starts_with("===> FOUND: ")) found.insert(m);
    ASSERT_EQ(found.size(), 2u) << run.out;
    for (const pid_t pid : {api_->process().pid(), sleeper_->pid()}) {
        // The prefix ends right before the number of written bytes, which depends on what the
        // process has done and cannot be predicted.
        const auto prefix = "===> FOUND: ID::" + std::to_string(pid) + " - NAME::\"" + kName +
                            "\" - disk usage::DiskUsage { total_written_bytes: ";
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& m) {
            return m.starts_with(prefix);
        })) << prefix;
    }

    // Names: the hosts file first, IPv6 only without an IPv4 address.
    EXPECT_TRUE(has_message(run.out, "up4.diag.test has IPv4 address 192.0.2.4"));
    EXPECT_TRUE(has_message(run.out, "up6.diag.test has IPv6 address 2001:db8::7"));
    EXPECT_TRUE(has_message(run.out, "localhost has IPv4 address 127.0.0.1"));
    for (const auto& query : dns_->journal()) {
        EXPECT_NE(query["name"], "localhost") << query;
        EXPECT_NE(query["name"], "127.0.0.1") << query;
        EXPECT_FALSE(query["name"] == "up4.diag.test" && query["type"] == "AAAA") << query;
    }

    // Ports: the one vrk-api holds is in use (a success), the other free, and still free after.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
        // The level is part of the check: a port in use is logged as WARN here, although the
        // summary counts it as a success.
        return l.level == "WARN" && l.message == "REG port: " + p + " is in USE";
    }));
    EXPECT_TRUE(has_message(run.out, "REG port: " + f + " is AVAILABLE"));
    EXPECT_TRUE(port_binds(free_port));

    // The registry information: what vrk-api's /info answers.
    const auto answer = api_->get("/info", {.marker = false});
    // The answer goes through the program's own reader and debug text, so the expected line
    // follows the machine the test runs on instead of fixed values.
    const auto info = vrk::diagnostic::read_info_answer(answer.body);
    ASSERT_TRUE(info) << answer.body;
    const auto connected = std::find_if(all.begin(), all.end(), [](const std::string& m) {
        return m.starts_with("Successfully connected to API: Info { info_os: Some(InfoOS { ");
    });
    ASSERT_NE(connected, all.end()) << run.out;
    // The program and the test asked /info at different moments, so the time is taken out of both
    // sides before comparing.
    EXPECT_EQ(without_time(*connected), without_time("Successfully connected to API: " + vrk::debug_text::of(*info)));

    // The summary: counted results in byte order of their keys, failures at ERROR.
    std::map<std::string, std::pair<std::string, bool>> results;  // key -> message, success
    // The number in a DNS key is the host's position in kHosts, so reordering that list changes
    // the keys and the literal checks further down.
    for (std::size_t i = 0; i < kHosts.size(); ++i) {
        // The expected outcome comes from the name: hosts starting with "up" and the two loopback
        // entries resolve, every other entry of kHosts must fail. A new host has to follow this
        // naming.
        const bool up = kHosts[i].starts_with("up") || kHosts[i] == "localhost" || kHosts[i] == "127.0.0.1";
        results["DNS-CHECK-" + std::to_string(i)] = {up ? "DNS is reachable" : "DNS is NOT reachable", up};
    }
    // Both port states count as successes; only the message tells them apart.
    results["REG-PORT-CHECK-0"] = {"Reserved REG port [" + p + "] is in USE", true};
    results["REG-PORT-CHECK-1"] = {"Reserved REG port [" + f + "] is AVAILABLE", true};
    // A found process is keyed by its pid, which keeps two processes of the same name as two
    // entries.
    for (const pid_t pid : {api_->process().pid(), sleeper_->pid()})
        results["process::Pid(" + std::to_string(pid) + ")"] = {std::to_string(pid) + "::" + kName, true};
    // A process that was not found has no pid, so its key carries the quoted name instead, while
    // the message has the name unquoted.
    results["process::\"nothing-runs-this\""] = {"nothing-runs-this", false};
    results["process::" + vrk::log::quoted(kSandboxName)] = {kSandboxName, false};

    const auto head = std::find_if(lines.begin(), lines.end(), [](const Line& l) {
        return l.message == "======================== [Diagnostics] =========================";
    });
    ASSERT_NE(head, lines.end());
    // Makes the indexing below stay within the output: four header lines, one line per result and
    // the closing line, so 4 + 17 + 1 = 22 lines for 17 results.
    ASSERT_GE(lines.end() - head, static_cast<std::ptrdiff_t>(4 + results.size() + 1));
    EXPECT_EQ(head[1].message, "-------------------------------------");
    // A literal, not computed from the map. Two ports, two found and two missing processes make
    // six entries, which leaves 11 of the 17 for hosts; the two missing processes are among the
    // six failures. Adding a host means changing this line.
    EXPECT_EQ(head[2].message, "| RESULT: 11 of 17 checks succeeded |");
    EXPECT_EQ(head[3].message, "-------------------------------------");
    // The first result stands right after the four header lines; the loop leaves the iterator on
    // the line after the last result.
    auto at = head + 4;
    // std::map walks its keys in byte order, which is the order demanded of the program: "DNS-..."
    // before "REG-..." before "process::...", since capitals sort before small letters.
    for (const auto& [key, outcome] : results) {
        EXPECT_EQ(at->message, "[" + key + "]: " + outcome.first);
        EXPECT_EQ(at->level, outcome.second ? "INFO" : "ERROR") << key;
        EXPECT_EQ(at->target, "vrk_diagnostics");
        ++at;
    }
    EXPECT_EQ(at->message, "======================== [END]] ================================");
    // Keys sort as text: DNS-CHECK-10 between DNS-CHECK-1 and DNS-CHECK-2.
    EXPECT_EQ(head[5].message, "[DNS-CHECK-1]: DNS is reachable");
    // head[4] holds DNS-CHECK-0, so this is the third entry. "DNS-CHECK-10" sorts before
    // "DNS-CHECK-2" because '1' is less than '2' at the first differing character.
    EXPECT_EQ(head[6].message, "[DNS-CHECK-10]: DNS is NOT reachable");
    EXPECT_EQ(head[7].message, "[DNS-CHECK-2]: DNS is reachable");
    // Both found processes carry the same name, so it appears twice and their order does not
    // matter.
    const std::string joined = kName + ";" + kName;
    // The iterator is on the closing line of the summary; three more lines must follow it before
    // at[1] to at[3] may be read.
    ASSERT_GE(lines.end() - at, 4);
    EXPECT_EQ(at[1].message, "======================== [Evidence] ============================");
    EXPECT_EQ(at[2].message, "[processes]: " + joined);
    EXPECT_EQ(at[3].message, "======================== [END]] ================================");

    // The report: only in the working folder, exactly the entries above.
    std::map<std::string, std::string> report_results;
    // The report takes only the message of each result; the success flag shows in the summary
    // through the level alone.
    for (const auto& [key, outcome] : results) report_results[key] = outcome.first;
    const auto report = expected_report(report_results, {{"processes", joined}});
    EXPECT_EQ(read_text(work / kReport), report);
    // A literal check that does not lean on expected_report: the angle brackets and the ampersand
    // become entities, while the backslashed quotes and the two UTF-8 bytes of the accent stay as
    // they are.
    EXPECT_NE(report.find("process::\"&lt;b&gt;sb&amp;\\\"q\\\"\xC3\xA9&lt;/b&gt;\"-"), std::string::npos);
    std::vector<std::string> in_config;
    for (const auto& entry : fs::directory_iterator(config_dir.path())) in_config.push_back(entry.path().filename());
    // The configuration folder still holds just its own file, so the report followed the working
    // folder and not the folder given with -c.
    EXPECT_EQ(in_config, std::vector<std::string>{"x.yaml"});

    // Without the certificate the registry is not trusted: no line, the same
    // report, and a link in the report's place is replaced, not written through.
    TempDir elsewhere;
    write_text(elsewhere / "target.html", "untouched");
    // The first run's report has to go first, since create_symlink fails when the name already
    // exists.
    fs::remove(work / kReport);
    fs::create_symlink(elsewhere / "target.html", work / kReport);
    const auto untrusted = run_diagnostics(work.path(), {"-c", config_dir.path().string(), "-f", "x.yaml"},
                                           {{"VRK_DIAG_DNS", dns_setting()}, {"SSL_CERT_FILE", ""}});
    ASSERT_EQ(untrusted.status, 0) << untrusted.out << untrusted.err;
    EXPECT_EQ(untrusted.out.find("Successfully connected"), std::string::npos);
    // A write through the link would leave the link in place and change target.html; a replaced
    // link is a regular file and the target keeps its text.
    EXPECT_FALSE(fs::is_symlink(work / kReport));
    // Equality with the first report holds because the pids are the same in both runs and the
    // registry information is not an entry of the report.
    EXPECT_EQ(read_text(work / kReport), report);
    EXPECT_EQ(read_text(elsewhere / "target.html"), "untouched");
}

TEST_F(DiagnosticsTest, MalformedConfigurationStopsBeforeAnyCheck) {
    // A complete configuration. The cases for a duplicate key and for two documents extend it, so
    // the added text is the only thing wrong with them.
    const std::string good = "proc_api: a\ndns: [localhost]\ncors: []\nreg_ports: [1]\nlocal_reg_port: 1\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"duplicate key", good + "proc_api: b\n"},
        {"no cors", "proc_api: a\ndns: []\nreg_ports: []\nlocal_reg_port: 1\n"},
        {"port out of range", "proc_api: a\ndns: []\ncors: []\nreg_ports: [70000]\nlocal_reg_port: 1\n"},
        {"empty file", ""},
        {"two documents", good + "---\n" + good},
        {"a number for a text", "proc_api: 5\ndns: []\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n"},
    };
    // Each case gets fresh folders, so no file of an earlier case can influence the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir config_dir;
        TempDir work;
        // Without -f the program looks for this file name in the given folder.
        write_text(config_dir / "diag-config.yaml", c.text);
        // A marker text: if the run touched the report before rejecting the configuration, the
        // comparison below would show it.
        write_text(work / kReport, "earlier");
        const auto run = run_diagnostics(work.path(), {"--config.path", config_dir.path().string()},
                                         {{"VRK_DIAG_DNS", dns_setting()}});
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_TRUE(run.err.starts_with("Failed to parse diag-config.yaml: ")) << run.err;
        // Exactly one line break: the whole failure, the parser's reason included, is a single
        // line on the error stream.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(read_text(work / kReport), "earlier");
        // Neither the checks' own output nor the summary may appear, which shows that parsing ends
        // the run before the first check.
        EXPECT_EQ(run.out.find("Testing"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("RESULT"), std::string::npos) << run.out;
    }
}

TEST_F(DiagnosticsTest, NoFileUsesTheDefaultsFromTheSettings) {
    TempDir work;  // no diag-config.yaml in it
    // No -c and no -f, so the program looks in the working folder. Each DNS setting supplies one
    // host: VRK_DNS, the host within the URL, and VRK_DS_HOST.
    const auto run = run_diagnostics(work.path(), {},
                                     {{"VRK_DIAG_DNS", dns_setting()},
                                      {"VRK_DNS", "localhost"},
                                      {"VRK_DS_ACC_URL", "https://up4.diag.test:8443/api"},
                                      {"VRK_DS_HOST", "nx.diag.test"},
                                      {"SSL_CERT_FILE", ""}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, "WARN");
    EXPECT_EQ(lines[0].message, "No diag-config.yaml found, using default config");
    EXPECT_EQ(lines[1].message,
              "Using config: YamlConfig { proc_api: \"vrk-api\", proc_reg: Some(\"vrk-reg\"), "
              "proc_sandbox: Some(\"vrk-sandbox-service\"), dns: [\"localhost\", \"up4.diag.test\", \"nx.diag.test\"], "
              "cors: [\"\"], reg_ports: [51883, 51983], local_uri_protocol: Some(\"https\"), "
              "local_dns: Some(\"localhost\"), local_reg_port: 51883 }");
    EXPECT_TRUE(has_message(run.out, "[DNS-CHECK-1]: DNS is reachable"));
    EXPECT_TRUE(has_message(run.out, "[DNS-CHECK-2]: DNS is NOT reachable"));
    EXPECT_TRUE(fs::exists(work / kReport));
    // The failed name is named, with what to do, in a WARN line of its own;
    // a name that resolves gets none.
    const auto warned = [&](const std::string& host) {
        // All parts must stand in one and the same line: the level, the host with its failure, a
        // hosts file line made for that host, and the configuration file to edit.
        return std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
            return line.level == "WARN" && line.message.starts_with("DNS: " + host + " is NOT reachable: ") &&
                   line.message.find("hosts file line \"127.0.0.1 " + host + "\"") != std::string::npos &&
                   line.message.find("diag-config.yaml") != std::string::npos;
        });
    };
    EXPECT_TRUE(warned("nx.diag.test")) << run.out;
    EXPECT_FALSE(warned("up4.diag.test")) << run.out;
    EXPECT_FALSE(warned("localhost")) << run.out;
}

// Under a file-size limit of 0 (ulimit -f 0) the report cannot be written: the
// run ends with "Unable to write data" and the system's text instead of being
// ended by SIGXFSZ, and no temporary file of the report stays behind; an
// earlier report stays as it was.
TEST_F(DiagnosticsTest, AFileSizeLimitEndsTheRunWithItsLine) {
    TempDir work;
    write_text(work / kReport, "earlier");
    // The helper reports a signal apart from the exit status, so an end by SIGXFSZ and an orderly
    // exit with 1 can be told apart.
    const auto run = run_diagnostics_under_file_size_limit(work.path(), 0, {},
                                                           {{"VRK_DIAG_DNS", dns_setting()},
                                                            {"VRK_DNS", "localhost"},
                                                            {"VRK_DS_ACC_URL", "https://up4.diag.test:8443/api"},
                                                            {"VRK_DS_HOST", "nx.diag.test"},
                                                            {"SSL_CERT_FILE", ""}});
    EXPECT_EQ(run.signal, 0) << run.output;
    EXPECT_EQ(run.status, 1) << run.output;
    // The leading line break demands that the message starts a line of its own; "File too large"
    // is the system's text for EFBIG.
    EXPECT_NE(run.output.find("\nUnable to write data: File too large\n"), std::string::npos) << run.output;
    // The summary is absent when the report cannot be stored, so a reader never sees results
    // without their report.
    EXPECT_EQ(run.output.find("RESULT"), std::string::npos) << run.output;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work.path())) names.insert(entry.path().filename().string());
    // Comparing the whole set checks two things at once: the earlier report still exists, and no
    // other file lies beside it.
    EXPECT_EQ(names, std::set<std::string>{kReport});
    EXPECT_EQ(read_text(work / kReport), "earlier");
}

// On a terminal the level is coloured (the verdict of a summary line), unless NO_COLOR is set.
TEST_F(DiagnosticsTest, ColoursOnlyOnATerminalWithoutNoColor) {
    TempDir config_dir;
    // With empty lists for hosts and ports the missing process is the only check. It gives the "0
    // of 1" below and the one ERROR line the colour check needs.
    write_text(config_dir / "diag-config.yaml",
               "proc_api: nothing-runs-this\ndns: []\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n");
    // "script" hands this text to a shell, so the paths in it must need no quoting.
    const std::string command = std::string(VRK_DIAGNOSTICS_BIN) + " -c " + config_dir.path().string();
    for (const std::string no_color : {"", "1"}) {
        SCOPED_TRACE("NO_COLOR=" + no_color);
        TempDir work;
        // "script" runs the program on a pseudo-terminal and copies what it writes.
        const auto run = run_program("script", work.path(), {"-qec", command, "/dev/null"}, {{"NO_COLOR", no_color}});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        ASSERT_NE(run.out.find("| RESULT: 0 of 1 checks succeeded |"), std::string::npos) << run.out;
        if (no_color.empty()) {
            // Code 31 is red and 2 is dim; the thread stays plain between them. INFO below is
            // green (32), with its padding to five characters inside the coloured part.
            EXPECT_NE(run.out.find("\x1b[31mERROR\x1b[0m ThreadId(01) \x1b[2mvrk_diagnostics:\x1b[0m "), std::string::npos)
                << run.out;
            EXPECT_NE(run.out.find("\x1b[32m INFO\x1b[0m "), std::string::npos) << run.out;
        } else {
            // Looks for the bare escape byte, so it covers the dimmed target as well as the
            // levels.
            EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
        }
    }
}

// The report as a person sees it: rendered by headless Chromium, its DOM
// read back and a screenshot kept under the build folder.
TEST_F(DiagnosticsTest, ReportRendersInChromium) {
    TempDir browser;
    // A trial start, so a machine without a working Chromium skips the test instead of failing it.
    // HOME points to a temporary folder to keep the browser's files out of the user's own.
    const auto version = run_program("chromium", browser.path(), {"--version"}, {{"HOME", browser.path().string()}});
    if (version.status != 0) GTEST_SKIP() << "chromium cannot run here: " << version.out << version.err;

    TempDir config_dir;
    TempDir work;
    // The sandbox name holds markup, quotes and an accent, so it must be quoted for YAML to arrive
    // unchanged.
    write_text(config_dir / "diag-config.yaml",
               "proc_api: " + kName + "\nproc_sandbox: " + yaml_quoted(kSandboxName) +
                   "\ndns: [up4.diag.test]\ncors: []\nreg_ports: []\nlocal_reg_port: 1\n");
    const auto run =
        run_diagnostics(work.path(), {"-c", config_dir.path().string()}, {{"VRK_DIAG_DNS", dns_setting()}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto url = "file://" + (work / kReport).string();
    // Chromium refuses to run as root with its sandbox on, and containers often have a small
    // /dev/shm; these options let it start there too.
    const std::vector<std::string> common = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                             "--user-data-dir=" + (browser / "profile").string()};
    const std::map<std::string, std::string> env = {{"HOME", browser.path().string()}};

    auto dump_args = common;
    dump_args.insert(dump_args.end(), {"--dump-dom", url});
    const auto dom = run_program("chromium", browser.path(), dump_args, env);
    ASSERT_EQ(dom.status, 0) << dom.err;
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        // Moves on by one character after each hit and ends when find returns npos; the tags
        // counted here cannot overlap themselves.
        for (auto at = dom.out.find(what); at != std::string::npos; at = dom.out.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<h2>"), 2u) << dom.out;
    // A line per entry: two found processes, the missing one, the host; the evidence; the two between the headings.
    EXPECT_EQ(count("<br>"), 4u + 1u + 2u) << dom.out;
    // The name shows as text: no <b> element, the accent decoded.
    EXPECT_EQ(count("<b>"), 0u) << dom.out;
    // Chromium escapes angle brackets and ampersands again when it writes out text, but gives the
    // accent as UTF-8. Wrongly decoded text would therefore show different bytes here.
    EXPECT_NE(dom.out.find("&lt;b&gt;sb&amp;\\\"q\\\"\xC3\xA9&lt;/b&gt;"), std::string::npos) << dom.out;
    EXPECT_NE(dom.out.find("[DNS-CHECK-0] ==&gt; DNS is reachable"), std::string::npos) << dom.out;

    fs::create_directories(VRK_SCREENSHOT_DIR);
    const auto shot = fs::path(VRK_SCREENSHOT_DIR) / "diagnostics-report.png";
    // Removes the picture of an earlier run, so that its existence further down proves this run
    // made it.
    fs::remove(shot);
    auto shot_args = common;
    shot_args.insert(shot_args.end(), {"--screenshot=" + shot.string(), "--window-size=1200,400", url});
    const auto screenshot = run_program("chromium", browser.path(), shot_args, env);
    ASSERT_EQ(screenshot.status, 0) << screenshot.err;
    ASSERT_TRUE(fs::exists(shot)) << screenshot.err;
    std::cout << "screenshot of the report: " << shot.string() << std::endl;
    // Not blank: the picture holds more than one colour.
    const auto colours = run_program("python3", browser.path(),
                                     {"-c",
                                      "import struct, sys, zlib\n"
                                      "data = open(sys.argv[1], 'rb').read()\n"
                                      "i, idat, head = 8, b'', None\n"
                                      "while i < len(data):\n"
                                      "    n, kind = struct.unpack('>I4s', data[i:i + 8])\n"
                                      "    if kind == b'IHDR': head = struct.unpack('>IIBB', data[i + 8:i + 18])\n"
                                      "    if kind == b'IDAT': idat += data[i + 8:i + 8 + n]\n"
                                      "    i += 12 + n\n"
                                      "raw = zlib.decompress(idat)\n"
                                      "width, height, depth, ctype = head\n"
                                      "print(len(set(raw[1:1 + width * 4 * 40])) if raw else 0)\n",
                                      shot.string()},
                                     {});
    ASSERT_EQ(colours.status, 0) << colours.err;
    // std::stoi ignores the line break Python prints, but throws when there is no number, hence
    // the status check before it.
    EXPECT_GT(std::stoi(colours.out), 2) << "the screenshot looks blank: " << shot;
}

}  // namespace
