/*
 * Takes a snapshot of the host from /proc, /sys and a few system calls, logs it, and records which
 * configured programs are running. process_dump sets the order: it reads the network and disk
 * counters twice, logs disks, networks, temperatures and system data, and then passes the second
 * process list to record_processes. The small readers at the top turn kernel text files into
 * optional values, so that an unreadable file leads to a skipped line, a zero or a fallback. Only
 * record_processes writes to the result and evidence maps; the rest goes to the log.
 */
#include "diagnostic/process.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include "core/source_location.hpp"
#include <sstream>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "sys/process_table.hpp"

namespace vrk::diagnostic {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vrk_diagnostics::diagnostic::process";

void info(std::string_view message, vrk::SourceLocation where = vrk::SourceLocation::current()) {
    log::event_at(where, kTarget, log::Level::Info, message);
}

std::optional<std::string> read_text(const fs::path& path) { return core::read_file(path); }

// The first line of a file, without its line break.
std::optional<std::string> read_line(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    // Without a line break find gives npos and the whole text is kept. An empty file gives an
    // empty string, not an empty optional.
    return text->substr(0, text->find('\n'));
}

// Reads the leading digits and ignores what follows: "2048 kB" gives 2048 and "12ab" gives 12. A
// caller that needs a pure number has to check that itself, as process_ids does. No digit at the
// start, or a value beyond 64 bits, gives nothing.
std::optional<std::uint64_t> to_u64(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    return value;
}

// "name:  value" lines (/proc/meminfo, /proc/<pid>/io): the first number after the name.
std::optional<std::uint64_t> keyed_number(const std::string& text, std::string_view name) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The colon must follow the name directly, so a longer key that begins with the same
        // letters does not match. The size test comes first to keep the index inside the line.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
        const auto first = line.find_first_not_of(' ', name.size() + 1);
        if (first == std::string::npos) return std::nullopt;
        return to_u64(std::string_view(line).substr(first));
    }
    return std::nullopt;
}

// /proc/mounts writes blanks and a few other bytes as octal escapes ("\040").
std::string unescape_mount_field(std::string_view field) {
    // Does no bounds check; the caller tests i + 3 against the size before using it.
    const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // For "\040" the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three octal
        // digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// The snapshot

struct Interface {
    // Running totals in bytes as the kernel counts them; log_networks forms the difference of two
    // readings.
    std::uint64_t received = 0;
    std::uint64_t transmitted = 0;
};

// Gives an empty map when the file cannot be read, which leaves log_networks with only its
// heading.
std::map<std::string, Interface> read_interfaces() {
    std::map<std::string, Interface> interfaces;
    const auto text = read_text("/proc/net/dev");
    if (!text) return interfaces;
    std::istringstream in(*text);
    std::string line;
    // Skips the two heading lines of the table; the loop needs no body because its condition does
    // the reading.
    for (int header = 0; header < 2 && std::getline(in, line); ++header) {
    }
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto name_start = line.find_first_not_of(' ');
        // Splitting at the colon works whether or not a blank follows it. The receive columns come
        // first, eight of them, so column 0 is bytes received and column 8 bytes transmitted.
        std::istringstream numbers(line.substr(colon + 1));
        std::uint64_t value = 0;
        std::vector<std::uint64_t> columns;
        while (numbers >> value) columns.push_back(value);
        // Guards the access to column 8 below.
        if (columns.size() < 9) continue;
        interfaces[line.substr(name_start, colon - name_start)] = {columns[0], columns[8]};
    }
    return interfaces;
}

void log_disks() {
    info("=> disks:");
    const auto mounts = read_text("/proc/mounts");
    if (!mounts) return;
    std::istringstream in(*mounts);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string device, mount_point, file_system;
        // Keeps mounts backed by a device node and drops virtual file systems such as proc and
        // tmpfs.
        if (!(fields >> device >> mount_point >> file_system) || !device.starts_with("/dev/")) continue;
        // Decoded only after the line is split, since a decoded blank would otherwise cut a path
        // in two.
        device = unescape_mount_field(device);
        mount_point = unescape_mount_field(mount_point);
        struct statvfs usage {};
        if (::statvfs(mount_point.c_str(), &usage) != 0) continue;
        const auto block = fs::path(device).filename().string();
        std::error_code ec;
        // The class entry is a link into the device tree, where a partition lies inside its disk's
        // folder: sda1 resolves to a path ending in sda/sda1. The queue and removable files belong
        // to the disk, hence the step to the parent. A device name with no entry there sets ec and
        // is logged as of unknown type.
        fs::path sys = fs::canonical("/sys/class/block/" + block, ec);
        if (!ec && fs::exists(sys / "partition")) sys = sys.parent_path();
        const auto rotational = ec ? std::nullopt : read_line(sys / "queue" / "rotational");
        const char* kind = !rotational          ? "Unknown(-1)"
                           : *rotational == "0" ? "SSD"
                           : *rotational == "1" ? "HDD"
                                                : "Unknown(-1)";
        // An empty optional never equals "1", so an unreadable flag is logged as "no".
        const auto removable = ec ? std::nullopt : read_line(sys / "removable");
        // The first figure is the space still available to ordinary users, not the space used; the
        // second is the total size. Both are block counts times the fragment size, widened to 64
        // bits first: 1000 blocks of 4096 give 4096000 B.
        info(fmt::format("Disk({})[FS: {}][Type: {}][removable: {}] mounted on {}: {}/{} B", log::quoted(device),
                         log::quoted(file_system), kind, removable == "1" ? "yes" : "no", log::quoted(mount_point),
                         static_cast<std::uint64_t>(usage.f_bavail) * usage.f_frsize,
                         static_cast<std::uint64_t>(usage.f_blocks) * usage.f_frsize));
    }
}

// Lists the interfaces of the second reading. One that appeared in between is compared with itself
// and shows 0; one that vanished is left out. Taking the smaller value before subtracting keeps a
// reset counter from wrapping: now 100 and earlier 500 gives 100 - 100 = 0.
void log_networks(const std::map<std::string, Interface>& first, const std::map<std::string, Interface>& second) {
    info("=> networks:");
    for (const auto& [name, now] : second) {
        const auto before = first.find(name);
        const Interface earlier = before == first.end() ? now : before->second;
        info(fmt::format("{}: {}/{} B", name, now.received - std::min(now.received, earlier.received),
                         now.transmitted - std::min(now.transmitted, earlier.transmitted)));
    }
}

// Degrees Celsius from a millidegree file.
std::optional<float> celsius(const fs::path& path) {
    const auto line = read_line(path);
    if (!line) return std::nullopt;
    // Signed, as a sensor can read below zero: "45500" becomes 45.5 and "-5000" becomes -5.
    std::int64_t milli = 0;
    const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), milli);
    if (ec != std::errc{}) return std::nullopt;
    return static_cast<float>(milli) / 1000.0f;
}

// Collects the temperature inputs of the hwmon devices first, then logs each with the limits found
// in files beside it. An input without a readable number is skipped; the other files are optional.
void log_components() {
    info("=> components:");
    std::error_code ec;
    std::vector<fs::path> inputs;
    for (fs::directory_iterator hw("/sys/class/hwmon", ec), end; !ec && hw != end; hw.increment(ec)) {
        std::error_code inner;
        for (fs::directory_iterator f(hw->path(), inner), fend; !inner && f != fend; f.increment(inner)) {
            const auto name = f->path().filename().string();
            if (name.starts_with("temp") && name.ends_with("_input")) inputs.push_back(f->path());
        }
    }
    // Directory order is unspecified, so sorting gives a stable log. The order is textual: hwmon10
    // comes before hwmon2.
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs) {
        // The 6 is the length of "_input": "temp1_input" has 11 characters and leaves "temp1", the
        // prefix shared by the label, max and crit files.
        const auto stem = input.filename().string().substr(0, input.filename().string().size() - 6);  // "tempN"
        const auto folder = input.parent_path();
        const auto temperature = celsius(input);
        if (!temperature) continue;
        std::string label = read_line(folder / "name").value_or("");
        if (const auto own = read_line(folder / (stem + "_label"))) label += (label.empty() ? "" : " ") + *own;
        // Without a limit file the current reading stands in, so equal figures in the log need not
        // mean that the limit is reached.
        const float max = celsius(folder / (stem + "_max")).value_or(*temperature);
        const auto critical = celsius(folder / (stem + "_crit"));
        if (critical) {
            info(fmt::format("{}: {}°C (max: {}°C / critical: {}°C)", label, *temperature, max, *critical));
        } else {
            info(fmt::format("{}: {}°C (max: {}°C)", label, *temperature, max));
        }
    }
}

void log_system() {
    info("=> system:");
    if (const auto meminfo = read_text("/proc/meminfo")) {
        // The kernel gives these values in units of 1024 bytes, so 2048 becomes 2097152. A missing
        // line counts as 0.
        const auto kib = [&](std::string_view name) { return keyed_number(*meminfo, name).value_or(0) * 1024; };
        const auto total = kib("MemTotal");
        const auto available = kib("MemAvailable");
        const auto swap_total = kib("SwapTotal");
        const auto swap_free = kib("SwapFree");
        info(fmt::format("total memory: {} bytes", total));
        // Counts as used what is not available, so cache that can be reclaimed is not included.
        // The smaller value is subtracted to keep the unsigned result from wrapping.
        info(fmt::format("used memory : {} bytes", total - std::min(total, available)));
        info(fmt::format("total swap  : {} bytes", swap_total));
        info(fmt::format("used swap   : {} bytes", swap_total - std::min(swap_total, swap_free)));
    }
    std::optional<std::string> name;
    std::optional<std::string> os_version;
    if (const auto release = read_text("/etc/os-release")) {
        std::istringstream in(*release);
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value = line.substr(eq + 1);
            // Strips one matching pair of quotes. The size test keeps a lone quote character from
            // being taken as both ends.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            // The match is from the start of the line, so PRETTY_NAME= is not taken for NAME=. If
            // a key is repeated, the last one counts.
            if (line.starts_with("NAME=")) name = value;
            if (line.starts_with("VERSION_ID=")) os_version = value;
        }
    }
    std::optional<std::string> kernel;
    std::optional<std::string> host;
    struct utsname uts {};
    if (::uname(&uts) == 0) {
        kernel = uts.release;
        host = uts.nodename;
    }
    info("System name:             " + debug_text::of(name));
    info("System kernel version:   " + debug_text::of(kernel));
    info("System OS version:       " + debug_text::of(os_version));
    info("System host name:        " + debug_text::of(host));
    // sysconf answers -1 on failure, which the lower bound turns into 1.
    info(fmt::format("NB CPUs: {}", std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))));
}

// Running totals in bytes for one process, from which read_processes derives the per-interval
// figures.
struct IoCounters {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};

// Zeros stand for a process that has ended or whose file this user may not read, so the two cannot
// be told from a process without disk traffic.
IoCounters read_io(std::uint32_t pid) {
    const auto text = read_text(fmt::format("/proc/{}/io", pid));
    if (!text) return {};
    return {keyed_number(*text, "read_bytes").value_or(0), keyed_number(*text, "write_bytes").value_or(0)};
}

// /proc mixes process folders with other names. Turning the number back into text and comparing it
// refuses names that only begin with digits: "12ab" parses as 12 but is not "12". If the folder
// cannot be opened, the list is empty.
std::vector<std::uint32_t> process_ids() {
    std::vector<std::uint32_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (const auto pid = to_u64(name); pid && std::to_string(*pid) == name && *pid <= UINT32_MAX)
            pids.push_back(static_cast<std::uint32_t>(*pid));
    }
    return pids;
}

// The process name: the executable's file name, else the kernel's short name.
std::optional<std::string> name_of(std::uint32_t pid) {
    // The fallback serves processes without a readable executable link, such as kernel threads.
    // The kernel cuts the short name to 15 characters, so a longer configured name cannot match
    // through it.
    if (auto name = sys::process_name(pid)) return name;
    return read_line(fmt::format("/proc/{}/comm", pid));
}

std::vector<ProcessEntry> read_processes(const std::map<std::uint32_t, IoCounters>& earlier) {
    std::vector<ProcessEntry> processes;
    for (const auto pid : process_ids()) {
        auto name = name_of(pid);
        if (!name) continue;  // gone meanwhile
        const auto now = read_io(pid);
        const auto before = earlier.find(pid);
        // A process missing from the first reading is compared with itself, so its interval
        // figures are 0 while its totals stay.
        const IoCounters then = before == earlier.end() ? now : before->second;
        // The four figures are positional and must follow the member order of DiskUsage: written
        // total, written in the interval, read total, read in the interval. With 8192 bytes
        // written now and 4096 before, the first two are 8192 and 4096. A process number reused
        // with lower counters gives 0.
        processes.push_back({pid, std::move(*name),
                             DiskUsage{now.written, now.written - std::min(now.written, then.written), now.read,
                                       now.read - std::min(now.read, then.read)}});
    }
    return processes;
}

}  // namespace

std::vector<std::string> lookup_list(const YamlConfig& config) {
    std::vector<std::string> names;
    // The loop variable is a copy, which is why it can be moved from. Equal names are not merged,
    // so record_processes would then count a process once for each.
    for (auto name : {config.proc_api, config.proc_reg.value_or(""), config.proc_sandbox.value_or("")}) {
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

void record_processes(const std::vector<std::string>& lookup, const std::vector<ProcessEntry>& processes,
                      CheckMap& results, CheckMap& evidence) {
    // Held to the end of the function, so the found and not-running entries appear together. The
    // evidence lock is taken while this one is held; code that needs both must take them in the
    // same order to avoid a deadlock.
    auto results_lock = lock(results);
    std::vector<std::string> found;
    for (const auto& process : processes) {
        for (const auto& name : lookup) {
            if (process.name != name) continue;
            info(fmt::format("===> FOUND: ID::{} - NAME::{} - disk usage::{}", process.pid, log::quoted(process.name),
                             debug_text::of(process.disk_usage)));
            found.push_back(process.name);
            // Keyed by process number, so several processes of the same name each get an entry.
            results.entries.insert_or_assign(fmt::format("process::Pid({})", process.pid),
                                             CheckResult{"process::" + log::quoted(name) + " is running",
                                                         fmt::format("{}::{}", process.pid, process.name), true});
        }
    }
    // The evidence entry exists only when something matched. It holds one name per match, so two
    // processes named "a" and one named "b" give "a;a;b" in table order.
    if (!found.empty()) {
        std::string joined;
        for (const auto& name : found) joined += (joined.empty() ? "" : ";") + name;
        auto evidence_lock = lock(evidence);
        evidence.entries.insert_or_assign("processes", CheckResult{"Processes Found", joined, true});
    }
    // Must follow the whole process loop, as only then is it known that a name has no process.
    for (const auto& name : lookup) {
        if (std::find(found.begin(), found.end(), name) != found.end()) continue;
        results.entries.insert_or_assign("process::" + log::quoted(name),
                                         CheckResult{"process::" + log::quoted(name) + " is NOT RUNNING", name, false});
    }
}

void process_dump(const YamlConfig& config, CheckMap& results, CheckMap& evidence) {
    log::Span span(kTarget, "process_dump");
    const auto lookup = lookup_list(config);
    info("[Processes to lookup]: " + debug_text::of(lookup));

    // Two reads: the per-interval figures are those between them.
    const auto interfaces_before = read_interfaces();
    // No pause separates the two readings: the interval is just the time the reads take, so small
    // or zero differences are normal.
    std::map<std::uint32_t, IoCounters> io_before;
    for (const auto pid : process_ids()) io_before[pid] = read_io(pid);
    const auto interfaces = read_interfaces();
    const auto processes = read_processes(io_before);

    // Logging starts after both readings, so its own traffic stays out of the differences. Disks,
    // temperatures and system data are read only now, inside these calls.
    log_disks();
    log_networks(interfaces_before, interfaces);
    log_components();
    log_system();
    record_processes(lookup, processes, results, evidence);
}

}  // namespace vrk::diagnostic
