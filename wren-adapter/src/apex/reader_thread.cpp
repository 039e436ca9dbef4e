#include "apex/reader_thread.hpp"

#include <array>
#include <optional>
#include <vector>

#include "common/clock.hpp"

namespace wren::adapter {

namespace {

using namespace std::chrono_literals;
using usb::UsbTransferError;

constexpr auto kWriteTimeout = 100ms;
constexpr auto kStatTimeout = 5ms;
constexpr auto kDataTimeout = 20ms;
constexpr std::size_t kReadLength = 64;
constexpr std::size_t kBufferStart = 128;

constexpr std::array<std::uint8_t, 8> kCloseFirst{0x04, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 8> kCloseSecond{0x05, 0, 0, 0, 0, 0, 0, 0};

void send_close_commands(usb::UsbEndpoint& msg_out) {
    (void)msg_out.write(kCloseFirst, kWriteTimeout);
    (void)msg_out.write(kCloseSecond, kWriteTimeout);
}

// Hands every whole record in `buffer` to the adapter and keeps the rest. False: the adapter's
// end is gone.
bool deliver_records(std::vector<std::uint8_t>& buffer, util::Sender<ApexRxFrame>& frames) {
    std::size_t at = 0;
    bool open = true;
    while (open && buffer.size() - at >= kApexRecordSize) {
        const std::span<const std::uint8_t, kApexRecordSize> record(buffer.data() + at,
                                                                    kApexRecordSize);
        at += kApexRecordSize;
        if (auto frame = decode_apex_record(record))
            open = frames.try_send(*frame).has_value();
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
    return open;
}

}  // namespace

void run_apex_reader_thread(ApexReaderEnds ends) {
    common::Clock& clock = common::steady_clock();
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kBufferStart);
    std::optional<common::Clock::time_point> drain_until;

    for (;;) {
        const bool stopping = ends.stop && ends.stop->load(std::memory_order_acquire);
        if (stopping) {
            if (!drain_until)
                drain_until = clock.now() + kApexCloseDrainLimit;
            else if (clock.now() >= *drain_until)
                break;
        }

        if (auto entry = ends.outgoing.try_recv()) {
            if (entry->kind == ApexTxMessage::Kind::Shutdown)
                break;
            // A record the module does not take in time is lost; the sender was told success.
            (void)ends.data_out->write(entry->record, kWriteTimeout);
            continue;
        }
        // Asked to stop while the queue was too full to take the Shutdown: all written now.
        if (stopping)
            break;

        (void)ends.stat_in->read(kReadLength, kStatTimeout);

        auto read = ends.data_in->read(kReadLength, kDataTimeout);
        if (read) {
            buffer.insert(buffer.end(), read->begin(), read->end());
            if (!deliver_records(buffer, ends.frames))
                return;
            continue;
        }
        switch (read.error().kind) {
            case UsbTransferError::Kind::Stall:
                if (ends.data_in->clear_halt()) {
                    buffer.clear();  // the start of a record is lost with the halt
                    continue;
                }
                (void)ends.status.try_send(kApexStallStatus);
                return;
            case UsbTransferError::Kind::Disconnected:
                (void)ends.status.try_send(kApexDisconnectedStatus);
                return;
            default:
                continue;  // time-out and passing faults: next turn at once
        }
    }
    send_close_commands(*ends.msg_out);
}

}  // namespace wren::adapter
