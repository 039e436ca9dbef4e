#pragma once

#include <string_view>

#if defined(__linux__)
#include <cstdint>
#include <expected>
#endif

namespace wren::adapter {

// Yes when a network interface of this name exists and is a CAN interface. Answers without
// opening a CAN socket, so it also works where the kernel offers no raw CAN protocol; always
// no on systems without SocketCAN.
bool socketcan_interface_present(std::string_view name);

#if defined(__linux__)

// An interface name the kernel can be asked about: 1 to 15 bytes, no NUL. A longer name would
// be cut to fit the request and could then name another interface.
bool is_valid_interface_name(std::string_view name);

struct InterfaceInfo {
    int index = 0;
    std::uint16_t hardware_type = 0;  // ARPHRD_CAN for a CAN interface
    bool up = false;                  // administratively up
};

// Looks up interface `name` (already valid) through socket `fd`; the error is the errno value.
std::expected<InterfaceInfo, int> look_up_interface(int fd, std::string_view name);

// Yes while interface number `index` exists, asked through socket `fd`.
bool interface_index_exists(int fd, int index);

#endif

}  // namespace wren::adapter
