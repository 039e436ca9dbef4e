#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "util/channel.hpp"
#include "wren/adapter/usb_host.hpp"
#include "wren/protocol/frame_record.hpp"

namespace wren::adapter {

namespace wren_usb {

// One entry of the outgoing queue: an encoded record to write, or (empty) the stop marker.
struct OutgoingEntry {
    std::optional<protocol::FrameRecordBytes> record;
};

inline constexpr std::size_t kOutgoingCapacity = 8;
inline constexpr std::chrono::milliseconds kWriteTimeout{100};
inline constexpr std::chrono::milliseconds kReadTimeout{200};
inline constexpr std::size_t kReadLength = 512;
// After a read that expired or that the library refused.
inline constexpr std::chrono::milliseconds kReadRetryPause{5};

// Status texts of a reader that stopped on a failure of the device.
inline constexpr const char* kStatusDisconnected = "__disconnected__";
inline constexpr const char* kStatusStallNotCleared = "bulk-in stall, clear_halt failed";

}  // namespace wren_usb

struct WrenReaderLinks {
    std::unique_ptr<usb::UsbEndpoint> bulk_out;
    std::unique_ptr<usb::UsbEndpoint> bulk_in;
    util::Sender<protocol::FrameRecord> frames;
    util::Receiver<wren_usb::OutgoingEntry> outgoing;
    util::Sender<std::string> status;
    // What the pause after an expired or refused read sleeps on: real time in the program, as
    // the device's own time-outs run; a test may watch the pauses through its own clock.
    common::Clock* pause_clock = &common::steady_clock();
};

// Body of the "wren-reader" thread: writes every queued record, then reads the bulk IN
// endpoint and cuts the stream into 80-byte records for the frames channel, until the stop
// marker, the adapter's frame receiver being gone, or a failure of the device (then it leaves
// one status text). Its pauses run in real time, against the device's own transfer time-outs.
void run_wren_usb_reader_thread(WrenReaderLinks links);

}  // namespace wren::adapter
