/*
 * Asks the Linux kernel about network interfaces through ioctl calls on any open socket. It
 * validates names, looks up an interface's index, hardware type and up flag in three queries,
 * checks that an index still has a name, and probes for a CAN interface by name. Off Linux the
 * probe always answers false.
 */
#include "socketcan/socketcan_interface.hpp"

#if defined(__linux__)

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "socketcan/socket_handle.hpp"

namespace wren::adapter {

namespace {

ifreq request_for(std::string_view name) {
    ifreq request{};
    // ifr_name starts zeroed, and callers validate names to fewer than IFNAMSIZ characters before
    // looking them up, so the copied name stays terminated.
    std::copy(name.begin(), name.end(), request.ifr_name);
    return request;
}

}  // namespace

bool is_valid_interface_name(std::string_view name) {
    // An embedded NUL would cut the name short in the kernel's view, so it is rejected.
    return !name.empty() && name.size() < IFNAMSIZ && name.find('\0') == std::string_view::npos;
}

std::expected<InterfaceInfo, int> look_up_interface(int fd, std::string_view name) {
    ifreq request = request_for(name);
    if (::ioctl(fd, SIOCGIFINDEX, &request) != 0)
        return std::unexpected(errno);
    InterfaceInfo info;
    info.index = request.ifr_ifindex;
    // Each query gets a fresh request, so no field from the previous answer is sent back to the
    // kernel.
    request = request_for(name);
    if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0)
        return std::unexpected(errno);
    info.hardware_type = request.ifr_hwaddr.sa_family;
    request = request_for(name);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        return std::unexpected(errno);
    info.up = (request.ifr_flags & IFF_UP) != 0;
    return info;
}

bool interface_index_exists(int fd, int index) {
    ifreq request{};
    request.ifr_ifindex = index;
    // SIOCGIFNAME succeeds only while some interface has this index, so a removed interface reads
    // as false.
    return ::ioctl(fd, SIOCGIFNAME, &request) == 0;
}

bool socketcan_interface_present(std::string_view name) {
    if (!is_valid_interface_name(name))
        return false;
    // Any socket can ask about interfaces; a local datagram socket exists on every system.
    const SocketHandle socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        return false;
    const auto info = look_up_interface(socket.get(), name);
    return info.has_value() && info->hardware_type == ARPHRD_CAN;
}

}  // namespace wren::adapter

#else

namespace wren::adapter {

// Off Linux, no SocketCAN interface is ever reported as present.
bool socketcan_interface_present(std::string_view) {
    return false;
}

}  // namespace wren::adapter

#endif
