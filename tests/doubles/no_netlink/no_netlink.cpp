// A stand-in for a system that refuses netlink: loaded with LD_PRELOAD, it
// makes every socket(AF_NETLINK, ...) fail with EACCES (as a seccomp or
// container policy would) and passes every other socket() to the C library.
//
//     LD_PRELOAD=build/tests/doubles/no_netlink/libvrk-no-netlink.so build/src/vrk-api ...
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int socket(int domain, int type, int protocol) {
    if (domain == AF_NETLINK) {
        errno = EACCES;
        return -1;
    }
    using Socket = int (*)(int, int, int);
    static const auto real = reinterpret_cast<Socket>(::dlsym(RTLD_NEXT, "socket"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(domain, type, protocol);
}
