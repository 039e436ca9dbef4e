/*
 * Scripts a CAN bus for tests against a simulated clock. send records each frame with its time,
 * then may fail with the next scripted failure, call the send hook, and call the responder. recv
 * returns whatever is due first before its deadline: a periodic frame or the head of a
 * time-ordered queue of frames and errors. It moves the clock to that moment, or to the deadline
 * on timeout. queue and queue_error insert by due time, so entries due at the same time keep their
 * insertion order.
 */
#include "sim/scripted_bus.hpp"

#include <algorithm>

namespace sim {

std::expected<void, CanError> ScriptedBus::send(const CanFrame& frame) {
    sent_.push_back({frame, clock_.now()});
    // A scripted failure is used up before the hook and responder run, so the attached node never
    // sees this frame, although sent_ still records it.
    if (!send_failures_.empty()) {
        CanError error = std::move(send_failures_.front());
        send_failures_.pop_front();
        return std::unexpected(std::move(error));
    }
    if (send_hook_) {
        auto hooked = send_hook_(frame, *this);
        if (!hooked)
            return hooked;
    }
    if (responder_)
        responder_(frame, *this);
    return {};
}

std::expected<CanFrame, CanError> ScriptedBus::recv(std::chrono::nanoseconds timeout) {
    ++recv_calls_;
    // A negative timeout counts as zero, so a poll never moves the clock backwards.
    const auto deadline = clock_.now() + std::max(timeout, std::chrono::nanoseconds::zero());
    Periodic* periodic = next_periodic();
    // A periodic frame wins only when it is strictly earlier than the queue head; on a tie the
    // queued entry is returned first.
    if (periodic && periodic->next <= deadline &&
        (incoming_.empty() || periodic->next < incoming_.front().at)) {
        clock_.advance_to(periodic->next);
        periodic->next += periodic->period;
        return periodic->frame;
    }
    if (incoming_.empty() || incoming_.front().at > deadline) {
        clock_.advance_to(deadline);
        return std::unexpected(CanError::timeout());
    }
    Incoming next = std::move(incoming_.front());
    incoming_.pop_front();
    clock_.advance_to(next.at);
    if (next.frame)
        return std::move(*next.frame);
    return std::unexpected(std::move(next.error));
}

void ScriptedBus::queue(CanFrame frame, std::chrono::nanoseconds delay) {
    const auto at = clock_.now() + delay;
    // upper_bound puts the entry after every entry with the same due time, keeping FIFO order
    // among equal times.
    auto pos = std::upper_bound(incoming_.begin(), incoming_.end(), at,
                                [](auto t, const Incoming& i) { return t < i.at; });
    incoming_.insert(pos, Incoming{at, std::move(frame), {}});
}

void ScriptedBus::queue_error(CanError error, std::chrono::nanoseconds delay) {
    const auto at = clock_.now() + delay;
    auto pos = std::upper_bound(incoming_.begin(), incoming_.end(), at,
                                [](auto t, const Incoming& i) { return t < i.at; });
    incoming_.insert(pos, Incoming{at, std::nullopt, std::move(error)});
}

void ScriptedBus::add_periodic(CanFrame frame, std::chrono::nanoseconds period) {
    // A period of at least 1 ns ensures each returned periodic frame moves its next time strictly
    // forward.
    period = std::max(period, std::chrono::nanoseconds(1));
    periodic_.push_back(Periodic{std::move(frame), period, clock_.now() + period});
}

ScriptedBus::Periodic* ScriptedBus::next_periodic() {
    const auto now = clock_.now();
    Periodic* earliest = nullptr;
    for (auto& p : periodic_) {
        // Example: next = 10, period = 4, now = 21 gives (11 / 4) * 4 = 8, so next becomes 18.
        // That is the latest missed slot not after now.
        if (p.next < now)
            p.next += (now - p.next) / p.period * p.period;  // keep only the newest missed one
        if (!earliest || p.next < earliest->next)
            earliest = &p;
    }
    return earliest;
}

std::vector<CanFrame> ScriptedBus::sent_frames() const {
    std::vector<CanFrame> frames;
    frames.reserve(sent_.size());
    for (const auto& s : sent_)
        frames.push_back(s.frame);
    return frames;
}

CanFrame frame(std::uint32_t id, std::initializer_list<std::uint8_t> data) {
    return CanFrame{std::vector<std::uint8_t>(data), id, false};
}

}  // namespace sim
