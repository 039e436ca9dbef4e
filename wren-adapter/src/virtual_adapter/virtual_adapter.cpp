/*
 * Simulates a small CANopen bus without hardware, driven only by the caller's receive and send
 * calls. The constructor queues one boot-up frame per table node and sets three deadlines from the
 * clock's current time. Each receive returns pending answers first, then boot-ups, then at most
 * one due periodic event, and otherwise sleeps on the clock until the nearest deadline or the
 * caller's timeout. Sends only queue answers, so an SDO reply appears on a later receive.
 */
#include "virtual_adapter/virtual_adapter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>

#include "common/bytes.hpp"

namespace wren::adapter {

namespace {

using namespace std::chrono_literals;

// The nodes that boot and send PDOs and heartbeats; the counter rotates through them in this
// order.
constexpr std::array<std::uint8_t, 3> node_table{1, 2, 3};

constexpr std::chrono::nanoseconds pdo_period = 100ms;
constexpr std::chrono::nanoseconds heartbeat_period = 1s;
constexpr std::chrono::nanoseconds burst_period = 6s;
constexpr std::chrono::nanoseconds first_burst_after = 2s;

constexpr std::string_view device_name =
    "CANopen VISIBLE_STRING 0x1008 device-name: MERIDANT Veltrasa motor-drive node 10, DS301 "
    "profile, FW 1.4.2, SN QX-2026-00142 rev1";
static_assert(device_name.size() == 128);

constexpr std::uint16_t device_name_answer_id = 0x58A;
// Seven name bytes per segment, rounded up: (128 + 6) / 7 = 19 segments, the last carrying 2
// bytes.
constexpr std::size_t device_name_segments = (device_name.size() + 6) / 7;

AdapterFrame standard_frame(std::uint16_t id, std::initializer_list<std::uint8_t> bytes) {
    AdapterFrame frame;
    frame.id = FrameId::standard(id);
    std::copy(bytes.begin(), bytes.end(), frame.data.begin());
    frame.len = static_cast<std::uint8_t>(bytes.size());
    return frame;
}

// Counter 1 gives node 2 and counter 3 gives node 1, so consecutive PDOs come from different
// nodes.
std::uint8_t node_for(std::uint32_t counter) {
    return node_table[counter % node_table.size()];
}

// Single precision with one rounding per operation; this file is built without contraction
// into fused multiply-adds, so the bytes on the bus match on every host.
std::uint16_t pdo_value(std::uint32_t counter) {
    const float x = static_cast<float>(counter) * 0.1f;
    const float s = std::sin(x);
    // Maps sin from [-1, 1] onto [0, 65535], and the clamp keeps rounding error inside that range
    // before the cast; counter 0 gives 32767.5, stored as 32767.
    const float y = std::clamp((s * 0.5f + 0.5f) * 65535.0f, 0.0f, 65535.0f);
    return static_cast<std::uint16_t>(y);
}

AdapterFrame pdo_frame(std::uint32_t counter) {
    const std::uint16_t value = pdo_value(counter);
    // The PDO id is 0x180 plus the node, for example 0x182 for counter 1; the payload is the
    // counter's low 16 bits and then the value, both little-endian.
    return standard_frame(
        static_cast<std::uint16_t>(0x180 + node_for(counter)),
        {static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
         static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
}

void append_device_name_upload(std::deque<AdapterFrame>& queue) {
    // Segmented upload of 0x1008 sub-index 0, size indicated: 128 bytes.
    queue.push_back(standard_frame(device_name_answer_id, {0x41, 0x08, 0x10, 0x00, 0x80, 0, 0, 0}));
    for (std::size_t k = 0; k < device_name_segments; ++k) {
        const std::size_t offset = 7 * k;
        const std::size_t n = std::min<std::size_t>(7, device_name.size() - offset);
        const bool last = k + 1 == device_name_segments;
        AdapterFrame segment;
        segment.id = FrameId::standard(device_name_answer_id);
        segment.len = 8;
        // Bit 0x10 alternates by segment, bits 1 to 3 hold the count of unused bytes and bit 0
        // marks the last segment; segment 18 carries 2 bytes, giving 0x00 + 5*2 + 1 = 0x0B.
        segment.data[0] = static_cast<std::uint8_t>((k % 2) * 0x10 + (7 - n) * 2 + (last ? 1 : 0));
        std::copy_n(device_name.begin() + static_cast<std::ptrdiff_t>(offset), n,
                    segment.data.begin() + 1);
        queue.push_back(segment);
    }
}

ReceivedFrame received(const AdapterFrame& frame) {
    ReceivedFrame r;
    r.frame = frame;
    return r;
}

}  // namespace

VirtualAdapter::VirtualAdapter(common::Clock& clock) : clock_(&clock) {
    const common::Clock::time_point t0 = clock_->now();
    for (const std::uint8_t node : node_table)
        startup_.push_back(standard_frame(static_cast<std::uint16_t>(0x700 + node), {0x00}));
    // The first heartbeat is due 1 s after construction, the first PDO after 100 ms and the first
    // name upload after 2 s.
    heartbeat_deadline_ = t0 + heartbeat_period;
    pdo_deadline_ = t0 + pdo_period;
    burst_deadline_ = t0 + first_burst_after;
}

VirtualAdapter create_virtual_adapter(common::Clock& clock) {
    return VirtualAdapter(clock);
}

std::expected<ReceivedFrame, AdapterError> receive_virtual_frame(VirtualAdapter& adapter,
                                                                 std::chrono::nanoseconds timeout) {
    common::Clock& clock = *adapter.clock_;
    const common::Clock::time_point deadline = clock.now() + common::clamp_wait(timeout);
    for (;;) {
        // Queued frames go out at once, even past the caller's deadline.
        if (!adapter.responses_.empty()) {
            const AdapterFrame frame = adapter.responses_.front();
            adapter.responses_.pop_front();
            return received(frame);
        }
        // Boot-ups wait behind any pending answers but come before every periodic frame.
        if (!adapter.startup_.empty()) {
            const AdapterFrame frame = adapter.startup_.front();
            adapter.startup_.pop_front();
            return received(frame);
        }

        // One due event per receive, PDOs first; each deadline advances from its own previous
        // value, so a late caller is given every missed event in turn.
        const common::Clock::time_point t = clock.now();
        if (t >= adapter.pdo_deadline_) {
            adapter.pdo_deadline_ += pdo_period;
            ++adapter.counter_;
            return received(pdo_frame(adapter.counter_));
        }
        if (t >= adapter.heartbeat_deadline_) {
            adapter.heartbeat_deadline_ += heartbeat_period;
            // The heartbeat takes the node of the latest PDO counter and has no rotation of its
            // own.
            const auto id = static_cast<std::uint16_t>(0x700 + node_for(adapter.counter_));
            return received(standard_frame(id, {0x05}));
        }
        if (t >= adapter.burst_deadline_) {
            adapter.burst_deadline_ += burst_period;
            append_device_name_upload(adapter.responses_);
            // The upload frames now sit in responses_, so the next pass of the loop returns the
            // first of them.
            continue;
        }

        // The timeout is checked only after every due event, so a zero timeout still returns
        // anything already due.
        if (t >= deadline)
            return std::unexpected(AdapterError::receive_timeout());
        // Sleeps until the nearest event deadline or the caller's deadline, then rechecks
        // everything from the top.
        const common::Clock::time_point wake =
            std::min({adapter.heartbeat_deadline_, adapter.pdo_deadline_, adapter.burst_deadline_,
                      deadline});
        clock.sleep_for(wake - t);
    }
}

std::expected<void, AdapterError> send_virtual_frame(VirtualAdapter& adapter,
                                                     const AdapterFrame& frame) {
    const auto low_bits = static_cast<std::uint16_t>(frame.id.value & 0xFFFF);
    // Only ids whose low 16 bits fall in 0x600 to 0x67F, with at least command, index and
    // sub-index bytes, are answered.
    if ((low_bits & 0xFF80) != 0x600 || frame.len < 4)
        return {};  // not an SDO request: dropped without a trace

    const std::uint8_t command = frame.data[0];
    const std::uint16_t index = common::read_u16_le(frame.data, 1);
    const std::uint8_t sub_index = frame.data[3];

    AdapterFrame answer;
    // The answer goes out on 0x580 plus the requester's node: a request on 0x60A is answered on
    // 0x58A.
    answer.id = FrameId::standard(static_cast<std::uint16_t>(0x580 + (low_bits & 0x7F)));
    answer.len = 8;
    common::write_u16_le(answer.data, 1, index);
    answer.data[3] = sub_index;
    // Commands 0x20 to 0x3F are acknowledged as download initiates.
    if ((command & 0xE0) == 0x20) {
        answer.data[0] = 0x60;  // download initiate acknowledged
    } else {
        // Everything else is answered as an expedited 4-byte upload of a made-up value.
        const std::uint32_t value = std::uint32_t{index} + sub_index + 0x1000;
        answer.data[0] = 0x43;
        common::write_u32_le(answer.data, 4, value);
    }
    // The answer is queued, not returned, so it shows up on a later receive ahead of all other
    // frames.
    adapter.responses_.push_back(answer);
    return {};
}

std::string_view get_virtual_adapter_name(const VirtualAdapter&) {
    return "Virtual CAN (demo)";
}

}  // namespace wren::adapter
