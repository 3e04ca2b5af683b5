// A netlink socket to the kernel, as the peer lookups ask it: one request
// sent, its answer read datagram by datagram, each waited for a short while.
//
//     netlink::Request<rtmsg> request(RTM_GETROUTE, fixed);
//     request.add(RTA_DST, address, size);
//     alignas(nlmsghdr) std::array<char, 4096> buffer{};
//     const nlmsghdr* answer = netlink::ask(NETLINK_ROUTE, request, buffer);  // nullptr: no answer
//
//     netlink::dump<ifinfomsg>(NETLINK_ROUTE, listing, RTM_NEWLINK,  // each answer's fixed part
//                              [&](const ifinfomsg& info, int attributes) { ... });
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "core/unique_fd.hpp"

namespace vrk::http::netlink {

using core::Fd;

// The sequence number of every request; an answer carrying another is not
// the request's own.
inline constexpr std::uint32_t kSequence = 1;

// A request: its header (sequence number kSequence), its fixed part, and
// room for the attributes `add` appends (an address and a device index).
template <class Fixed>
struct Request {
    nlmsghdr header;
    Fixed fixed;
    alignas(4) char attributes[RTA_SPACE(16) + RTA_SPACE(sizeof(std::uint32_t))];

    Request(std::uint16_t type, const Fixed& body, std::uint16_t flags = NLM_F_REQUEST)
        : header{}, fixed(body), attributes{} {
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = kSequence;
        header.nlmsg_len = NLMSG_LENGTH(sizeof(Fixed));
    }
    // Appends attribute `type` of `size` bytes; the room above holds at
    // most those two.
    void add(unsigned short type, const void* data, std::size_t size) {
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(this) + NLMSG_ALIGN(header.nlmsg_len));
        attribute->rta_type = type;
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(header.nlmsg_len) + RTA_SPACE(size));
    }
};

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

// The kernel's one-datagram answer to `message` on a new socket of
// `protocol`, read into `buffer` (aligned for nlmsghdr): its first message,
// whole and the request's own. nullptr when netlink is refused or no such
// answer comes.
const nlmsghdr* ask(int protocol, const void* message, std::size_t length, std::span<char> buffer);

template <class Fixed>
const nlmsghdr* ask(int protocol, const Request<Fixed>& request, std::span<char> buffer) {
    return ask(protocol, &request, request.header.nlmsg_len, buffer);
}

// Sends the listing request `message` on a new socket of `protocol` and
// hands each message of its answer to `each`, up to the end of the listing,
// in as many datagrams as it takes. False when it could not be read to its
// end: netlink refused, an error, a cut answer, a message of another type
// than `wanted` or shorter than its `fixed_size` bytes of fixed part.
bool dump_messages(int protocol, const void* message, std::size_t length, std::uint16_t wanted,
                   std::size_t fixed_size, const std::function<void(const nlmsghdr&)>& each);

// The same for `request` (its flags a dump's), each message's fixed part,
// an `Answer`, handed to `each` with the length of the attributes that
// follow it.
template <class Answer, class Fixed, class EachFn>
bool dump(int protocol, const Request<Fixed>& request, std::uint16_t wanted, EachFn&& each) {
    return dump_messages(protocol, &request, request.header.nlmsg_len, wanted, sizeof(Answer),
                         [&](const nlmsghdr& header) {
                             each(*static_cast<const Answer*>(NLMSG_DATA(&header)),
                                  static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof(Answer))));
                         });
}

}  // namespace vrk::http::netlink
