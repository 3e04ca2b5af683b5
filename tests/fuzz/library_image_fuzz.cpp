// The ELF part of the PKCS#11 library file check (check_library_image): the
// input is the whole file.
//
// Properties:
// - every read it asks for lies inside the file, and it reads at most the
//   header and six tables of bounded size (section headers, symbols, their
//   names, program headers, the dynamic section, its strings);
// - it answers the same twice, and only none, not_a_shared_object or
//   no_function_list;
// - a file shorter than an ELF header is not a shared object;
// - none only when the file holds the entry point's name NUL-terminated;
// - run paths and needed names are listed only with none, and each is a
//   NUL-terminated text of the file.
#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "reader/library_file_check.hpp"

namespace {

using vrk::reader_lib::LibraryFileFault;

// What one check asked of the file.
struct Reads {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
};

vrk::reader_lib::LibraryImage check(const std::uint8_t* data, std::size_t size, Reads& reads) {
    const vrk::reader_lib::ReadAt read_at = [&](void* out, std::uint64_t n, std::uint64_t offset) {
        VRK_FUZZ_CHECK(offset <= size && n <= size - offset);
        ++reads.count;
        reads.bytes += n;
        if (n > 0) std::memcpy(out, data + offset, n);
        return true;
    };
    return vrk::reader_lib::check_library_image(size, read_at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reads first;
    const auto image = check(data, size, first);
    const LibraryFileFault fault = image.fault;
    VRK_FUZZ_CHECK(fault == LibraryFileFault::none || fault == LibraryFileFault::not_a_shared_object ||
                   fault == LibraryFileFault::no_function_list);
    VRK_FUZZ_CHECK(first.count <= 7);
    VRK_FUZZ_CHECK(first.bytes <= sizeof(ElfW(Ehdr)) + 6 * (std::uint64_t{16} << 20));
    if (size < sizeof(ElfW(Ehdr))) VRK_FUZZ_CHECK(fault == LibraryFileFault::not_a_shared_object);
    const std::string_view file = vrk::fuzz::as_text(data, size);
    if (fault == LibraryFileFault::none) {
        VRK_FUZZ_CHECK(file.find(std::string_view("C_GetFunctionList\0", 18)) != std::string_view::npos);
    } else {
        VRK_FUZZ_CHECK(image.run_paths.empty() && image.needed.empty());
    }
    for (const auto* names : {&image.run_paths, &image.needed}) {
        for (const std::string& name : *names) {
            VRK_FUZZ_CHECK(name.find('\0') == std::string::npos);
            VRK_FUZZ_CHECK(file.find(std::string_view(name.c_str(), name.size() + 1)) != std::string_view::npos);
        }
    }

    Reads second;
    const auto again = check(data, size, second);
    VRK_FUZZ_CHECK(again.fault == fault && again.run_paths == image.run_paths && again.needed == image.needed);
    VRK_FUZZ_CHECK(second.count == first.count && second.bytes == first.bytes);
    return 0;
}
