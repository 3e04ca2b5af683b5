/*
 * Sets the process-wide action for SIGXFSZ to ignore, without keeping the previous one.
 */
#include "core/file_size_limit.hpp"

#include <signal.h>

namespace vrk::core {

void ignore_file_size_signal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace vrk::core
