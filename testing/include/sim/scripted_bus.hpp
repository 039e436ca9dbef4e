#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "flashnode/core/can_bus.hpp"
#include "sim/virtual_clock.hpp"

namespace sim {

using flashnode::core::CanError;
using flashnode::core::CanFrame;

// A CanBus in virtual time for tests. Frames to be received are queued with the time at which
// they arrive; every sent frame is recorded and handed to an optional responder, which may
// queue answers (or errors) on the bus. recv() advances the clock to the next arrival or, when
// nothing arrives within its time-out, by the whole time-out.
class ScriptedBus final : public flashnode::core::CanBus {
  public:
    struct Sent {
        CanFrame frame;
        VirtualClock::time_point at;
    };
    using Responder = std::function<void(const CanFrame& sent, ScriptedBus& bus)>;
    // Sees each sent frame before the responder and may fail its send; the frame is recorded
    // either way, and a failed send reaches no responder.
    using SendHook =
        std::function<std::expected<void, CanError>(const CanFrame& sent, ScriptedBus& bus)>;

    explicit ScriptedBus(VirtualClock& clock) : clock_(clock) {}

    std::expected<void, CanError> send(const CanFrame& frame) override;
    std::expected<CanFrame, CanError> recv(std::chrono::nanoseconds timeout) override;

    // A frame (or an error) that recv() delivers `delay` after now.
    void queue(CanFrame frame, std::chrono::nanoseconds delay = {});
    void queue_error(CanError error, std::chrono::nanoseconds delay = {});
    // Makes the next send() fail with `error` (the frame is still recorded).
    void fail_next_send(CanError error) { send_failures_.push_back(std::move(error)); }

    void set_responder(Responder responder) { responder_ = std::move(responder); }
    void set_send_hook(SendHook hook) { send_hook_ = std::move(hook); }

    // A frame that arrives every `period` from now on, forever: traffic that never pauses.
    // Like a small adapter queue, only the newest of the frames that fell due while nobody
    // received is kept.
    void add_periodic(CanFrame frame, std::chrono::nanoseconds period);

    const std::vector<Sent>& sent() const { return sent_; }
    std::vector<CanFrame> sent_frames() const;
    std::size_t recv_calls() const { return recv_calls_; }
    std::size_t pending() const { return incoming_.size(); }
    VirtualClock& clock() { return clock_; }

  private:
    struct Incoming {
        VirtualClock::time_point at;
        std::optional<CanFrame> frame;
        CanError error;
    };

    struct Periodic {
        CanFrame frame;
        std::chrono::nanoseconds period;
        VirtualClock::time_point next;
    };

    Periodic* next_periodic();

    VirtualClock& clock_;
    std::deque<Incoming> incoming_;  // ordered by arrival time
    std::vector<Periodic> periodic_;
    SendHook send_hook_;
    std::deque<CanError> send_failures_;
    std::vector<Sent> sent_;
    Responder responder_;
    std::size_t recv_calls_ = 0;
};

// An 8-byte (or shorter) frame with a standard identifier, for building scripts.
CanFrame frame(std::uint32_t id, std::initializer_list<std::uint8_t> data);

}  // namespace sim
