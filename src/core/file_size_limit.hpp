// Writes beyond the file-size limit (RLIMIT_FSIZE, as `ulimit -f` or a service
// manager's LimitFSIZE sets it). By default the kernel ends a process that
// writes past it with SIGXFSZ; each program ignores that signal at start-up
// instead, so such a write fails with EFBIG and is answered like a full disk
// (the partial file removed), and the process goes on.
#pragma once

namespace vrk::core {

// Ignores SIGXFSZ in this process. Child processes get the default back when
// they are started (sys/child_process).
void ignore_file_size_signal();

}  // namespace vrk::core
