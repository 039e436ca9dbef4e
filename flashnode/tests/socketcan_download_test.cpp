// A whole download through the main flow and the SocketCAN back-end, in real time, on a virtual
// CAN interface: the program's factory opens the adapter on the interface while a simulated
// bootloader node answers on a second raw CAN socket bound to the same interface. Where no
// network namespace of its own, CAN sockets or virtual CAN interfaces are available, the test
// reports itself skipped.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <linux/can.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/os_error.hpp"
#include "main_flow_driver.hpp"
#include "sim/firmware_blocks.hpp"
#include "sim/link_control.hpp"
#include "sim/simulated_node.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRule(68, '-');
constexpr const char* kInterface = "vcan0";

// Hosts a simulated node on a raw CAN socket of its own: every data frame heard on the interface
// goes to the node, and its answers go out on the same socket, each after its delay.
class NodeOnCanSocket {
  public:
    NodeOnCanSocket(sim::SimulatedNode& node, const char* interface) : node_(node) {
        socket_ = ::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
        if (socket_ < 0) {
            error_ = errno;
            return;
        }
        sockaddr_can address{};
        address.can_family = AF_CAN;
        address.can_ifindex = static_cast<int>(::if_nametoindex(interface));
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error_ = errno;
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    NodeOnCanSocket(const NodeOnCanSocket&) = delete;
    NodeOnCanSocket& operator=(const NodeOnCanSocket&) = delete;
    ~NodeOnCanSocket() { stop(); }

    // 0, or the errno value of the socket that could not be set up.
    int error() const { return error_; }
    // Ends the node's thread; the node may be looked at afterwards.
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (socket_ >= 0)
            ::close(socket_);
        socket_ = -1;
    }
    std::size_t send_failures() const { return send_failures_; }

  private:
    void serve() {
        common::Clock& clock = common::steady_clock();
        while (!stopping_) {
            pollfd readable{socket_, POLLIN, 0};
            if (::poll(&readable, 1, 20) <= 0)
                continue;
            can_frame raw{};
            if (::recv(socket_, &raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
                continue;
            if ((raw.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) != 0 || raw.len > CAN_MAX_DLEN)
                continue;
            const bool extended = (raw.can_id & CAN_EFF_FLAG) != 0;
            const sim::CanFrame frame{{raw.data, raw.data + raw.len},
                                      raw.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK),
                                      extended};
            const auto heard = clock.now();
            for (const sim::Reply& reply : node_.on_frame(frame, heard)) {
                if (reply.kind != sim::Reply::Kind::Frame)
                    continue;
                clock.sleep_for(heard + reply.delay - clock.now());
                send(reply.frame);
            }
        }
    }

    void send(const sim::CanFrame& frame) {
        can_frame raw{};
        raw.can_id = frame.extended ? (frame.id | CAN_EFF_FLAG) : frame.id;
        raw.len = static_cast<std::uint8_t>(frame.data.size());
        std::memcpy(raw.data, frame.data.data(), frame.data.size());
        if (::send(socket_, &raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
            ++send_failures_;
    }

    sim::SimulatedNode& node_;
    int socket_ = -1;
    int error_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<std::size_t> send_failures_ = 0;
    std::thread thread_;
};

class SocketCanDownload : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (const auto unavailable = sim::add_private_vcan(links_, kInterface))
            GTEST_SKIP() << *unavailable;
        created_ = true;
        dir_ = fs::temp_directory_path() /
               ("flashnode-socketcan-" + std::to_string(::getpid()) + "-" + GetParam());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (created_)
            links_->remove(kInterface);
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    std::string write_file(const std::vector<std::vector<std::uint8_t>>& blocks) {
        const fs::path path = dir_ / "fw.bin";
        sim::write_block_file(path, blocks);
        return path.string();
    }

    // The program's own adapter opener and the steady clock.
    int run(std::vector<std::string> args) {
        return flashnode::testing_support::run_main_with(std::move(args), io_,
                                                         common::steady_clock());
    }

    std::optional<sim::LinkControl> links_;
    bool created_ = false;
    fs::path dir_;
    sim::SimulatedNode node_{sim::NodeConfig{}};
    flashnode::RecordingStreams io_;
};

TEST_P(SocketCanDownload, WritesEveryBlockOverTheInterface) {
    // The second block takes more than one 127-segment sub-block.
    const std::vector<std::vector<std::uint8_t>> blocks{sim::firmware_block(0x1000, 20),
                                                        sim::firmware_block(0x2000, 1200),
                                                        sim::firmware_block(0x3000, 9)};
    const std::string file = write_file(blocks);
    const std::string mode = GetParam();
    NodeOnCanSocket host(node_, kInterface);
    ASSERT_EQ(host.error(), 0) << common::os_error_text(host.error());

    // Short poll and check delays (units of 100 µs); every wait is real.
    const int status = run({"-n", "5", "--adapter", "socketcan", "--port", kInterface,
                            "--sdoc-type", mode == "block" ? "2" : "0", "--delay", "10",
                            "--delay-check-app", "10", "--delay-check-bl", "10", file});
    host.stop();

    EXPECT_EQ(status, 0) << io_.err_text;
    EXPECT_EQ(io_.err_text, "");
    EXPECT_NE(io_.out_text.find("SDO mode: " + mode + "\n"), std::string::npos);
    EXPECT_NE(io_.out_text.find(kRule + "\nAdapter opened: SocketCAN vcan0\n"), std::string::npos)
        << io_.out_text;
    EXPECT_NE(io_.out_text.find("  Blocks written     : 3\n"), std::string::npos);
    EXPECT_TRUE(io_.out_text.ends_with("Firmware download SUCCESSFUL.\n" + kRule + "\n"))
        << io_.out_text;
    EXPECT_EQ(node_.program_data(), blocks);
    EXPECT_EQ(node_.mode(), sim::SimulatedNode::Mode::Application);
    EXPECT_EQ(host.send_failures(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketCanDownload, testing::Values("segmented", "block"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

#endif
