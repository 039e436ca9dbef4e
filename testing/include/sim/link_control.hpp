#pragma once

#include <optional>
#include <string>

namespace sim {

// Adds, changes and removes network interfaces of the caller's network namespace through the
// kernel's routing socket, for the tests that put a virtual CAN interface (vcan) in a network
// namespace of their own. Each call answers 0 or the errno value.
class LinkControl {
  public:
    LinkControl();
    LinkControl(const LinkControl&) = delete;
    LinkControl& operator=(const LinkControl&) = delete;
    ~LinkControl();

    int add_vcan(const std::string& name);  // and brings it up
    int set_up(const std::string& name, bool up);
    int remove(const std::string& name);

  private:
    int socket_ = -1;
    int open_error_ = 0;
};

// 0 when this kernel opens raw CAN sockets, else the errno value.
int can_socket_error();

// Puts the process in a network namespace of its own (once; later calls find it there), checks
// that CAN sockets open, and makes the virtual CAN interface `name` in there through `links`,
// which it sets up. Nothing when the interface is there; otherwise why it could not be, for a
// test to report itself skipped with.
std::optional<std::string> add_private_vcan(std::optional<LinkControl>& links,
                                            const std::string& name);

}  // namespace sim
