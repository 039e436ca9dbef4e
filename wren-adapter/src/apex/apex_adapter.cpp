#include "apex/apex_adapter.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace wren::adapter {

ApexAdapter::ApexAdapter(util::Receiver<ApexRxFrame> frames, util::Receiver<std::string> status,
                         util::Sender<ApexTxMessage> outgoing, std::string name, std::thread reader,
                         std::shared_ptr<std::atomic<bool>> stop, common::Clock& clock)
    : frames_(std::move(frames)),
      status_(std::move(status)),
      outgoing_(std::move(outgoing)),
      name_(std::move(name)),
      reader_(std::move(reader)),
      stop_(std::move(stop)),
      clock_(&clock) {}

std::expected<ReceivedFrame, AdapterError> receive_apex_frame(ApexAdapter& adapter,
                                                              std::chrono::nanoseconds timeout) {
    common::Clock& clock = *adapter.clock_;
    const auto deadline = clock.now() + common::clamp_wait(timeout);
    for (;;) {
        auto got = adapter.frames_.recv_until(clock, deadline);
        if (got) {
            if (got->remote)
                continue;  // never a caller's frame; the deadline stays
            return ReceivedFrame{std::nullopt, to_adapter_frame(*got), false, 0};
        }
        if (got.error() == util::RecvError::Timeout)
            return std::unexpected(AdapterError::receive_timeout());
        // The thread has ended; only its first report says why.
        if (auto status = adapter.status_.try_recv();
            status && !status->empty() && *status != kApexDisconnectedStatus) {
            const std::string line =
                fmt::format("Apex reader thread died: {} (treating as disconnect)\n", *status);
            // A diagnostic: a standard error that cannot take it changes nothing.
            (void)std::fputs(line.c_str(), stderr);
        }
        return std::unexpected(AdapterError::usb_disconnected());
    }
}

std::expected<void, AdapterError> send_apex_frame(ApexAdapter& adapter, const AdapterFrame& frame) {
    if (!adapter.outgoing_.try_send(ApexTxMessage::frame(encode_apex_record(frame))))
        return std::unexpected(AdapterError::transmit_queue_full());
    return {};
}

void close_apex_adapter(ApexAdapter& adapter) {
    // Shutdown behind what is queued lets every queued frame go out first, each write bounded by
    // its time-out. Only a queue too full to take it needs the stop request, which bounds the
    // close even when the module takes no writes; a closed queue means the thread has ended.
    if (auto placed = adapter.outgoing_.try_send(ApexTxMessage::shutdown());
        !placed && placed.error() == util::SendError::Full && adapter.stop_)
        adapter.stop_->store(true, std::memory_order_release);
    if (adapter.reader_.joinable())
        adapter.reader_.join();
}

}  // namespace wren::adapter
