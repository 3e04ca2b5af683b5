// Shared objects a test builds in its own folder with the C++ compiler of the
// build (VRK_TEST_CXX, defined for the test programs that include this), so a
// library can carry the run path or the needed names of a case.
#pragma once

#include <elf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/built_paths.hpp"
#include "support/root_only_folder.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vrk::test {

// Compiles `source` (C++) into the shared object `out`, passing `args` after
// the source file (linker options, libraries), and gives it mode 0755.
// Throws when the compiler fails, so no case runs on a library it lacks.
inline std::filesystem::path build_shared_object(const std::filesystem::path& out, const std::string& source,
                                                 const std::vector<std::string>& args = {}) {
    const std::filesystem::path source_file = out.string() + ".cpp";
    write_text(source_file, source);
    std::vector<std::string> argv = {VRK_TEST_CXX, "-shared", "-fPIC", "-o", out.string(), source_file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0)
        throw std::runtime_error("cannot start the compiler " + argv[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("lost the compiler building " + out.string());
    }
    std::filesystem::remove(source_file);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("cannot build " + out.string());
    std::filesystem::permissions(out, std::filesystem::perms(0755));
    return out;
}

// Gives the first entry tagged `from` of the file's dynamic section the tag
// `to` (same value), as a linker cannot: a DT_SONAME becomes a second
// DT_RUNPATH beside a DT_RPATH, for instance. Throws when there is none.
inline void retag_dynamic_entry(const std::filesystem::path& file, Elf64_Sxword from, Elf64_Sxword to) {
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type != PT_DYNAMIC) continue;
        for (std::size_t at = segment.p_offset; at + sizeof(Elf64_Dyn) <= segment.p_offset + segment.p_filesz;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            std::memcpy(&entry, bytes.data() + at, sizeof entry);
            if (entry.d_tag != from) continue;
            entry.d_tag = to;
            std::memcpy(bytes.data() + at, &entry, sizeof entry);
            write_text(file, bytes);
            return;
        }
    }
    throw std::runtime_error("no such dynamic entry in " + file.string());
}

}  // namespace vrk::test
