/*
 * Models CAN bus timing on a simulated clock. LinkBus keeps three queues: frames the client sent,
 * replies from the attached station ordered by the time they are ready, and frames or errors
 * waiting for the client ordered by arrival time. Transmissions happen only when send or recv call
 * start_next. start_next picks the frame that starts next, settles ties by arbitration, moves
 * bus_free_ to the end of that frame and adds to the totals. It then hands a station frame to the
 * client queue, or passes a client frame to the station callback, whose replies are queued in
 * turn. recv moves the clock to the arrival it returns or to its deadline.
 */
#include "sim/link_model.hpp"

#include <algorithm>

namespace sim {

namespace {

// Where a frame stands in arbitration: the lower key wins. The 11 bits of a standard
// identifier are compared with the first 11 of an extended one; at equal bits the standard
// frame wins, since its RTR bit is dominant where the extended frame sends a recessive SRR.
std::uint64_t arbitration_key(const CanFrame& frame) {
    if (!frame.extended)
        return (std::uint64_t{frame.id & 0x7FF} << 19);
    const std::uint64_t base = (frame.id >> 18) & 0x7FF;
    return (base << 19) | (std::uint64_t{1} << 18) | (frame.id & 0x3FFFF);
}

}  // namespace

std::uint32_t frame_bits(std::size_t data_bytes, bool extended, Stuffing stuffing) {
    const auto n = static_cast<std::uint32_t>(data_bytes);
    const std::uint32_t identifier_extra = extended ? 20 : 0;
    // 47 bits of a frame without data, 8 for each data byte, and 20 more for the extended
    // identifier.
    const std::uint32_t bits = 47 + 8 * n + identifier_extra;
    if (stuffing == Stuffing::None)
        return bits;
    const std::uint32_t stuffed_part = 34 + 8 * n + identifier_extra;
    // One stuff bit is added for every 4 bits after the first of the stuffed part. With 8 standard
    // data bytes that is 111 bits plus (98 - 1) / 4 = 24, so 135 in all.
    return bits + (stuffed_part - 1) / 4;
}

std::chrono::nanoseconds frame_time(const CanFrame& frame, const LinkConfig& config) {
    const std::uint64_t bits = frame_bits(frame.data.size(), frame.extended, config.stuffing);
    const std::uint64_t rate = std::max<std::uint32_t>(config.bit_rate, 1);
    // A bit rate of 0 is treated as 1, and the time is rounded up. 135 bits at 500000 bit/s take
    // 270000 ns.
    return std::chrono::nanoseconds((bits * 1'000'000'000 + rate - 1) / rate);
}

std::expected<void, CanError> LinkBus::send(const CanFrame& frame) {
    const time_point now = clock_.now();
    // Frames that start at this very moment compete with this one for the bus.
    while (const auto start = next_start()) {
        if (*start >= now)
            break;
        start_next();
    }
    client_out_.push_back(Outgoing{frame, now});
    return {};
}

std::expected<CanFrame, CanError> LinkBus::recv(std::chrono::nanoseconds timeout) {
    const time_point now = clock_.now();
    // A negative timeout is treated as zero.
    const time_point deadline = now + std::max(timeout, std::chrono::nanoseconds::zero());
    for (;;) {
        // Nothing that starts after the first waiting arrival can arrive before it.
        const time_point limit =
            client_in_.empty() ? deadline : std::min(deadline, client_in_.front().at);
        const auto start = next_start();
        if (!start || *start > limit)
            break;
        start_next();
    }
    // An arrival by the deadline moves the clock to its time. An entry holding an error is
    // returned as that error.
    if (!client_in_.empty() && client_in_.front().at <= deadline) {
        Incoming next = std::move(client_in_.front());
        client_in_.pop_front();
        clock_.advance_to(next.at);
        if (next.frame)
            return std::move(*next.frame);
        return std::unexpected(std::move(next.error));
    }
    // Idle time is counted only when all three queues are empty, from the later of the call and
    // the bus becoming free up to the deadline.
    if (idle()) {
        const time_point from = std::max(now, bus_free_);
        if (deadline > from)
            totals_.receive_idle += deadline - from;
    }
    clock_.advance_to(deadline);
    return std::unexpected(CanError::timeout());
}

bool LinkBus::idle() const {
    return client_out_.empty() && station_out_.empty() && client_in_.empty();
}

std::optional<LinkBus::time_point> LinkBus::next_start() const {
    std::optional<time_point> ready;
    if (!client_out_.empty())
        ready = client_out_.front().ready;
    // Only queue fronts are compared. At equal ready times the value is the same whichever queue
    // supplied it.
    if (!station_out_.empty() && (!ready || station_out_.front().ready < *ready))
        ready = station_out_.front().ready;
    if (!ready)
        return std::nullopt;
    return std::max(*ready, bus_free_);
}

void LinkBus::start_next() {
    // Must only be called while next_start() has a value.
    const time_point start = *next_start();
    const bool client_waits = !client_out_.empty() && client_out_.front().ready <= start;
    const bool station_waits = !station_out_.empty() && station_out_.front().ready <= start;
    // Fronts that are both ready by the start time compete by key. At equal keys the client's
    // frame goes first.
    const bool station_wins =
        station_waits && (!client_waits || arbitration_key(station_out_.front().frame) <
                                               arbitration_key(client_out_.front().frame));
    std::deque<Outgoing>& queue = station_wins ? station_out_ : client_out_;
    Outgoing out = std::move(queue.front());
    queue.pop_front();

    // The station's answer follows the frame it heard, so a gap before it is its turnaround.
    if (station_wins && start > bus_free_)
        totals_.turnaround += start - bus_free_;
    const auto duration = frame_time(out.frame, config_);
    const time_point end = start + duration;
    // The next frame cannot start before this one ends.
    bus_free_ = end;
    totals_.busy += duration;
    totals_.bits += frame_bits(out.frame.data.size(), out.frame.extended, config_.stuffing);
    if (station_wins) {
        ++totals_.station_frames;
        deliver(Incoming{end, std::move(out.frame), {}});
    } else {
        ++totals_.client_frames;
        hear(out.frame, end);
    }
}

void LinkBus::hear(const CanFrame& frame, time_point at) {
    if (!station_)
        return;
    for (Reply& reply : station_(frame, at)) {
        // A reply becomes ready after the heard frame ends, the configured turnaround and its
        // delay, where a negative delay counts as zero.
        const time_point ready =
            at + config_.turnaround + std::max(reply.delay, std::chrono::nanoseconds::zero());
        switch (reply.kind) {
            case Reply::Kind::Frame: {
                // upper_bound places a reply after others with the same ready time, so equal
                // replies keep the order the callback returned them in.
                auto pos =
                    std::upper_bound(station_out_.begin(), station_out_.end(), ready,
                                     [](time_point t, const Outgoing& o) { return t < o.ready; });
                station_out_.insert(pos, Outgoing{std::move(reply.frame), ready});
                break;
            }
            case Reply::Kind::ReceiveError:
                deliver(Incoming{ready, std::nullopt, std::move(reply.error)});
                break;
            // Send errors are dropped, and nothing is queued for them.
            case Reply::Kind::SendError:
                break;
        }
    }
}

void LinkBus::deliver(Incoming incoming) {
    // Equal arrival times keep the order in which they were delivered.
    auto pos = std::upper_bound(client_in_.begin(), client_in_.end(), incoming.at,
                                [](time_point t, const Incoming& i) { return t < i.at; });
    client_in_.insert(pos, std::move(incoming));
}

void attach(LinkBus& bus, SimulatedNode& node) {
    // The callback holds a reference to node, so node must outlive every use of the station by the
    // bus.
    bus.set_station([&node](const CanFrame& heard, LinkBus::time_point at) {
        return node.on_frame(heard, at);
    });
}

}  // namespace sim
