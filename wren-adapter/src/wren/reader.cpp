#include "wren/reader.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"

#include <vector>

namespace wren::adapter {

using namespace wren_usb;
using usb::UsbTransferError;

namespace {

// Room for two records to start with; a read of 512 bytes onto a partial record grows it.
constexpr std::size_t kInitialBuffer = 2 * protocol::kFrameRecordSize;

// Hands every whole record at the front of `buffer` to `frames` and keeps the remainder (fewer
// than 80 bytes) at the front. The stream is never searched for a record start: 80 bytes that
// are not a record are dropped as a whole. False when the adapter's frame receiver is gone.
bool deliver_records(std::vector<std::uint8_t>& buffer,
                     util::Sender<protocol::FrameRecord>& frames) {
    std::size_t at = 0;
    bool receiver_alive = true;
    for (; buffer.size() - at >= protocol::kFrameRecordSize; at += protocol::kFrameRecordSize) {
        const std::span<const std::uint8_t> bytes(buffer.data() + at, protocol::kFrameRecordSize);
        if (auto record = protocol::parse_frame_record(bytes); record) {
            if (!frames.try_send(*record)) {
                receiver_alive = false;
                break;
            }
        }
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    return receiver_alive;
}

}  // namespace

void run_wren_usb_reader_thread(WrenReaderLinks links) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(kInitialBuffer);
    // The status text of a failure; it is put only after the loop, and the frames sender goes
    // only after it, so the adapter that sees the frames channel closed finds the text waiting.
    std::string status;
    for (;;) {
        // The adapter gave up its receiver (close relies on this when the queue stays full).
        if (!links.frames.receiver_alive())
            break;

        if (auto entry = links.outgoing.try_recv(); entry) {
            if (!entry->record)
                break;  // the stop marker
            // A record the dongle does not take in time is lost; nobody is told.
            (void)links.bulk_out->write(*entry->record, kWriteTimeout);
            continue;
        }

        auto read = links.bulk_in->read(kReadLength, kReadTimeout);
        if (read) {
            buffer.insert(buffer.end(), read->begin(), read->end());
            if (!deliver_records(buffer, links.frames))
                break;
            continue;
        }

        const UsbTransferError& error = read.error();
        if (error.kind == UsbTransferError::Kind::Cancelled ||
            error.kind == UsbTransferError::Kind::InvalidArgument) {
            links.pause_clock->sleep_for(kReadRetryPause);
            continue;
        }
        if (error.kind == UsbTransferError::Kind::Stall) {
            if (links.bulk_in->clear_halt()) {
                buffer.clear();  // a partial record before the halt is lost
                continue;
            }
            status = kStatusStallNotCleared;
            break;
        }
        if (error.kind == UsbTransferError::Kind::Disconnected) {
            status = kStatusDisconnected;
            break;
        }
        status = fmt::format("bulk-in fatal: {}", usb::format_usb_transfer_error(error));
        break;
    }
    if (!status.empty())
        (void)links.status.try_send(std::move(status));
    // The queue is given up before the frames channel closes: an adapter that has seen the
    // reader gone must find every later send refused, not queued for nobody.
    links.outgoing.reset();
    links.frames.reset();
}

}  // namespace wren::adapter
