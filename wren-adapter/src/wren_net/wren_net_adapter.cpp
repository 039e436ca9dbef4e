/*
 * Connects the adapter to a wren device over TCP, either directly or through a relay that first
 * receives the device code. It then runs an X25519 exchange in which the device's key must equal
 * the key pinned in the W1 address. A reader thread then owns the socket: it assembles 108-byte
 * sealed frames, opens them, and queues parsed records for recv. send seals with the same session
 * and writes on a cloned handle. The session mutex orders sealing against opening, and close shuts
 * the socket so that the reader exits and can be joined.
 */
#include "wren_net/wren_net_adapter.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "util/named_thread.hpp"
#include "wren_net/w1_address.hpp"

namespace wren::adapter::wren_net {

namespace {

using wren::protocol::FrameRecord;

constexpr std::string_view kMitmText =
    "device pubkey from handshake does not match W1 URI \u2014 possible MITM";
constexpr std::string_view kDiscardedText =
    "wrennet: GCM authentication failed \u2014 frame discarded\n";
constexpr std::string_view kQueueFullText =
    "wrennet: receive queue full \u2014 frames dropped until the program catches up\n";

// Writes the bytes as given, with no newline added; callers supply the line end.
void print_diagnostic(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// The secret is drawn straight into the caller's buffer, so that no copy of it is left behind.
std::expected<void, std::string> draw_secret(Secret& secret) {
    // getrandom may return fewer bytes than asked, so the loop continues until all 32 are filled;
    // a failure wipes whatever part was already written.
    std::size_t filled = 0;
    while (filled < secret.size()) {
        const ssize_t n = ::getrandom(secret.data() + filled, secret.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            OPENSSL_cleanse(secret.data(), secret.size());
            return std::unexpected(common::os_error_text(error));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

// A secret on the stack that is wiped however the scope is left.
struct WipedSecret {
    WipedSecret() = default;
    WipedSecret(const WipedSecret&) = delete;
    WipedSecret& operator=(const WipedSecret&) = delete;
    // Copying is deleted so the bytes exist in one place, and the destructor wipes them on early
    // returns as well as at the normal end of the scope.
    ~WipedSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

    Secret bytes{};
};

std::expected<Socket, AdapterError> connect_relay(std::string_view relay) {
    auto addresses = resolve_socket_addresses(relay);
    if (!addresses)
        return std::unexpected(AdapterError::io(fmt::format("relay DNS: {}", addresses.error())));
    if (addresses->empty())
        return std::unexpected(AdapterError::protocol("relay DNS: no addresses"));
    std::string last_error;
    // Tries each address in resolver order and keeps the first that connects; when all fail, only
    // the last error is reported.
    for (const SocketAddress& address : *addresses) {
        auto socket = connect_with_timeout(address, kConnectTimeout);
        if (socket)
            return std::move(*socket);
        last_error = std::move(socket.error());
    }
    return std::unexpected(AdapterError::io(fmt::format("connect relay: {}", last_error)));
}

struct Connection {
    Socket socket;
    std::string name;
    // How long the handshake's key read may take; the relay and direct paths use different limits.
    std::chrono::milliseconds read_limit{};
};

std::expected<Connection, AdapterError> open_connection(const W1Address& address) {
    if (const auto* relay = std::get_if<W1Address::Relay>(&address.form)) {
        const std::string relay_address = get_relay_address();
        auto socket = connect_relay(relay_address);
        if (!socket)
            return std::unexpected(socket.error());
        socket->set_write_timeout(kWriteTimeout);
        socket->set_read_timeout(kRelayReadTimeout);
        // The relay receives the six code bytes before anything else, ahead of the key exchange.
        if (auto written = socket->write_all(relay->device_code, kWriteTimeout); !written)
            return std::unexpected(AdapterError::io(fmt::format("write: {}", written.error())));
        return Connection{std::move(*socket), fmt::format("WrenNet relay {}", relay_address),
                          kRelayReadTimeout};
    }
    const auto& direct = std::get<W1Address::Direct>(address.form);
    const SocketAddress device = ipv4_socket_address(direct.ipv4, kDevicePort);
    auto socket = connect_with_timeout(device, kConnectTimeout);
    if (!socket)
        return std::unexpected(
            AdapterError::io(fmt::format("connect {}: {}", device.text(), socket.error())));
    socket->set_read_timeout(kDirectReadTimeout);
    socket->set_write_timeout(kWriteTimeout);
    return Connection{std::move(*socket), fmt::format("WrenNet {}", device.text()),
                      kDirectReadTimeout};
}

// Sends this side's key and checks the device's against the one the address pins.
std::expected<void, AdapterError> exchange_keys(const Socket& socket, const PublicKey& own,
                                                const PublicKey& pinned,
                                                std::chrono::milliseconds read_limit) {
    // The clone gives the non-const reads and writes a handle to act on; dropping it at return
    // closes only the duplicate descriptor, not the connection.
    auto handshake = socket.try_clone();
    if (!handshake)
        return std::unexpected(AdapterError::io(handshake.error()));
    if (auto written = handshake->write_all(own, kWriteTimeout); !written)
        return std::unexpected(AdapterError::io(fmt::format("write: {}", written.error())));
    auto peer = read_peer_public_key(*handshake, read_limit);
    if (!peer)
        return std::unexpected(peer.error());
    // CRYPTO_memcmp takes the same time wherever the two keys differ.
    if (CRYPTO_memcmp(peer->data(), pinned.data(), pinned.size()) != 0)
        return std::unexpected(AdapterError::protocol(std::string(kMitmText)));
    return {};
}

AdapterError make_ecdh_failure_error() {
    return AdapterError::protocol("ECDH establish_session failed");
}

AdapterError map_wren_net_io_error(const std::string& text) {
    return AdapterError::io(text);
}

AdapterError map_wren_net_spawn_error(const std::system_error& error) {
    return AdapterError::io(
        fmt::format("spawn reader: {}", common::os_error_text(error.code().value())));
}

}  // namespace

std::string get_relay_address() {
    const char* value = std::getenv("WREN_RELAY");
    // WREN_RELAY is used only when it is set and valid UTF-8; otherwise the default host and port
    // are joined as "host:port".
    if (value != nullptr && common::is_valid_utf8(value))
        return value;
    return fmt::format("{}:{}", kDefaultRelayHost, kDefaultRelayPort);
}

std::expected<PublicKey, AdapterError> read_peer_public_key(Socket& socket,
                                                            std::chrono::milliseconds limit) {
    PublicKey key{};
    if (auto read = socket.read_exact(key, limit); !read)
        return std::unexpected(AdapterError::io(fmt::format("read: {}", read.error())));
    return key;
}

std::expected<std::optional<ReceivedFrame>, AdapterError> received_frame_from_record(
    const FrameRecord& record) {
    // Only types 1 and 2 carry frames; any other type gives an empty result, which recv skips.
    if (record.record_type != 1 && record.record_type != 2)
        return std::optional<ReceivedFrame>{};
    if ((record.flags & wren::protocol::kFlagInvalidId) != 0)
        return std::unexpected(AdapterError::protocol("invalid CAN ID"));
    ReceivedFrame received;
    // Extended IDs keep 29 bits and standard IDs 11: a standard can_id of 0x1801 becomes 0x001.
    received.frame.id = (record.flags & wren::protocol::kFlagExtended) != 0
                            ? FrameId::extended(record.can_id & 0x1FFFFFFF)
                            : FrameId::standard(static_cast<std::uint16_t>(record.can_id & 0x7FF));
    // A length above 8, such as 12, is cut to 8 copied bytes.
    received.frame.len = std::min<std::uint8_t>(record.length, 8);
    std::copy_n(record.data.begin(), received.frame.len, received.frame.data.begin());
    // device_time is scaled by 100, so 5 becomes 500.
    received.timestamp = static_cast<std::uint64_t>(record.device_time) * 100;
    received.skip = record.record_type == 2;
    received.reserved = record.reserved;
    return received;
}

void run_wren_net_reader_thread(Socket socket, std::shared_ptr<SharedSession> session,
                                RecordSender frames, StatusSender status) {
    // Time-outs of this read are not errors; the loop simply reads again.
    socket.set_read_timeout(kReaderReadTimeout);
    SealedFrameBytes buffer{};
    std::size_t filled = 0;
    std::string reason;
    bool receiver_gone = false;
    bool dropping = false;
    while (!receiver_gone) {
        // Reads into the unfilled tail, so a frame split across several recv calls is assembled in
        // place.
        auto n = socket.read_some(std::span(buffer).subspan(filled));
        if (!n) {
            if (n.error().timed_out)
                continue;
            reason = fmt::format("read error: {}", n.error().text);
            break;
        }
        if (*n == 0) {
            reason = "connection closed";
            break;
        }
        filled += *n;
        if (filled < buffer.size())
            continue;
        // Frames are a fixed 108 bytes, so the count restarts and the stream stays aligned even
        // when a frame is discarded.
        filled = 0;

        const SealedFrame sealed = decode_sealed_frame(buffer);
        // Held while opening because send seals under the same mutex, and both change the
        // session's counters.
        std::unique_lock lock(session->mutex);
        auto plain = open_sealed_frame(session->session, sealed);
        if (!plain) {
            // Unlocked before printing so that a slow stderr does not hold up send.
            lock.unlock();
            print_diagnostic(kDiscardedText);
            continue;
        }
        const auto record = wren::protocol::parse_frame_record(*plain);
        if (!record)
            continue;
        auto sent = frames.try_send(*record);
        if (sent) {
            // Said again only after an overflow that follows a time with room to spare: under
            // a sustained flood each frame taken makes room for one more, and the notice would
            // otherwise be repeated for every one.
            if (dropping && frames.queued() <= frames.capacity() / 2)
                dropping = false;
        } else if (sent.error() == util::SendError::Closed) {
            // The receiving side is gone, so the thread stops without leaving a status reason.
            receiver_gone = true;
        } else if (!dropping) {
            dropping = true;
            lock.unlock();
            print_diagnostic(kQueueFullText);
        }
    }
    // The status channel holds one reason and try_send does not wait; the reader sends at most
    // this one.
    if (!reason.empty())
        (void)status.try_send(std::move(reason));
    // Dropping the senders closes both channels, which recv reads as the reader having ended.
    frames.reset();
    status.reset();
    session.reset();
    socket.close();
}

std::expected<std::unique_ptr<WrenNetAdapter>, AdapterError> connect_wren_net_adapter(
    std::string_view text, common::Clock& clock) {
    const auto address = parse_w1_address(text);
    if (!address)
        return std::unexpected(AdapterError::protocol(fmt::format("bad W1 URI: {}", text)));

    auto connection = open_connection(*address);
    if (!connection)
        return std::unexpected(connection.error());

    std::shared_ptr<SharedSession> shared;
    {
        // The stack copy of the secret is wiped when this block ends, on the error path as well.
        WipedSecret secret;
        if (auto drawn = draw_secret(secret.bytes); !drawn)
            return std::unexpected(AdapterError::io(fmt::format("rng: {}", drawn.error())));
        shared = std::make_shared<SharedSession>(secret.bytes);
    }

    // The exchange comes before keying, so a device whose key differs from the pinned one ends the
    // connect before any shared secret is derived.
    if (auto exchanged = exchange_keys(connection->socket, session_public_key(shared->session),
                                       address->key(), connection->read_limit);
        !exchanged)
        return std::unexpected(exchanged.error());
    // Keys with the pinned key, which the exchange has just shown to equal the device's key.
    if (!establish_session(shared->session, address->key()))
        return std::unexpected(make_ecdh_failure_error());

    // The adapter writes through this clone while the reader thread owns the original; a shutdown
    // through either handle ends the connection for both.
    auto writer = connection->socket.try_clone();
    if (!writer)
        return std::unexpected(map_wren_net_io_error(writer.error()));

    auto frames = util::make_bounded_channel<FrameRecord>(kReceiveQueueCapacity);
    auto status = util::make_bounded_channel<std::string>(1);

    auto adapter = std::make_unique<WrenNetAdapter>(WrenNetAdapter::Token{});
    adapter->clock_ = &clock;
    adapter->name_ = std::move(connection->name);
    adapter->session_ = shared;
    adapter->writer_ = std::move(*writer);
    adapter->frames_ = std::move(frames.receiver);
    adapter->status_ = std::move(status.receiver);
    // Through the shared starter: a fault inside the reader ends only the reader, and recv sees
    // the channels close.
    auto reader = util::spawn_named_thread(
        "wrennet-reader",
        [socket = std::move(connection->socket), session = std::move(shared),
         records = std::move(frames.sender), reasons = std::move(status.sender)]() mutable {
            run_wren_net_reader_thread(std::move(socket), std::move(session), std::move(records),
                                       std::move(reasons));
        });
    if (!reader)
        return std::unexpected(map_wren_net_spawn_error(reader.error()));
    adapter->reader_ = std::move(*reader);
    return adapter;
}

WrenNetAdapter::~WrenNetAdapter() {
    close();
}

void WrenNetAdapter::close() {
    {
        // Taken under the writer mutex, so a send in progress finishes its write first. The
        // shutdown makes the reader's recv see end of stream, so its thread ends and the join
        // returns.
        std::lock_guard lock(writer_mutex_);
        writer_.shutdown_both();
    }
    // Only a spawned, not yet joined reader is joined; a second close finds nothing to join.
    if (reader_.joinable())
        reader_.join();
}

std::expected<ReceivedFrame, AdapterError> WrenNetAdapter::recv(std::chrono::nanoseconds timeout) {
    // One deadline covers the whole call, so records skipped below do not restart the wait.
    const auto deadline = clock_->now() + common::clamp_wait(timeout);
    for (;;) {
        auto record = frames_.recv_until(*clock_, deadline);
        if (record) {
            auto received = received_frame_from_record(*record);
            if (!received)
                return std::unexpected(received.error());
            if (*received)
                return std::move(**received);
            continue;  // a record of another type; the deadline stays
        }
        if (record.error() == util::RecvError::Timeout)
            return std::unexpected(AdapterError::receive_timeout());
        // Any other error means the reader ended and its channel closed; its reason, if it left
        // one, is printed before a disconnect is reported.
        if (auto reason = status_.try_recv(); reason && !reason->empty())
            print_diagnostic(fmt::format("wrennet reader died: {}\n", *reason));
        return std::unexpected(AdapterError::usb_disconnected());
    }
}

std::expected<void, AdapterError> WrenNetAdapter::send(const AdapterFrame& frame) {
    // The number is used up first, so a send that fails still moves the sequence on.
    const std::uint16_t sequence = tx_sequence_++;
    const std::uint8_t length = std::min<std::uint8_t>(frame.len, 8);
    const FrameRecord record = wren::protocol::build_frame_record(
        frame.id.value, frame.id.is_extended() ? wren::protocol::kFlagExtended : 0, length,
        std::span(frame.data.data(), length), sequence);

    std::expected<SealedFrame, SessionError> sealed;
    {
        // The session mutex is released before the network write, so the reader thread is not held
        // up while bytes go out.
        std::lock_guard lock(session_->mutex);
        sealed = seal_frame_record(session_->session, wren::protocol::encode_frame_record(record));
    }
    if (!sealed)
        return std::unexpected(AdapterError::io("encrypt failed"));

    // The writer mutex keeps two senders' 108-byte frames from interleaving on the wire.
    std::lock_guard lock(writer_mutex_);
    if (auto written = writer_.write_all(encode_sealed_frame(*sealed), kWriteTimeout); !written)
        return std::unexpected(AdapterError::io(fmt::format("write: {}", written.error())));
    return {};
}

bool probe_wren_net_address(std::string_view port_text) {
    const auto address = parse_w1_address(port_text);
    if (!address)
        return false;
    if (const auto* direct = std::get_if<W1Address::Direct>(&address->form))
        return connect_with_timeout(ipv4_socket_address(direct->ipv4, kDevicePort),
                                    kProbeConnectTimeout)
            .has_value();
    // For a relay address only the relay is tried, at each resolved address until one connects.
    // The device code is never sent, and each probe socket is closed when dropped.
    const auto addresses = resolve_socket_addresses(get_relay_address());
    if (!addresses)
        return false;
    return std::any_of(addresses->begin(), addresses->end(), [](const SocketAddress& a) {
        return connect_with_timeout(a, kProbeConnectTimeout).has_value();
    });
}

}  // namespace wren::adapter::wren_net
