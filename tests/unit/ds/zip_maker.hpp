// Zip archives built byte by byte for the tests of the certificate bundle
// (stored, deflate, bzip2 and zstd members, encrypted ones, links, names in
// code page 437 or UTF-8), the digest the DS announces for one, what an
// archive holds as Python's zipfile reads it, and what a folder holds.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace vrk::test {

// Writes a zip archive member by member: {"name" | "name_hex", "data",
// "method" (0, 8, 12, 93 or any other number), "utf8", "encrypted", "link"}.
inline constexpr const char* kMakeZip = R"PY(
import sys, json, zlib, bz2, struct, subprocess, binascii
spec = json.load(open(sys.argv[1]))
local = b""; central = b""
for m in spec:
    name = bytes.fromhex(m["name_hex"]) if "name_hex" in m else m["name"].encode()
    data = m.get("data", "").encode()
    method = m.get("method", 0)
    if method == 8:
        c = zlib.compressobj(9, zlib.DEFLATED, -15); packed = c.compress(data) + c.flush()
    elif method == 12: packed = bz2.compress(data)
    elif method == 93: packed = subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout
    else: packed = data
    flags = (0x0800 if m.get("utf8") else 0) | (0x0001 if m.get("encrypted") else 0)
    if m.get("encrypted"): packed = b"\x00" * 12 + packed
    crc = binascii.crc32(data)
    attr = (0o120777 << 16) if m.get("link") else (((0o40755 << 16) | 0x10) if name.endswith(b"/") else (0o100644 << 16))
    offset = len(local)
    local += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, flags, method, 0, 0x21, crc, len(packed), len(data), len(name), 0) + name + packed
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, (3 << 8) | 20, 20, flags, method, 0, 0x21, crc, len(packed), len(data), len(name), 0, 0, 0, 0, attr, offset) + name
end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(spec), len(spec), len(central), len(local), 0)
open(sys.argv[2], "wb").write(local + central + end)
)PY";

inline void make_zip(const std::filesystem::path& out, const nlohmann::json& members) {
    TempDir scratch;
    write_text(scratch / "make_zip.py", kMakeZip);
    write_text(scratch / "spec.json", members.dump());
    const std::string command = "python3 '" + (scratch / "make_zip.py").string() + "' '" +
                                (scratch / "spec.json").string() + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << "could not build the archive";
}

// The SHA-256 of the bytes in lower-case hex (by sha256sum).
inline std::string sha256_of(const std::string& bytes) {
    TempDir scratch;
    write_text(scratch / "f", bytes);
    const std::string command = "sha256sum '" + (scratch / "f").string() + "' > '" + (scratch / "d").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_text(scratch / "d").substr(0, 64);
}

// The names in a folder, sub-folders included, relative to it.
inline std::set<std::string> listing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        names.insert(std::filesystem::relative(e.path(), folder).string());
    return names;
}

// The entries of a zip archive as Python's zipfile reads them:
// [{"name", "method", "time": [y, m, d, h, min, s], "data"}].
inline nlohmann::json zip_entries(const std::filesystem::path& archive) {
    TempDir scratch;
    write_text(scratch / "list.py", R"PY(
import sys, json, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps([{"name": i.filename, "method": i.compress_type, "time": list(i.date_time),
                       "data": z.read(i).decode("latin-1")} for i in z.infolist()]))
)PY");
    const std::string command = "python3 '" + (scratch / "list.py").string() + "' '" + archive.string() + "' > '" +
                                (scratch / "out.json").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "not a zip archive: " << archive;
    return nlohmann::json::parse(read_text(scratch / "out.json"));
}

}  // namespace vrk::test
