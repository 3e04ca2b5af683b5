// vrk-api: the local HTTPS service that web pages call.
#include <malloc.h>

#include "api/startup.hpp"
#include "core/file_size_limit.hpp"

int main(int argc, char** argv) {
    // Blocks of 128 KiB and more (a counter file's text, a large reply, a file
    // piece) are mapped for themselves and handed back to the system when
    // freed. Left to itself, glibc raises that threshold to the largest such
    // block freed so far, and from then on they stay in the allocator arena of
    // the thread that used them: every thread of the blocking pool then keeps
    // as much memory as the largest job it ever ran.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    vrk::core::ignore_file_size_signal();
    return vrk::api::program_entry(argc, argv);
}
