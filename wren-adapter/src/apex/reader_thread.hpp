#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "apex/frame_record.hpp"
#include "util/channel.hpp"
#include "wren/adapter/usb_host.hpp"

namespace wren::adapter {

// One entry of the outgoing queue: a record to write to the module, or the order to close.
struct ApexTxMessage {
    enum class Kind : std::uint8_t { Frame, Shutdown };

    Kind kind = Kind::Shutdown;
    ApexRecord record{};

    static ApexTxMessage frame(const ApexRecord& record) { return {Kind::Frame, record}; }
    static ApexTxMessage shutdown() { return {Kind::Shutdown, {}}; }
};

// Status texts the thread leaves when the module fails under it.
inline constexpr const char* kApexDisconnectedStatus = "__disconnected__";
inline constexpr const char* kApexStallStatus = "bulk-in stall";

// How long the thread goes on writing queued records once the close has asked it to stop, which
// it does only when the queue was too full to take the Shutdown. Nothing else would end the
// thread then while the module lives, and a module that takes no writes frees one entry only
// every write time-out (100 ms).
inline constexpr std::chrono::milliseconds kApexCloseDrainLimit{500};

// Everything the thread owns: the four endpoints, its ends of the three channels, and the stop
// request that the close raises instead of queueing Shutdown when the queue is full.
struct ApexReaderEnds {
    std::unique_ptr<usb::UsbEndpoint> data_in;
    std::unique_ptr<usb::UsbEndpoint> stat_in;
    std::unique_ptr<usb::UsbEndpoint> data_out;
    std::unique_ptr<usb::UsbEndpoint> msg_out;
    util::Sender<ApexRxFrame> frames;
    util::Receiver<ApexTxMessage> outgoing;
    util::Sender<std::string> status;
    std::shared_ptr<std::atomic<bool>> stop;
};

// The body of the "apex-reader" thread: one queued record written per turn before any read,
// then stat-in (5 ms) and data-in (20 ms) read and data-in cut into records. Its time passes in
// the device's transfer time-outs, so it keeps the steady clock, not the caller's.
void run_apex_reader_thread(ApexReaderEnds ends);

}  // namespace wren::adapter
