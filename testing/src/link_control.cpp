/*
 * Creates, raises, lowers and deletes network interfaces on Linux through rtnetlink route
 * messages. LinkControl opens one netlink socket when it is constructed; if that fails, each
 * operation returns the saved errno and sends nothing. Each operation builds a Request naming the
 * interface, adds attributes, sends it and reads one acknowledgement, returning 0 or an errno
 * value. add_private_vcan first moves the caller into a network namespace of its own, checks that
 * CAN sockets can be opened, and only then constructs LinkControl and adds a virtual CAN
 * interface.
 */
#include "sim/link_control.hpp"

#if defined(__linux__)

#include <linux/can.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/os_error.hpp"

namespace sim {

namespace {

// One contiguous message: the netlink header, the interface info, then room for attributes that
// attribute() appends. nlmsg_len records how many bytes are in use.
struct Request {
    nlmsghdr header;
    ifinfomsg info;
    std::array<char, 256> attributes;
};

// Places the attribute at the aligned end of the message, copies its data and grows nlmsg_len by
// the aligned attribute size. For the name "vcan0", len is 6, rta_len is 10 and the message grows
// by 12.
rtattr* attribute(Request& r, std::uint16_t type, const void* data, std::size_t len) {
    auto* a =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&r) + NLMSG_ALIGN(r.header.nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    if (len > 0)
        std::memcpy(RTA_DATA(a), data, len);
    r.header.nlmsg_len = NLMSG_ALIGN(r.header.nlmsg_len) + RTA_ALIGN(a->rta_len);
    // The returned pointer lets a caller widen rta_len later, so that the attributes appended
    // after it nest inside it.
    return a;
}

Request request(std::uint16_t type, std::uint16_t flags, const std::string& name) {
    Request r{};
    r.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    r.header.nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer even on success, which transact relies on when it reads
    // exactly one reply.
    r.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    r.info.ifi_family = AF_UNSPEC;
    // The name is sent with its terminating NUL, so size() + 1 bytes are copied.
    attribute(r, IFLA_IFNAME, name.c_str(), name.size() + 1);
    return r;
}

// Sends the request and reads the kernel's acknowledgement: 0 or the errno value.
int transact(int socket, Request& r) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket, &r, r.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        return errno;
    std::array<char, 4096> answer{};
    const ssize_t got = ::recv(socket, answer.data(), answer.size(), 0);
    // A reply too short to hold an nlmsgerr counts as EPROTO, unless recv itself failed.
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))))
        return got < 0 ? errno : EPROTO;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (header->nlmsg_type != NLMSG_ERROR)
        return EPROTO;
    // The kernel reports a negative errno or 0, so negating it yields the errno or 0.
    return -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
}

}  // namespace

// A failed socket is not thrown. Its errno is kept and returned by every later operation.
LinkControl::LinkControl() : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (socket_ < 0)
        open_error_ = errno;
}

LinkControl::~LinkControl() {
    if (socket_ >= 0)
        ::close(socket_);
}

int LinkControl::add_vcan(const std::string& name) {
    // NLM_F_EXCL makes the request fail if an interface of that name already exists, instead of
    // changing it.
    Request r = request(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, name);
    r.info.ifi_flags = IFF_UP;
    r.info.ifi_change = IFF_UP;
    // IFLA_LINKINFO is opened empty, IFLA_INFO_KIND is then appended after it, and the next step
    // widens it to reach the message end, so the kind sits inside it. "vcan" is sent without a
    // NUL.
    rtattr* link_info = attribute(r, IFLA_LINKINFO, nullptr, 0);
    attribute(r, IFLA_INFO_KIND, "vcan", 4);
    link_info->rta_len = static_cast<unsigned short>(
        reinterpret_cast<char*>(&r) + r.header.nlmsg_len - reinterpret_cast<char*>(link_info));
    return socket_ < 0 ? open_error_ : transact(socket_, r);
}

int LinkControl::set_up(const std::string& name, bool up) {
    Request r = request(RTM_NEWLINK, 0, name);
    r.info.ifi_flags = up ? IFF_UP : 0;
    // ifi_change selects IFF_UP as the only flag to change, and ifi_flags gives its new value.
    r.info.ifi_change = IFF_UP;
    return socket_ < 0 ? open_error_ : transact(socket_, r);
}

int LinkControl::remove(const std::string& name) {
    Request r = request(RTM_DELLINK, 0, name);
    return socket_ < 0 ? open_error_ : transact(socket_, r);
}

// Opening and at once closing a raw CAN socket shows whether the kernel supports CAN. The result
// is the errno, or 0.
int can_socket_error() {
    const int probe = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (probe < 0)
        return errno;
    ::close(probe);
    return 0;
}

std::optional<std::string> add_private_vcan(std::optional<LinkControl>& links,
                                            const std::string& name) {
    // Static, so unshare runs only on the first call. Later calls reuse its result and never
    // unshare again.
    static const int unshared = ::unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    if (unshared != 0)
        return "no network namespace of its own: " + common::os_error_text(unshared);
    if (const int error = can_socket_error(); error != 0)
        return "no CAN support in this kernel: " + common::os_error_text(error);
    // Made after the namespace, so that it adds the interface in there.
    links.emplace();
    if (const int error = links->add_vcan(name); error != 0)
        return "no virtual CAN interface: " + common::os_error_text(error);
    return std::nullopt;
}

}  // namespace sim

#endif
