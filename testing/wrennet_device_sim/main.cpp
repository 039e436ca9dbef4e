// wrennet-device-sim: a wren device on loopback for trying and testing the wren-net back-end.
// It speaks the device side of the key exchange and the sealed frames, and puts a simulated
// bootloader node behind them. With --relay it also runs a relay that takes the six-byte device
// code and forwards the connection to the device. Fault switches make it misbehave on purpose.
//
// On start it prints where it listens and, last, its own W1 address, then serves connections
// one after the other until --sessions are done or --lifetime has passed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/os_error.hpp"
#include "sim/simulated_node.hpp"
#include "sim/wrennet_device.hpp"
#include "wren_net/tcp.hpp"
#include "wren_net/wren_net_adapter.hpp"

namespace {

namespace ws = wren::adapter::wren_net;
using namespace std::chrono_literals;
using sim::wrennet::DeviceEnd;
using sim::wrennet::Listener;
using ws::Socket;

// Printed to stdout for --help and to stderr after a bad argument; the option names here must
// match those in parse_options.
constexpr std::string_view kUsage = R"(usage: wrennet-device-sim [options]

Where it listens (loopback only):
  --listen HOST:PORT     the device's own address (default: port 3333 of a free address in
                         127.0.0.0/8, which a direct W1 address reaches)
  --relay                also run a relay on 127.0.0.1 (an ephemeral port) and print the relay
                         form of the address; point WREN_RELAY at the relay
  --relay-listen H:P     the relay's address (implies --relay)
  --device-code CODE     the six-byte device code of the relay form (default sim001)

The node behind it:
  --node-id N            node id (default 1)
  --starts-in-bootloader the node runs its bootloader from the start
  --block-status I:S     the I-th block written after the clear (from 0) ends with flash status S
  --record FILE          after each connection, write the blocks the node holds to FILE

Faults:
  --wrong-key            answer the key exchange with a key other than the address pins
  --partial-key          send 20 bytes of the key, then close
  --corrupt-tag N        damage the tag of the N-th frame sent on a connection (from 1)
  --replay N             send the N-th frame twice
  --type2 N, --type3 N   send a record of type 2 (or 3) just before the N-th frame
  --close-after N        close the connection after the N-th frame sent
  --trickle MS           send frames one byte at a time, MS milliseconds apart

Running:
  --sessions N           exit after N connections (default: until stopped)
  --lifetime SECONDS     exit after this long in any case (default 600)
)";

// Parsed command line. The fault counters are frame numbers counted from 1 on each connection, so
// the default 0 leaves that fault off, and sessions 0 means there is no limit.
struct Options {
    std::optional<std::string> listen;
    bool relay = false;
    // Port 0 lets the kernel pick the relay's port.
    std::string relay_listen = "127.0.0.1:0";
    std::string device_code = "sim001";

    std::uint8_t node_id = 1;
    bool starts_in_bootloader = false;
    // Pairs of block index and flash status, applied to the node in the order they were given.
    std::vector<std::pair<std::size_t, std::uint32_t>> block_status;
    std::optional<std::string> record;

    bool wrong_key = false;
    bool partial_key = false;
    std::size_t corrupt_tag = 0;
    std::size_t replay = 0;
    std::size_t type2 = 0;
    std::size_t type3 = 0;
    std::size_t close_after = 0;
    std::chrono::milliseconds trickle{0};

    std::size_t sessions = 0;
    std::chrono::seconds lifetime{600};
};

// Accepts only non-empty text that from_chars consumes completely and that fits in T: "12x", ""
// and a value too large for T all fail. For std::uint8_t, "300" is out of range and is rejected.
template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Walks argv once, and options that take a value consume the next argument. An unknown option, a
// missing value or a bad number prints the usage to stderr and returns nullopt, which main turns
// into exit code 2. A repeated option overwrites its earlier value, except --block-status, which
// appends.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Advances i past the value so the loop does not read it again as an option; returns
        // nullopt when the option is the last argument.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string_view(argv[++i]);
        };
        // Generic, so the same helper fills counters, the node id and millisecond values of
        // different integer types.
        auto number = [&](auto& out) {
            const auto v = value();
            return v && parse_number(*v, out);
        };
        bool ok = true;
        if (arg == "--listen") {
            const auto v = value();
            ok = v.has_value();
            if (ok)
                o.listen = std::string(*v);
        } else if (arg == "--relay") {
            o.relay = true;
        } else if (arg == "--relay-listen") {
            const auto v = value();
            ok = v.has_value();
            if (ok)
                o.relay_listen = std::string(*v);
            o.relay = true;
        } else if (arg == "--device-code") {
            const auto v = value();
            // The relay reads exactly six bytes for the code, so any other length is refused here.
            ok = v && v->size() == 6;
            if (ok)
                o.device_code = std::string(*v);
        } else if (arg == "--node-id") {
            ok = number(o.node_id) && o.node_id >= 1 && o.node_id <= 127;
        } else if (arg == "--starts-in-bootloader") {
            o.starts_in_bootloader = true;
        } else if (arg == "--block-status") {
            const auto v = value();
            // Splits at the first colon, so "3:5" gives index 3 and status 5; a missing colon, or
            // either half failing parse_number, rejects the option.
            const auto colon = v ? v->find(':') : std::string_view::npos;
            std::size_t index = 0;
            std::uint32_t status = 0;
            ok = colon != std::string_view::npos && parse_number(v->substr(0, colon), index) &&
                 parse_number(v->substr(colon + 1), status);
            if (ok)
                o.block_status.emplace_back(index, status);
        } else if (arg == "--record") {
            const auto v = value();
            ok = v.has_value();
            if (ok)
                o.record = std::string(*v);
        } else if (arg == "--wrong-key") {
            o.wrong_key = true;
        } else if (arg == "--partial-key") {
            o.partial_key = true;
        } else if (arg == "--corrupt-tag") {
            ok = number(o.corrupt_tag);
        } else if (arg == "--replay") {
            ok = number(o.replay);
        } else if (arg == "--type2") {
            ok = number(o.type2);
        } else if (arg == "--type3") {
            ok = number(o.type3);
        } else if (arg == "--close-after") {
            ok = number(o.close_after);
        } else if (arg == "--trickle") {
            unsigned ms = 0;
            // Capped at 10 seconds per byte. The value is stored even when it is rejected, but in
            // that case the whole parse fails.
            ok = number(ms) && ms <= 10000;
            o.trickle = std::chrono::milliseconds(ms);
        } else if (arg == "--sessions") {
            ok = number(o.sessions);
        } else if (arg == "--lifetime") {
            unsigned seconds = 0;
            // Lifetime must be from 1 to 3600 seconds.
            ok = number(seconds) && seconds >= 1 && seconds <= 3600;
            o.lifetime = std::chrono::seconds(seconds);
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage.data(), stdout);
            std::exit(0);
        } else {
            ok = false;
        }
        if (!ok) {
            fmt::print(stderr, "wrennet-device-sim: bad argument {}\n\n{}", arg, kUsage);
            return std::nullopt;
        }
    }
    return o;
}

// Only loopback addresses are served: the simulator never listens anywhere else.
std::expected<ws::SocketAddress, std::string> loopback_address(const std::string& text) {
    // Returns the first resolved address that is IPv4 with a top octet of 127, or the IPv6
    // loopback ::1; addresses that are not loopback are skipped.
    auto addresses = ws::resolve_socket_addresses(text);
    if (!addresses)
        return std::unexpected(fmt::format("{}: {}", text, addresses.error()));
    for (const auto& a : *addresses) {
        if (a.storage.ss_family == AF_INET &&
            (ntohl(reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr.s_addr) >> 24) == 127)
            return a;
        if (a.storage.ss_family == AF_INET6 &&
            IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr))
            return a;
    }
    return std::unexpected(fmt::format("{} is not a loopback address", text));
}

std::expected<Listener, std::string> open_listener(const std::string& text) {
    auto address = loopback_address(text);
    if (!address)
        return std::unexpected(address.error());
    return Listener::open(*address);
}

using Clock = std::chrono::steady_clock;

// Runs the relay: each connection first brings the device code; the relay then connects to the
// device and carries bytes both ways until either side closes.
class Relay {
  public:
    // device is the device listener's bound address, where each relayed connection is opened; code
    // is the six-byte device code that a client must send first.
    Relay(Listener listener, ws::SocketAddress device, std::string code)
        : listener_(std::move(listener)), device_(device), code_(std::move(code)) {}
    // Stopping in the destructor joins the thread, so destroying a Relay waits until its current
    // accept or poll wait ends.
    ~Relay() { stop(); }

    // Must be called at most once, because assigning to a std::thread that is still joinable
    // terminates the program.
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        // stop_ is atomic because the relay thread reads it. Accept and poll both time out every
        // 200 ms, so the thread sees the flag soon after it is set.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    const Listener& listener() const { return listener_; }

  private:
    // Serves one client at a time; another client waits in the listen backlog until pump returns.
    // A rejected or finished client socket closes when client goes out of scope at the end of the
    // iteration.
    void run() {
        while (!stop_) {
            auto client = listener_.accept(200ms);
            if (!client)
                continue;
            // The six code bytes are consumed here and are never forwarded, so the device receives
            // only the bytes that follow them.
            std::string code(6, '\0');
            auto read = client->read_exact(
                std::span(reinterpret_cast<std::uint8_t*>(code.data()), code.size()), 10s);
            if (!read) {
                fmt::print(stderr, "relay: no device code: {}\n", read.error());
                continue;
            }
            if (code != code_) {
                fmt::print(stderr, "relay: unknown device code\n");
                continue;
            }
            auto device = ws::connect_with_timeout(device_, 5s);
            if (!device) {
                fmt::print(stderr, "relay: cannot reach the device: {}\n", device.error());
                continue;
            }
            pump(*client, *device);
        }
    }

    // Copies bytes in both directions until either side closes or fails, or stop is set. recv uses
    // MSG_DONTWAIT, so a readiness report with no data gives EAGAIN and waits for the next poll
    // instead of blocking. HUP and ERR are treated as readable so that recv reports the end or the
    // error, which ends the pump.
    void pump(Socket& a, Socket& b) {
        std::array<std::uint8_t, 4096> buffer{};
        while (!stop_) {
            pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
            if (::poll(p, 2, 200) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                Socket& from = i == 0 ? a : b;
                Socket& to = i == 0 ? b : a;
                const ssize_t n = ::recv(from.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    return;  // either side gone: the relay drops both
                // Each chunk is written in full to the other side, within 10 seconds; a failed
                // write also ends the pump.
                if (n > 0 &&
                    !to.write_all(std::span(buffer.data(), static_cast<std::size_t>(n)), 10s))
                    return;
            }
        }
    }

    Listener listener_;
    ws::SocketAddress device_;
    std::string code_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Plays the device. One instance serves every connection in turn and keeps one SimulatedNode, so
// what the node holds carries over between connections, while frame numbers and queued answers are
// reset for each connection. options_ is a reference, so the Options passed in must outlive the
// simulator.
class DeviceSimulator {
  public:
    DeviceSimulator(const Options& options, const ws::Secret& secret)
        : options_(options), secret_(secret), node_(node_config(options)) {
        // Each --block-status entry scripts the flash status that the node reports for the block
        // with that index.
        for (const auto& [index, status] : options.block_status)
            node_.script_block(index, sim::FlashStep{0, 1, status});
    }

    // Serves one connection to its end, or until `end`.
    void serve(Socket socket, Clock::time_point end) {
        // end_ bounds run_session so that one connection cannot outlast the program's lifetime.
        end_ = end;
        DeviceEnd device(std::move(socket), secret_);
        // The host speaks first with its key; the fault switches below change how the device
        // answers it.
        auto host = device.read_host_key(10s);
        if (!host) {
            fmt::print(stderr, "device: no host key: {}\n", host.error());
            return;
        }
        // Sends only the first 20 bytes of the real key; the socket then closes when device is
        // destroyed on return.
        if (options_.partial_key) {
            (void)device.write(std::span(device.public_key().data(), 20));
            return;
        }
        // Answers with the key of a fresh random secret, which is therefore not the key in the
        // printed address, then keeps the connection open until the host closes it or 10 seconds
        // pass.
        if (options_.wrong_key) {
            const ws::PublicKey other = sim::wrennet::public_key_of(sim::wrennet::random_secret());
            (void)device.write(other);
            wait_for_close(device.socket());
            return;
        }
        // Normal path: send the real key, then key the session from the host's key.
        if (!device.write(device.public_key()) || !device.establish(*host)) {
            fmt::print(stderr, "device: key exchange failed\n");
            return;
        }
        // Frame numbering and queued answers start fresh for each connection, so fault counters
        // apply per connection and no answer left from an earlier host is sent.
        frames_sent_ = 0;
        pending_.clear();
        run_session(device);
    }

    // Overwrites FILE with the node's blocks, concatenated in program_data order with no
    // separators. It runs after every connection, so the file shows the latest state. If the file
    // cannot be opened, the writes do nothing.
    void write_record_file() const {
        if (!options_.record)
            return;
        std::ofstream out(*options_.record, std::ios::binary | std::ios::trunc);
        for (const auto& block : node_.program_data())
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size()));
    }

  private:
    // An answer from the node that waits for its send time.
    struct Pending {
        Clock::time_point due;
        sim::CanFrame frame;
    };

    // Only the node id and the bootloader start flag come from the options; every other node
    // setting keeps its default.
    static sim::NodeConfig node_config(const Options& options) {
        sim::NodeConfig config;
        config.node_id = options.node_id;
        config.starts_in_bootloader = options.starts_in_bootloader;
        return config;
    }

    // Discards incoming data until the peer closes or recv fails, or until 10 seconds have passed.
    static void wait_for_close(Socket& socket) {
        std::array<std::uint8_t, 256> sink{};
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            pollfd p{socket.fd(), POLLIN, 0};
            if (::poll(&p, 1, 200) > 0 && ::recv(socket.fd(), sink.data(), sink.size(), 0) <= 0)
                return;
        }
    }

    // Alternates between sending answers whose time has come and reading one record from the host.
    // The poll wait is the time until the next answer, capped at 200 ms so that end_ is checked
    // regularly. Example: an answer due in 37.2 ms rounds up to a 38 ms wait, and an overdue one
    // gives 0.
    void run_session(DeviceEnd& device) {
        while (Clock::now() < end_) {
            if (!send_due(device))
                return;
            int wait_ms = 200;
            if (!pending_.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    pending_.front().due - Clock::now());
                wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 200));
            }
            pollfd p{device.socket().fd(), POLLIN, 0};
            if (::poll(&p, 1, wait_ms) <= 0)
                continue;
            // Once poll reports data, one whole sealed frame is read with a 10-second limit, and
            // the loop waits that long if the rest of the frame is slow to arrive.
            auto record = device.read_record(10s);
            if (!record) {
                // A plain end of stream from the host ends the session quietly; other errors, such
                // as a frame that does not open, are printed first.
                if (record.error() != common::kEndOfStreamText)
                    fmt::print(stderr, "device: {}\n", record.error());
                return;
            }
            on_record(*record);
        }
    }

    // Only records of type 1 carry CAN frames; all other record types are ignored.
    void on_record(const sim::wrennet::FrameRecord& record) {
        if (record.record_type != 1)
            return;
        const bool extended = (record.flags & wren::protocol::kFlagExtended) != 0;
        sim::CanFrame frame;
        frame.extended = extended;
        // Masks the id to 29 bits for an extended frame and to 11 bits for a standard one, so
        // 0x12345678 sent as standard becomes 0x678.
        frame.id = record.can_id & (extended ? 0x1FFFFFFFu : 0x7FFu);
        // At most 8 data bytes are taken, even when the record's length field says more.
        const std::size_t len = std::min<std::size_t>(record.length, 8);
        frame.data.assign(record.data.begin(), record.data.begin() + static_cast<long>(len));
        const auto now = Clock::now();
        // Each reply is scheduled at now plus its delay. upper_bound inserts it after any entry
        // with the same due time, so replies due together go out in the order the node gave them
        // and pending_ stays sorted.
        for (auto& reply : node_.on_frame(frame, common::steady_clock().now())) {
            if (reply.kind != sim::Reply::Kind::Frame)
                continue;  // a bus error has no form on this link
            const auto due = now + reply.delay;
            const auto at =
                std::upper_bound(pending_.begin(), pending_.end(), due,
                                 [](Clock::time_point t, const Pending& p) { return t < p.due; });
            pending_.insert(at, Pending{due, std::move(reply.frame)});
        }
    }

    // Sends every answer that is due; false when the connection is to end.
    bool send_due(DeviceEnd& device) {
        while (!pending_.empty() && pending_.front().due <= Clock::now()) {
            // The frame is moved out before erase, which destroys the entry.
            const sim::CanFrame frame = std::move(pending_.front().frame);
            pending_.erase(pending_.begin());
            if (!send_frame(device, frame))
                return false;
        }
        return true;
    }

    // Numbers frames from 1 on each connection and applies the fault switches to the n-th frame.
    // If type2 and type3 name the same frame, only one extra record, of type 2, is sent. The extra
    // record is sealed with the same session before the real frame.
    bool send_frame(DeviceEnd& device, const sim::CanFrame& frame) {
        const std::size_t n = ++frames_sent_;
        const auto record = sim::wrennet::device_record(
            frame.id, frame.data, 1, frame.extended ? wren::protocol::kFlagExtended : 0);
        if (n == options_.type2 || n == options_.type3) {
            auto extra = record;
            extra.record_type = n == options_.type2 ? 2 : 3;
            if (!write(device, device.seal(extra)))
                return false;
        }
        auto bytes = device.seal(record);
        // Flips the lowest bit of byte 80 of the sealed bytes.
        if (n == options_.corrupt_tag)
            bytes[80] ^= 0x01;
        if (!write(device, bytes))
            return false;
        // A replay sends the identical sealed bytes a second time.
        if (n == options_.replay && !write(device, bytes))
            return false;
        // Returning false after the close_after frame ends run_session, and the socket closes when
        // serve returns; that frame itself has already been sent.
        return n != options_.close_after;
    }

    // With trickle set, writes one byte at a time and sleeps after each one, the last included; a
    // 100-byte frame at --trickle 5 takes at least 500 ms.
    bool write(DeviceEnd& device, const ws::SealedFrameBytes& bytes) {
        if (options_.trickle.count() == 0)
            return device.write(bytes).has_value();
        for (const std::uint8_t byte : bytes) {
            if (!device.write(std::span(&byte, 1)))
                return false;
            std::this_thread::sleep_for(options_.trickle);
        }
        return true;
    }

    const Options& options_;
    const ws::Secret secret_;
    sim::SimulatedNode node_;
    Clock::time_point end_{};
    std::size_t frames_sent_ = 0;
    std::vector<Pending> pending_;  // ordered by due time
};

int run(const Options& options) {
    auto device_listener = options.listen ? open_listener(*options.listen)
                                          : Listener::open_free_loopback(ws::kDevicePort);
    if (!device_listener) {
        fmt::print(stderr, "wrennet-device-sim: {}\n", device_listener.error());
        return 3;
    }
    // One key serves every connection, so the printed W1 address stays valid for all sessions.
    const ws::Secret secret = sim::wrennet::random_secret();
    const ws::PublicKey key = sim::wrennet::public_key_of(secret);

    std::optional<Relay> relay;
    if (options.relay) {
        auto relay_listener = open_listener(options.relay_listen);
        if (!relay_listener) {
            fmt::print(stderr, "wrennet-device-sim: {}\n", relay_listener.error());
            return 3;
        }
        // The relay forwards to the device listener's bound address, so a random or ephemeral
        // device address works too.
        relay.emplace(std::move(*relay_listener), device_listener->address(), options.device_code);
    }

    fmt::print("device listening on {}\n", device_listener->address().text());
    if (relay)
        fmt::print("relay listening on {}\n", relay->listener().address().text());
    // The W1 address is printed last and stdout is flushed, so a process reading the output can
    // act as soon as that line appears.
    fmt::print("{}\n", relay ? sim::wrennet::relay_w1_address(options.device_code, key)
                             : sim::wrennet::direct_w1_address(device_listener->ipv4(), key));
    std::fflush(stdout);
    // The relay thread starts only after the addresses have been printed.
    if (relay)
        relay->start();

    DeviceSimulator device(options, secret);
    const auto end = Clock::now() + options.lifetime;
    std::size_t sessions = 0;
    // Every accepted connection counts toward --sessions, including one whose key exchange failed;
    // accept's 200 ms timeout lets the lifetime be checked while no one connects.
    while (Clock::now() < end && (options.sessions == 0 || sessions < options.sessions)) {
        auto socket = device_listener->accept(200ms);
        if (!socket)
            continue;
        device.serve(std::move(*socket), end);
        device.write_record_file();
        ++sessions;
    }
    // Leaving run destroys the relay, whose destructor stops its thread and joins it.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Bad arguments exit with code 2 before any socket is opened.
    const auto options = parse_options(argc, argv);
    if (!options)
        return 2;
    return run(*options);
}
