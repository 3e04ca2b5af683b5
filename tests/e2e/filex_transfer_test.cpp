// File exchange transfers through the real vrk-api, driven by the curl
// program as a page's form would be: files received into type folders and
// returned from them, the listings and the file information.
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "support/api_with_simulator.hpp"
#include "support/file_exchange_routes.hpp"
#include "support/file_exchange_suite.hpp"
#include "support/sanitizer_reports.hpp"

// Drives vrk-api's file routes and checks each result against the disk. The route names take the
// server's view: "download" stores a file sent by the client, and "upload" returns one to it. A
// test usually binds a type to a folder below work(), sends requests through curl or the suite's
// own client, then compares the answer with the folder, the usage counters and the log. An empty
// data_home() after a transfer shows that no temporary stayed behind. The last test starts an
// instance of its own on a prepared data folder, and spawns a helper process with environ.
extern char** environ;

namespace vrk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace filex;


// Every name below a folder, links not followed.
std::set<std::string> tree(const fs::path& folder) {
    // Folders and links are listed as well as files, as relative names such as "C/x..y/src.bin".
    // An empty set therefore means that nothing at all was created.
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        names.insert(it->path().lexically_relative(folder).string());
    return names;
}

// A file of `size` bytes that no two offsets of a piece share.
void write_pattern(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    // The start value is fixed, so every run writes the same sequence and a shorter file is a
    // prefix of a longer one. It must not be zero, because these shifts and XORs would then yield
    // zeros for ever.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size;) {
        // The state runs on from block to block, so successive blocks differ. The block size must
        // stay a multiple of 8, or the last memcpy would write past its end.
        for (std::size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        // Cuts the last piece to what is left: 3 MiB + 17 bytes is written as three full blocks
        // and then 17 bytes.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// cmp exits with 0 only for equal content and equal length, so a missing or truncated file gives
// false. The paths stand in single quotes for the shell and must not contain one themselves.
bool same_bytes(const fs::path& a, const fs::path& b) {
    return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

// A value of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
std::uint64_t status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // For "VmRSS:   1234 kB", stoull skips the blanks after the colon and stops before " kB",
    // which gives 1234. The result is 0 when the file cannot be opened or no line has the key.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

// Starts counting the peak resident size of `pid` anew.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// What one run of curl yields. The body stays empty when the caller had it written to a file of
// its own, and the status is 0 when curl got no HTTP answer.
struct CurlAnswer {
    long status = 0;
    std::string body;
    std::uint64_t uploaded = 0;  // request body bytes curl sent
};

class FilexTransfer : public FileExchangeSuite {
protected:
    // GoogleTest runs this once, before the first test of the suite, not before each one. State in
    // the API can thus outlast a test, which is why the tests compare counters with a value read
    // beforehand.
    static void SetUpTestSuite() { start_suite(kOrigin); }
    // Type folders lie outside the user folder, which no type reaches.
    static fs::path work() { return types(); }
    static HttpAnswer call(const std::string& route, const json& body) { return post(kF + route, body, from_origin()); }
    // Binds type `type` of entity "e" to `folder` (made when missing).
    static std::string bind(const std::string& type, const fs::path& folder) {
        // The folder must exist before fs::canonical, which throws for a missing path. The
        // canonical form is returned so that tests can build the exact "path" values they expect
        // in answers. EXPECT is used because ASSERT cannot stand in a function that returns a
        // value.
        fs::create_directories(folder);
        const auto canonical = fs::canonical(folder).string();
        EXPECT_EQ(call("create-type", {{"entity", "e"}, {"type", type}, {"initPath", {canonical}}}).status, 200);
        return canonical;
    }
    // Counted uses of file exchange's `use_case` (every label).
    static std::uint64_t counted(const std::string& use_case) {
        return vrk::test::usage_count(
            api().folder(), {.module = "fileexchange", .use_case = use_case, .label = std::nullopt, .tag = std::nullopt});
    }
    // curl to the API with the marker and the origin; `args` after them. The
    // answer's body goes to `output` when given (and is not read then).
    static CurlAnswer curl(const std::string& route, const std::vector<std::string>& args,
                           const std::optional<fs::path>& output = std::nullopt) {
        // The folder goes when this function returns, so the body has to be read into the answer
        // before that.
        TempDir out;
        // With -o the body stays off standard output, which then carries just the two numbers of
        // -w, and -k accepts a certificate that no known authority signed. All arguments are put
        // in single quotes: backslashes, commas and JSON pass through the shell unchanged, but an
        // argument that holds a single quote would break the command.
        std::string command = "curl -sS -k -o '" + output.value_or(out / "body").string() +
                              "' -w '%{http_code} %{size_upload}' -H 'X-CSRF-Token: " + client_marker() +
                              "' -H 'Origin: " + kOrigin + "'";
        for (const auto& arg : args) command += " '" + arg + "'";
        command += " '" + api().url(kF + route) + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string printed;
        char buffer[256];
        while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) printed += buffer;
        // Waits for curl to end, so the output file is complete before it is read below. The exit
        // code is not looked at; tests judge by the status and the body.
        if (pipe != nullptr) ::pclose(pipe);
        CurlAnswer answer;
        // "200 3145999" becomes status 200 and 3145999 uploaded bytes. The second number counts
        // the whole request body, form boundaries and text fields included.
        std::istringstream(printed) >> answer.status >> answer.uploaded;
        if (fs::exists(out / "body")) answer.body = read_text(out / "body");
        return answer;
    }
    // Wraps the answer, without headers, in the type of the suite's own client, so that both ways
    // of sending share the same JSON checks.
    static json data_of_curl(const CurlAnswer& answer) { return data_of(HttpAnswer{answer.status, {}, answer.body}); }
    static ErrorAnswer error_of_curl(const CurlAnswer& answer) { return error_of(HttpAnswer{answer.status, {}, answer.body}); }
};

TEST_F(FilexTransfer, DownloadStoresTheFormsFileAndCountsIt) {
    const auto t = bind("t", work() / "T");
    const auto src = work() / "src.bin";
    write_pattern(src, 3 * 1024 * 1024 + 17);
    const auto before = counted("DOWNLOAD");
    const auto answer = curl("download", {"-F", "entity=e", "-F", "type=t", "-F", "relPath=in", "-F",
                                          "file=@" + src.string(), "-F", "fileName=report.bin"});
    const auto stored = work() / "T" / "in" / "report.bin";
    // Stops here on failure, since file_size and last_write_time below would throw for a missing
    // file.
    ASSERT_TRUE(fs::exists(stored)) << answer.body;
    // "name" is the name the client gave the file part, while "path" ends in the fileName field,
    // under which the file is stored. The time is copied from the answer itself, so this
    // comparison leaves it open; it is checked on its own below.
    EXPECT_EQ(data_of_curl(answer),
              (json{{"name", "src.bin"}, {"path", t + "/in/report.bin"}, {"relPath", {"in"}},
                    {"size", fs::file_size(src)}, {"lastModificationTime", data_of_curl(answer)["lastModificationTime"]},
                    {"isDir", false}, {"access", "rw"}, {"entity", "e"}, {"type", "t"}}));
    // The time is the stored file's, in UTC.
    char expected[32];
    // The file clock's epoch is not fixed by the standard, so the time is converted to the system
    // clock before it is formatted.
    const std::time_t mtime = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(fs::last_write_time(stored)));
    std::strftime(expected, sizeof expected, "%d/%m/%Y %T", std::gmtime(&mtime));
    EXPECT_EQ(data_of_curl(answer)["lastModificationTime"], expected);
    EXPECT_TRUE(same_bytes(src, stored));
    EXPECT_TRUE(fs::is_empty(data_home()));
    EXPECT_EQ(counted("DOWNLOAD"), before + 1);
    // The log speaks from the client's side, so a request to the "download" route is logged as an
    // upload.
    EXPECT_TRUE(logged("Upload file with name report.bin to entity:[e] - type:[t]"));

    // Again, over the first: replaced whole, counted again.
    write_pattern(src, 10);
    ASSERT_EQ(curl("download", {"-F", "entity=e", "-F", "type=t", "-F", "relPath=in", "-F", "file=@" + src.string(),
                                "-F", "fileName=report.bin"})
                  .status,
              200);
    // The 10 bytes equal the start of the earlier content, so only the length tells a whole
    // replacement from an overwrite that left the old tail in place.
    EXPECT_TRUE(same_bytes(src, stored));
    EXPECT_EQ(counted("DOWNLOAD"), before + 2);
    EXPECT_TRUE(fs::is_empty(data_home()));
}

TEST_F(FilexTransfer, DownloadRefusals) {
    const auto src = work() / "src.bin";
    write_pattern(src, 32 * 1024 * 1024);
    // No store: answered before the body is read (curl waits for "100 Continue" that never comes).
    const auto early = curl("download", {"--expect100-timeout", "30", "-H", "Expect: 100-continue", "-F", "entity=e",
                                         "-F", "type=t", "-F", "file=@" + src.string()});
    // No type has been bound yet in this test, so the request fails on the missing store and not
    // on its fields.
    EXPECT_EQ(error_of_curl(early), (ApiError{400, 505126}));
    EXPECT_EQ(error_of_curl(early).description, "Configuration error");
    // Shows that the refusal came before the whole body was sent. The 30 second timeout matters:
    // by default curl waits just one second for "100 Continue" and then sends the body anyway.
    EXPECT_LT(early.uploaded, fs::file_size(src));

    bind("t", work() / "T");
    // Small enough that an answer given before its end still reaches the client.
    const auto small = work() / "small.bin";
    write_pattern(small, 4096);
    // Each case changes one thing in an otherwise usable form. The JSON body gives the same error
    // as a missing entity, because its fields are not read as form parts. An unknown type gives
    // 513124 when implicit creation is asked for and 503140 when it is not. The byte 0xFF cannot
    // occur in UTF-8, and CON is a reserved device name on Windows.
    const struct {
        const char* name;
        std::vector<std::string> args;
        ApiError error;
    } cases[] = {
        {"only entity and type", {"-F", "entity=e", "-F", "type=t"}, {400, 504129}},
        {"no entity", {"-F", "type=t", "-F", "file=@" + small.string()}, {400, 513125}},
        {"no type", {"-F", "entity=e", "-F", "file=@" + small.string()}, {400, 513124}},
        {"a JSON body", {"-H", "Content-Type: application/json", "--data", R"({"entity":"e","type":"t"})"}, {400, 513125}},
        {"unknown type, no implicit creation",
         {"-F", "entity=e", "-F", "type=u", "-F", "implicitCreationType=True", "-F", "file=@" + small.string()},
         {400, 513124}},
        {"unknown type: no chooser here", {"-F", "entity=e", "-F", "type=u", "-F", "file=@" + small.string()},
         {400, 503140}},
        {"a part without a name", {"-F", "entity=e", "-F", "type=t", "-F", "=x", "-F", "file=@" + small.string()},
         {400, 106997}},
        {"a text part that is not UTF-8", {"-F", "entity=e\xff", "-F", "type=t", "-F", "file=@" + small.string()},
         {400, 106997}},
        {"a file named only by dots", {"-F", "entity=e", "-F", "type=t", "-F", "file=@" + small.string() + ";filename=..."},
         {400, 504129}},
        {"a fileName sanitised to nothing",
         {"-F", "entity=e", "-F", "type=t", "-F", "fileName=CON.txt", "-F", "file=@" + small.string()},
         {400, 504129}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of_curl(curl("download", c.args)), c.error);
    }
    // After all the refusals neither the type folder nor the data folder may hold anything, not
    // even an empty sub-folder.
    EXPECT_TRUE(tree(work() / "T").empty());
    EXPECT_TRUE(fs::is_empty(data_home()));
}

TEST_F(FilexTransfer, DownloadNamesStayInsideTheTypeFolder) {
    const auto t = bind("t", work() / "T");
    fs::create_directories(work() / "outside");
    // The link itself lies inside the type folder, so a check of the path's text alone would
    // accept it; its target has to be resolved.
    fs::create_directory_symlink(work() / "outside", work() / "T" / "out");
    const auto src = work() / "src.bin";
    write_pattern(src, 1000);
    const auto folders = curl("download", {"-F", "entity=e", "-F", "type=t", "-F", "relPath=..,C:,x\\..\\y", "-F",
                                           "file=@" + src.string()});
    // The answer repeats the three comma-separated pieces as sent, while the path below shows what
    // they became on disk.
    EXPECT_EQ(data_of_curl(folders)["relPath"], (json{"..", "C:", "x\\..\\y"}));
    // The ".." piece is dropped, "C:" loses its colon and "x\..\y" loses its backslashes, which
    // leaves C/x..y below the type folder.
    EXPECT_EQ(data_of_curl(folders)["path"], t + "/C/x..y/src.bin");
    // "../../x.txt" is sanitised to "....x.txt": a hidden name, refused.
    const auto named = curl("download", {"-F", "entity=e", "-F", "type=t", "-F", "file=@" + src.string() + ";filename=../../x.txt"});
    EXPECT_EQ(error_of_curl(named), (ApiError{400, 106997}));
    // "out" appears as a link and is not entered. The refused "....x.txt" must not appear at all.
    EXPECT_EQ(tree(work() / "T"), (std::set<std::string>{"C", "C/x..y", "C/x..y/src.bin", "out"}));
    // A destination through a link that leads out.
    EXPECT_EQ(error_of_curl(curl("download", {"-F", "entity=e", "-F", "type=t", "-F", "relPath=out,in", "-F",
                                              "file=@" + src.string()})),
              (ApiError{400, 106997}));
    // The request asked for "in" below the link. An empty folder shows that the refusal came
    // before that sub-folder was made.
    EXPECT_TRUE(fs::is_empty(work() / "outside"));
    EXPECT_TRUE(fs::is_empty(data_home()));
}

TEST_F(FilexTransfer, UploadReturnsTheFileAndCountsIt) {
    bind("t", work() / "T");
    fs::create_directories(work() / "T" / "in");
    const auto file = work() / "T" / "in" / "report.bin";
    write_pattern(file, 300 * 1024 + 5);
    const auto before = counted("UPLOAD");
    // The base request; each case below replaces or adds single fields and keeps the rest.
    const json request = {{"entity", "e"}, {"type", "t"}, {"relPath", {"in"}}, {"fileName", "report.bin"}};
    const auto answer = call("upload", request);
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 200);
    EXPECT_EQ(answer.body, read_text(file));
    // Collected in a list, so that a header sent twice fails the comparison as a missing one does.
    std::vector<std::string> dispositions;
    for (const auto& header : answer.headers.items) {
        if (http::header_name_equals(header.name, "Content-Disposition")) dispositions.push_back(header.value);
        EXPECT_FALSE(http::header_name_equals(header.name, "Content-Type")) << header.value;
    }
    EXPECT_EQ(dispositions, (std::vector<std::string>{"form-data; filename=report.bin"}));
    EXPECT_EQ(counted("UPLOAD"), before + 1);
    EXPECT_TRUE(logged("Download file with name report.bin to entity:[e] - type:[t]"));

    fs::create_directories(work() / "outside");
    write_text(work() / "outside" / "secret", "secret");
    fs::create_symlink(work() / "outside" / "secret", work() / "T" / "link");
    const struct {
        const char* name;
        json change;
        ApiError error;
    } cases[] = {
        {"a line feed in the name", {{"fileName", "a\nb"}}, {400, 106997}},
        {"DEL in the name", {{"fileName", "a\x7f"}}, {400, 106997}},
        {"a name that climbs", {{"fileName", "../x"}}, {400, 106997}},
        {"a link out", {{"relPath", nullptr}, {"fileName", "link"}}, {400, 106997}},
        {"a missing file", {{"fileName", "nope"}}, {400, 513127}},
        {"a folder", {{"relPath", nullptr}, {"fileName", "in"}}, {400, 513127}},
        {"a missing folder", {{"relPath", {"nope"}}}, {400, 504128}},
        {"an unknown type", {{"type", "u"}}, {400, 513124}},
        {"a timeout that is a fraction", {{"timeout", 2.5}}, {400, 106997}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body = request;
        // update() overwrites keys and keeps a null as a value, so relPath becomes null, which
        // means the type folder itself. That is how "link" and "in" are looked up directly in T.
        body.update(c.change);
        EXPECT_EQ(error_of(call("upload", body)), c.error);
    }
    // Refused requests are not counted: the total is still that of the one file returned.
    EXPECT_EQ(counted("UPLOAD"), before + 1);
    // An empty file answers an empty body.
    write_text(work() / "T" / "empty", "");
    const auto empty = call("upload", {{"entity", "e"}, {"type", "t"}, {"fileName", "empty"}});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
}

// A tab can stand in a header value, so a name that holds one is handed out
// with the header as the request names it, as the other routes take it.
TEST_F(FilexTransfer, UploadTakesANameWithATab) {
    const auto folder = bind("tabs", work() / "Tabs");
    const struct {
        const char* name;
        std::string file_name;
    } cases[] = {{"a tab inside", "x\ty"}, {"a leading tab", "\ty"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json request = {{"entity", "e"}, {"type", "tabs"}, {"fileName", c.file_name}};
        fs::remove(work() / "Tabs" / c.file_name);
        // Error 513127 means that the name was accepted and just the file is missing; a refused
        // name would give 106997. The remove above makes sure of the missing file.
        EXPECT_EQ(error_of(call("upload", request)), (ApiError{400, 513127}));  // not there yet

        write_text(work() / "Tabs" / c.file_name, "tab " + c.file_name);
        const auto answer = call("upload", request);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, "tab " + c.file_name);
        std::vector<std::string> dispositions;
        for (const auto& header : answer.headers.items)
            if (http::header_name_equals(header.name, "Content-Disposition")) dispositions.push_back(header.value);
        EXPECT_EQ(dispositions, (std::vector<std::string>{"form-data; filename=" + c.file_name}));

        const auto info = data_of(call("get-file-info", request));
        EXPECT_EQ(info["name"], c.file_name);
        // The content is "tab " followed by the name, hence four more bytes: "x\ty" has 3, so the
        // size is 7.
        EXPECT_EQ(info["size"], c.file_name.size() + 4);
        EXPECT_EQ(info["path"], folder + "/" + c.file_name);
        // Source and target are the same type, so the new name alone keeps the two files apart. It
        // holds a tab as well, which tests the target name too.
        const auto copy = data_of(call("copy-file", {{"entity", "e"},
                                                     {"fromType", "tabs"},
                                                     {"toType", "tabs"},
                                                     {"fileName", c.file_name},
                                                     {"newFileName", "copy\t" + c.file_name}}));
        EXPECT_EQ(copy["name"], "copy\t" + c.file_name);
        EXPECT_EQ(read_text(work() / "Tabs" / ("copy\t" + c.file_name)), "tab " + c.file_name);
    }
}

// 256 MiB sent chunked and returned: the same bytes, and vrk-api's resident
// size grows by far less than the file. (A sanitizer's quarantine keeps freed
// memory resident: there the bytes alone are checked, over a smaller file.)
TEST_F(FilexTransfer, LargeFilesStreamBothWays) {
    bind("t", work() / "T");
    const auto src = work() / "big.bin";
    write_pattern(src, (sanitizers::kEnabled ? 64ull : 256ull) * 1024 * 1024);
    const pid_t pid = api().process().pid();
    // With a sanitizer the limit is the largest 64-bit value, which in effect switches the memory
    // checks off. Otherwise it is 64 MiB, a quarter of the file, so holding the whole file in
    // memory would exceed it.
    const std::uint64_t kLimitKb = sanitizers::kEnabled ? ~std::uint64_t{0} : 64 * 1024;

    const auto rss_before = status_kb(pid, "VmRSS");
    // The order matters: read the present size, reset the peak, then transfer. VmHWM afterwards is
    // the highest size since the reset and not one from an earlier test.
    reset_peak(pid);
    // Chunked encoding sends no Content-Length, so the server cannot learn the size from the
    // header beforehand.
    const auto sent = curl("download", {"-H", "Transfer-Encoding: chunked", "-F", "entity=e", "-F", "type=t", "-F",
                                        "file=@" + src.string()});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_LT(status_kb(pid, "VmHWM") - rss_before, kLimitKb) << "download";
    EXPECT_TRUE(same_bytes(src, work() / "T" / "big.bin"));

    const auto back = work() / "back.bin";
    // A new baseline, so that memory still held from the first transfer is not charged to the
    // second.
    const auto rss_middle = status_kb(pid, "VmRSS");
    reset_peak(pid);
    const auto returned = curl("upload", {"-H", "Content-Type: application/json", "--data",
                                          R"({"entity":"e","type":"t","fileName":"big.bin"})"},
                               back);
    EXPECT_EQ(returned.status, 200);
    EXPECT_LT(status_kb(pid, "VmHWM") - rss_middle, kLimitKb) << "upload";
    EXPECT_TRUE(same_bytes(src, back));
    EXPECT_TRUE(fs::is_empty(data_home()));
}

// A type folder on a small file system: a file larger than it is not stored,
// and nothing is left behind.
TEST_F(FilexTransfer, AFullDiskKeepsNoPartialFile) {
    const auto small = work() / "small";
    fs::create_directories(small);
    // Mounting needs privileges that a test run may lack, so the test is skipped and not failed.
    // As a mount of its own, the folder cannot be reached by renaming a file from data_home(); the
    // bytes have to be copied.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Unmounts however the test is left. It is declared after the mount succeeded, so a skipped
    // test unmounts nothing, and MNT_DETACH works even while the mount is still in use.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    bind("t", small);
    // Has the same name as the file sent below, so the failed transfer must also leave the earlier
    // content untouched.
    write_text(small / "kept.bin", "earlier");
    const auto src = work() / "src.bin";
    write_pattern(src, 8 * 1024 * 1024);
    EXPECT_EQ(error_of_curl(curl("download", {"-F", "entity=e", "-F", "type=t", "-F", "file=@" + src.string(), "-F",
                                              "fileName=kept.bin"})),
              (ApiError{400, 504129}));
    EXPECT_EQ(tree(small), (std::set<std::string>{"kept.bin"}));
    EXPECT_EQ(read_text(small / "kept.bin"), "earlier");
    EXPECT_TRUE(fs::is_empty(data_home()));
}

// Under a file-size limit (as `ulimit -f` or a service manager's LimitFSIZE
// set it) a download larger than it is answered as on a full disk: vrk-api
// serves on, and no temporary or partial file stays behind.
TEST_F(FilexTransfer, AFileSizeLimitIsAnsweredAsAFullDisk) {
    bind("t", work() / "T");
    const auto src = work() / "src.bin";
    write_pattern(src, 8 * 1024 * 1024 + 5);
    const pid_t pid = api().process().pid();
    rlimit before{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &before), 0);
    // Just the soft limit is lowered. The hard limit stays as it was, so the soft one can be
    // raised again without privileges.
    const rlimit lowered{1024 * 1024, before.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &lowered, nullptr), 0);
    // Puts the limit back even when an assertion ends the test early; the running API would
    // otherwise keep it.
    struct Restore {
        pid_t pid;
        rlimit limit;
        ~Restore() { ::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr); }
    } restore{pid, before};

    EXPECT_EQ(error_of_curl(curl("download", {"-F", "entity=e", "-F", "type=t", "-F", "file=@" + src.string()})),
              (ApiError{400, 504129}));
    // A write beyond the limit raises SIGXFSZ, which ends a process by default, so the API must
    // still be running after the refusal.
    EXPECT_FALSE(api().process().has_exited());
    EXPECT_TRUE(fs::is_empty(data_home())) << "a .vrk-download temporary stayed";
    EXPECT_TRUE(fs::is_empty(work() / "T"));
    // A file within the limit is stored as ever.
    write_pattern(src, 1000);
    // The lowered limit still applies here, because restore acts at the end of the test; 1000
    // bytes fit within 1 MiB.
    ASSERT_EQ(curl("download", {"-F", "entity=e", "-F", "type=t", "-F", "file=@" + src.string()}).status, 200);
    EXPECT_TRUE(same_bytes(src, work() / "T" / "src.bin"));
}

TEST_F(FilexTransfer, Listings) {
    const auto t = bind("t", work() / "T");
    // Written out of order so that the sorting shows, and each holds its own name, hence a size of
    // 1.
    for (const char* name : {"c", "a", "b"}) write_text(work() / "T" / name, name);
    fs::create_directories(work() / "outside");
    write_text(work() / "outside" / "secret", "secret");
    auto names = [](const json& data) {
        std::vector<std::string> out;
        for (const auto& f : data["files"]) out.push_back(f["name"]);
        return out;
    };
    const json body = {{"entity", "e"}, {"type", "t"}};
    auto page = data_of(post(kF + "list-type-content?start=1&size=2", body, from_origin()));
    // start counts from 0: of a, b, c it skips one and takes two. "total" is the number of entries
    // returned, not of all that exist.
    EXPECT_EQ(names(page), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["files"][0],
              (json{{"name", "b"}, {"path", t + "/b"}, {"relPath", json::array()}, {"size", 1},
                    {"lastModificationTime", page["files"][0]["lastModificationTime"]}, {"isDir", false},
                    {"access", "rw"}, {"entity", "e"}, {"type", "t"}}));
    // Sorting comes before paging: c, b, a without the first gives b, a. Paging first would give
    // c, b.
    EXPECT_EQ(names(data_of(post(kF + "list-type-content?start=1&size=2&sort=DESC", body, from_origin()))),
              (std::vector<std::string>{"b", "a"}));
    const auto refused = post(kF + "list-type-content?sort=desc", body, from_origin());
    EXPECT_EQ(refused.status, 400);
    // The sort value is case-sensitive. This refusal comes from reading the query and is plain
    // text, not one of the coded errors.
    EXPECT_EQ(refused.body.rfind("Query deserialize error: ", 0), 0u) << refused.body;
    EXPECT_EQ(data_of(post(kF + "list-type-content?start=0&size=0", body, from_origin()))["total"], 0);
    // The size is the largest 64-bit value, so start + size would wrap round to 8. The answer must
    // still be an empty page.
    EXPECT_EQ(data_of(post(kF + "list-type-content?start=9&size=18446744073709551615", body, from_origin()))["total"],
              0);
    // A start without a size is ignored, so all three entries come back.
    EXPECT_EQ(data_of(post(kF + "list-type-content?start=2&sort=DESC", body, from_origin()))["total"], 3)
        << "no paging";
    // Inside a sub-folder; a link that leads out is a broken link.
    fs::create_directories(work() / "T" / "sub");
    write_text(work() / "T" / "sub" / "x", "xyz");
    fs::create_symlink(work() / "outside" / "secret", work() / "T" / "sub" / "link");
    auto sub = data_of(call("list-type-content", {{"entity", "e"}, {"type", "t"}, {"relPath", {"sub"}}}));
    ASSERT_EQ(sub["total"], 2);
    for (const auto& f : sub["files"]) {
        // Braces around one string make a JSON array with one element, not a string.
        EXPECT_EQ(f["relPath"], json{"sub"});
        if (f["name"] == "link") {
            // The link that leads out is still listed, but without the size or access of its
            // target, so nothing about the outside file shows.
            EXPECT_EQ(f["size"], 0);
            EXPECT_EQ(f["access"], "");
        } else {
            EXPECT_EQ(f["size"], 3);
        }
    }
    EXPECT_EQ(error_of(call("list-type-content", {{"entity", "e"}, {"type", "t"}, {"relPath", {"nope"}}})),
              (ApiError{400, 504128}));
    EXPECT_EQ(error_of(call("list-type-content", {{"entity", "e"}, {"type", "t"}, {"relPath", {".."}}})),
              (ApiError{400, 106997}));
    EXPECT_EQ(error_of(call("list-type-content", {{"entity", "e"}, {"type", "nope"}})), (ApiError{400, 513124}));

    // list-content: a type folder that is missing is skipped.
    bind("u", work() / "U");
    write_text(work() / "U" / "gone", "");
    bind("v", work() / "V");
    write_text(work() / "V" / "v1", "");
    fs::remove_all(work() / "U");
    auto all = data_of(call("list-content", {{"entity", "e"}}));
    // A multiset ignores the order but would show an entry listed twice. "t:sub" stands for the
    // folder alone; the files in it are not listed.
    std::multiset<std::string> seen;
    for (const auto& f : all["files"]) seen.insert(f["type"].get<std::string>() + ":" + f["name"].get<std::string>());
    EXPECT_EQ(seen, (std::multiset<std::string>{"t:a", "t:b", "t:c", "t:sub", "v:v1"}));
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(error_of(call("list-content", {{"entity", "nope"}})), (ApiError{400, 513125}));
    fs::remove(api().folder() / "file-exchange.json");
    EXPECT_EQ(error_of(call("list-content", {{"entity", "e"}})), (ApiError{400, 505126}));
    // The same code as the download route gives without a store, but with a different description,
    // so both are checked.
    EXPECT_EQ(error_of(call("list-content", {{"entity", "e"}})).description, "Exception with file exchange");
}

TEST_F(FilexTransfer, FileInformation) {
    const auto t = bind("t", work() / "T");
    write_text(work() / "T" / "f.txt", "12345");
    fs::create_directories(work() / "outside");
    fs::create_symlink(work() / "outside", work() / "T" / "out");
    const auto now = std::chrono::system_clock::now();
    // A missing file in an existing folder is answered with zero size and no access, whereas a
    // missing folder is an error, as the cases below show.
    auto missing = data_of(call("get-file-info", {{"entity", "e"}, {"type", "t"}, {"fileName", "nope"}}));
    EXPECT_EQ(missing["size"], 0);
    EXPECT_EQ(missing["isDir"], false);
    EXPECT_EQ(missing["access"], "");
    EXPECT_EQ(missing["path"], t + "/nope");
    // The time is now, in UTC ("%d/%m/%Y %T").
    std::tm at{};
    std::istringstream(missing["lastModificationTime"].get<std::string>()) >> std::get_time(&at, "%d/%m/%Y %H:%M:%S");
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    const auto answered = std::chrono::system_clock::from_time_t(::timegm(&at));
    EXPECT_LT(std::chrono::abs(answered - now), std::chrono::seconds(60));

    auto file = data_of(call("get-file-info", {{"entity", "e"}, {"type", "t"}, {"relPath", nullptr}, {"fileName", "f.txt"}}));
    EXPECT_EQ(file["size"], 5);
    EXPECT_EQ(file["access"], "rw");
    const struct {
        const char* name;
        json body;
        ApiError error;
    } cases[] = {
        {"an empty fileName", {{"entity", "e"}, {"type", "t"}, {"fileName", ""}}, {400, 106997}},
        {"a climbing fileName", {{"entity", "e"}, {"type", "t"}, {"fileName", "a/../../x"}}, {400, 106997}},
        {"a link that leads out", {{"entity", "e"}, {"type", "t"}, {"fileName", "out"}}, {400, 106997}},
        {"a missing folder", {{"entity", "e"}, {"type", "t"}, {"relPath", {"nope"}}, {"fileName", "x"}}, {400, 504128}},
        {"no fileName", {{"entity", "e"}, {"type", "t"}}, {400, 106997}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(call("get-file-info", c.body)), c.error);
    }
    // Removed last, since the requests above need the binding stored in it.
    fs::remove(api().folder() / "file-exchange.json");
    EXPECT_EQ(error_of(call("get-file-info", {{"entity", "e"}, {"type", "t"}, {"fileName", "x"}})),
              (ApiError{400, 505126}));
}

// A download cut short by the end of its process (kill -9, a power cut) leaves
// its temporary file; the next start removes those of processes that no
// longer run, and leaves those of one that does (another instance's download).
TEST(FilexTemporaries, StartUpRemovesThoseOfProcessesThatEnded) {
    TempDir data_home;
    pid_t ended = -1;
    char true_program[] = "true";
    char* true_argv[] = {true_program, nullptr};
    ASSERT_EQ(::posix_spawnp(&ended, "true", nullptr, nullptr, true_argv, environ), 0);
    // Once waited for, the process is fully gone. Before that it would remain as a zombie whose id
    // still exists, and its file could count as a running process's.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string of_ended = ".vrk-download." + std::to_string(ended) + ".0.tmp";
    const std::string of_running = ".vrk-download." + std::to_string(::getpid()) + ".3.tmp";  // this test program
    // Near misses that the clean-up must leave alone: no numeric process id, no second number,
    // something after ".tmp", and an unrelated name.
    const std::vector<std::string> others = {".vrk-download.x.tmp", ".vrk-download." + std::to_string(ended) + ".tmp",
                                             ".vrk-download." + std::to_string(ended) + ".0.tmp.part", "notes.tmp"};
    write_text(data_home / of_ended, std::string(4096, 'x'));
    write_text(data_home / of_running, "y");
    for (const auto& name : others) write_text(data_home / name, "z");

    ApiInstance api({.env = {{"XDG_DATA_HOME", data_home.path().string()}}});
    // A port shows that the instance is up, so the clean-up at its start can be checked right
    // away.
    ASSERT_NE(api.port(), 0) << api.output();
    EXPECT_FALSE(fs::exists(data_home / of_ended));
    EXPECT_TRUE(fs::exists(data_home / of_running));
    for (const auto& name : others) EXPECT_TRUE(fs::exists(data_home / name)) << name;
}

}  // namespace
}  // namespace vrk::test
