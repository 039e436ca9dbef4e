#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.hpp"
#include "util/channel.hpp"
#include "wren/adapter/adapter.hpp"
#include "wren/protocol/frame_record.hpp"
#include "wren_net/session.hpp"
#include "wren_net/tcp.hpp"

namespace wren::adapter::wren_net {

inline constexpr std::uint16_t kDevicePort = 3333;
// The relay used when WREN_RELAY is not set: a setting of the build, on port 5555. The name is a
// placeholder under a reserved domain until a deployment sets its relay host here.
inline constexpr std::string_view kDefaultRelayHost = "relay.wrennet.example";
inline constexpr std::uint16_t kDefaultRelayPort = 5555;

inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{1000};
inline constexpr std::chrono::milliseconds kWriteTimeout{10000};
inline constexpr std::chrono::milliseconds kDirectReadTimeout{10000};
inline constexpr std::chrono::milliseconds kRelayReadTimeout{30000};
inline constexpr std::chrono::milliseconds kReaderReadTimeout{200};

// Frames the reader keeps for recv at most. The device's CAN bus fills far fewer between two
// receives; the bound only keeps a runaway peer from taking the host's memory.
inline constexpr std::size_t kReceiveQueueCapacity = 65536;

// The session of a connection, shared by the sending caller and the reader thread.
struct SharedSession {
    explicit SharedSession(const Secret& secret) : session(secret) {}
    std::mutex mutex;
    RelaySession session;
};

using RecordSender = util::Sender<wren::protocol::FrameRecord>;
using StatusSender = util::Sender<std::string>;

// A wren device over TCP, directly or through a relay, in a sealed session. Thread
// "wrennet-reader" reads and opens incoming frames; sending seals and writes on the caller's
// thread. Destroying the adapter shuts the socket down and joins the thread.
class WrenNetAdapter final : public CanAdapter {
  private:
    struct Token {
        explicit Token() = default;
    };

  public:
    explicit WrenNetAdapter(Token) {}
    ~WrenNetAdapter() override;
    WrenNetAdapter(const WrenNetAdapter&) = delete;
    WrenNetAdapter& operator=(const WrenNetAdapter&) = delete;

    std::expected<ReceivedFrame, AdapterError> recv(std::chrono::nanoseconds timeout) override;
    std::expected<void, AdapterError> send(const AdapterFrame& frame) override;
    std::string_view name() const override { return name_; }
    bool is_wren_backend() const override { return true; }

  private:
    friend std::expected<std::unique_ptr<WrenNetAdapter>, AdapterError> connect_wren_net_adapter(
        std::string_view text, common::Clock& clock);
    void close();

    common::Clock* clock_ = nullptr;
    util::Receiver<wren::protocol::FrameRecord> frames_;
    util::Receiver<std::string> status_;
    std::string name_;
    std::shared_ptr<SharedSession> session_;
    std::mutex writer_mutex_;
    Socket writer_;
    std::thread reader_;
    std::uint16_t tx_sequence_ = 0;
};

// Opens the wren device that the "W1:" address `text` names. `clock` times recv's waits.
std::expected<std::unique_ptr<WrenNetAdapter>, AdapterError> connect_wren_net_adapter(
    std::string_view text, common::Clock& clock = common::steady_clock());

// Whether the device (direct form) or the relay (relay form) accepts a TCP connection within
// 1 s per socket address. Sends nothing.
bool probe_wren_net_address(std::string_view port_text);

// WREN_RELAY when it is set and valid UTF-8 (an empty value included), else the built-in relay.
std::string get_relay_address();

// The device's 32-byte key, within `limit`: "read: {}" on any failure.
std::expected<PublicKey, AdapterError> read_peer_public_key(Socket& socket,
                                                            std::chrono::milliseconds limit);

// Thread "wrennet-reader": assembles 108-byte frames, opens them under the session lock and
// hands the records on; on a socket failure or the end of the stream it offers one status text.
void run_wren_net_reader_thread(Socket socket, std::shared_ptr<SharedSession> session,
                                RecordSender frames, StatusSender status);

// The frame a received record of type 1 or 2 carries; nothing for other types.
std::expected<std::optional<ReceivedFrame>, AdapterError> received_frame_from_record(
    const wren::protocol::FrameRecord& record);

}  // namespace wren::adapter::wren_net
