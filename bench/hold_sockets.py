# Holds about ROWS rows in the kernel's TCP tables (loopback connections, both
# ends held, two rows each) and BOUND sockets that are only bound (no listen,
# no connect), by as many processes as the descriptor limit needs; prints
# "ready" once all are held and holds them until killed (each child ends with
# its parent). Run as another account (setpriv) by the bench scripts.
#
# Usage: python3 bench/hold_sockets.py ROWS [BOUND]
import ctypes, os, resource, signal, socket, sys, time

rows = int(sys.argv[1])
bound = int(sys.argv[2]) if len(sys.argv) > 2 else 0
per_process = max(2, (resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 64) // 2 * 2)
ready_read, ready_write = os.pipe()
children = 0


def child(work):
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    held = []
    work(held)
    os.write(ready_write, b"x")
    while True:
        time.sleep(60)


def connections(share):
    def work(held):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1024)
        for _ in range(share // 2):
            held.append(socket.create_connection(listener.getsockname()))
            held.append(listener.accept()[0])
    return work


def bound_only(share):
    def work(held):
        for _ in range(share):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            held.append(s)
    return work


for total, kind in ((rows, connections), (bound, bound_only)):
    while total > 0:
        share = min(total, per_process)
        total -= share
        children += 1
        if os.fork() == 0:
            child(kind(share))
got = 0
while got < children:
    got += len(os.read(ready_read, children))
print("ready", flush=True)
while True:
    time.sleep(60)
