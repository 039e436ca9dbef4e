#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "apex/frame_record.hpp"
#include "apex/reader_thread.hpp"
#include "common/clock.hpp"
#include "util/channel.hpp"
#include "wren/adapter/adapter.hpp"

namespace wren::adapter {

class ApexAdapter;

// Waits until `timeout` for a frame from the module; remote frames are passed over within the
// same deadline. UsbDisconnected once the I/O thread has ended and its frames are taken.
std::expected<ReceivedFrame, AdapterError> receive_apex_frame(ApexAdapter& adapter,
                                                              std::chrono::nanoseconds timeout);
// Queues the frame's record for the I/O thread; TransmitQueueFull when 32 wait or the thread
// has ended.
std::expected<void, AdapterError> send_apex_frame(ApexAdapter& adapter, const AdapterFrame& frame);
// Stops the I/O thread (which writes what is queued, then the module's close commands) and
// waits for it. With the queue full, the thread writes queued frames for a bounded time only.
void close_apex_adapter(ApexAdapter& adapter);

// The apex module behind CanAdapter. The I/O thread alone owns the module's endpoints (and
// through them the interface and the device); the adapter holds its ends of the three channels.
class ApexAdapter final : public CanAdapter {
  public:
    ApexAdapter(util::Receiver<ApexRxFrame> frames, util::Receiver<std::string> status,
                util::Sender<ApexTxMessage> outgoing, std::string name, std::thread reader,
                std::shared_ptr<std::atomic<bool>> stop, common::Clock& clock);
    ApexAdapter(const ApexAdapter&) = delete;
    ApexAdapter& operator=(const ApexAdapter&) = delete;
    ~ApexAdapter() override { close_apex_adapter(*this); }

    std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds timeout) override {
        return receive_apex_frame(*this, timeout);
    }
    std::expected<void, AdapterError> send(const AdapterFrame& frame) override {
        return send_apex_frame(*this, frame);
    }
    std::string_view name() const override { return name_; }

  private:
    friend std::expected<ReceivedFrame, AdapterError> receive_apex_frame(
        ApexAdapter& adapter, std::chrono::nanoseconds timeout);
    friend std::expected<void, AdapterError> send_apex_frame(ApexAdapter& adapter,
                                                             const AdapterFrame& frame);
    friend void close_apex_adapter(ApexAdapter& adapter);

    util::Receiver<ApexRxFrame> frames_;
    util::Receiver<std::string> status_;
    util::Sender<ApexTxMessage> outgoing_;
    std::string name_;
    std::thread reader_;
    std::shared_ptr<std::atomic<bool>> stop_;
    common::Clock* clock_;
};

}  // namespace wren::adapter
