#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "flashnode/core/can_bus.hpp"
#include "sim/simulated_node.hpp"
#include "sim/virtual_clock.hpp"

namespace sim {

using flashnode::core::CanError;
using flashnode::core::CanFrame;

// Which bit-stuffing a frame's time includes: none, or the most that its content can need.
enum class Stuffing : std::uint8_t { None, WorstCase };

// Bits a classic data frame holds on the bus, the 3-bit interframe space included: 47 + 8n for
// an 11-bit identifier and n data bytes, 20 more for a 29-bit one; worst-case stuffing adds one
// bit for every 4 after the first of the stuffed part (start of frame to the end of the CRC).
std::uint32_t frame_bits(std::size_t data_bytes, bool extended, Stuffing stuffing);

struct LinkConfig {
    std::uint32_t bit_rate = 500'000;  // bit/s
    Stuffing stuffing = Stuffing::None;
    // From the end of the frame the node hears to its answer being ready to send.
    std::chrono::nanoseconds turnaround{};
};

// A frame's time on the bus at the configured bit rate, rounded up to whole nanoseconds.
std::chrono::nanoseconds frame_time(const CanFrame& frame, const LinkConfig& config);

// A CanBus in virtual time with one other station (normally a SimulatedNode) on a shared link:
// each frame occupies the bus for its bit time, frames go out one after another in both
// directions, and when both sides have a frame waiting the lower identifier wins the bus, as in
// CAN arbitration. The client's sends are queued at once, like an adapter with a transmit queue
// that never fills; the station hears a frame when its last bit has passed and its answers are
// ready `turnaround` (plus any delay of the reply) later. A reply that asks for a send error has
// no meaning here, since the frame has left the client by the time the station hears it: the
// station then simply has not heard the frame.
//
// The bus accounts for its time: while a frame is on it, while it waits for an answer the node
// is still preparing, and while the client receives with nothing on its way (so nothing can
// end that receive before its time-out). Any time left over passed outside the bus (the client
// sleeping).
class LinkBus final : public flashnode::core::CanBus {
  public:
    using time_point = VirtualClock::time_point;
    using Station = std::function<std::vector<Reply>(const CanFrame& heard, time_point at)>;

    struct Totals {
        std::uint64_t client_frames = 0;  // frames that went on the bus, by sender
        std::uint64_t station_frames = 0;
        std::uint64_t bits = 0;
        std::chrono::nanoseconds busy{};          // frames on the bus
        std::chrono::nanoseconds turnaround{};    // idle, an answer being prepared
        std::chrono::nanoseconds receive_idle{};  // idle, the client receiving, nothing on its way
    };

    LinkBus(VirtualClock& clock, LinkConfig config)
        : clock_(clock), config_(config), bus_free_(clock.now()) {}

    std::expected<void, CanError> send(const CanFrame& frame) override;
    std::expected<CanFrame, CanError> recv(std::chrono::nanoseconds timeout) override;

    void set_station(Station station) { station_ = std::move(station); }

    // Frames are counted once they have been given the bus; between the client's calls every
    // frame that can start before now has been.
    const Totals& totals() const { return totals_; }
    const LinkConfig& config() const { return config_; }
    // The end of the last frame given the bus.
    time_point bus_free_at() const { return bus_free_; }

  private:
    struct Outgoing {
        CanFrame frame;
        time_point ready;
    };
    struct Incoming {
        time_point at;
        std::optional<CanFrame> frame;
        CanError error;
    };

    bool idle() const;
    // When the next frame would start, if one is waiting.
    std::optional<time_point> next_start() const;
    // Gives the bus to the next frame: the waiting one with the lowest identifier.
    void start_next();
    void hear(const CanFrame& frame, time_point at);
    void deliver(Incoming incoming);

    VirtualClock& clock_;
    LinkConfig config_;
    Station station_;
    time_point bus_free_{};
    std::deque<Outgoing> client_out_;   // in the order sent
    std::deque<Outgoing> station_out_;  // ordered by readiness
    std::deque<Incoming> client_in_;    // ordered by arrival
    Totals totals_;
};

// Puts the node on the link as its station.
void attach(LinkBus& bus, SimulatedNode& node);

// The client's clock in front of the link's VirtualClock: the same time, and the sum of the
// client's pauses, which pass outside the bus.
class MeteredClock final : public common::Clock {
  public:
    explicit MeteredClock(VirtualClock& clock) : clock_(clock) {}

    time_point now() override { return clock_.now(); }
    void sleep_for(duration d) override {
        if (d > duration::zero())
            slept_ += d;
        clock_.sleep_for(d);
    }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    time_point deadline) override {
        clock_.wait_until(cv, lock, deadline);
    }
    duration slept() const { return slept_; }

  private:
    VirtualClock& clock_;
    duration slept_{};
};

}  // namespace sim
