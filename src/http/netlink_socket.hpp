// A netlink socket to the kernel, as the peer lookups ask it: one request
// sent, its answer read datagram by datagram, each waited for a short while.
//
//     const netlink::Fd fd = netlink::open(NETLINK_ROUTE);
//     if (fd.get() < 0 || !netlink::send_to_kernel(fd.get(), &message, length)) ...
//     const auto got = netlink::receive(fd.get(), buffer);  // nothing: no answer
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/unique_fd.hpp"

namespace vrk::http::netlink {

using core::Fd;

// The sequence number of every request; an answer carrying another is not
// the request's own.
inline constexpr std::uint32_t kSequence = 1;

// A non-blocking netlink socket of `protocol`; -1 inside when refused.
Fd open(int protocol);

// Sends `message` (`length` bytes, its header's sequence number kSequence)
// to the kernel; false when it did not go whole.
bool send_to_kernel(int fd, const void* message, std::size_t length);

// The next datagram of the kernel's answer; nothing when none comes in time,
// the receive fails or the datagram did not fit (a cut answer is no answer).
// An exact lookup's answer is queued before the request's send returns, and
// every further piece of a listing before the receive that makes room for
// it returns; the wait only bounds a kernel that behaves otherwise.
std::optional<std::size_t> receive(int fd, std::span<char> buffer);

}  // namespace vrk::http::netlink
