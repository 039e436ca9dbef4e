#pragma once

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

}  // namespace sim
