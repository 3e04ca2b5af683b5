// A library that proves it was loaded: its constructor writes "loaded" to the
// file VRK_PROOF_FILE names, before any PKCS#11 call. It exports
// C_GetFunctionList (refusing every call), so the only thing that keeps it out
// of a process is the check of who may have written it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void prove_loaded() {
    const char* file = std::getenv("VRK_PROOF_FILE");
    if (file == nullptr) return;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, "loaded", 6) != 6) {
        // Nothing more to do: a short proof still proves.
    }
    ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) unsigned long C_GetFunctionList(void** list) {
    if (list != nullptr) *list = nullptr;
    return 0x5;  // CKR_GENERAL_ERROR
}
