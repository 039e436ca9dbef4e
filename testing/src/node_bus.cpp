/*
 * Connects a SimulatedNode to a ScriptedBus through the bus's send hook. Each frame the bus sends
 * goes to the node, and each of the node's replies is queued as a frame, queued as a receive
 * error, or turned into a failed send.
 */
#include "sim/node_bus.hpp"

namespace sim {

void attach(ScriptedBus& bus, SimulatedNode& node) {
    bus.set_send_hook(
        [&node](const CanFrame& sent, ScriptedBus& b) -> std::expected<void, CanError> {
            // Starts as success. Each SendError reply overwrites it, so the last one wins, while
            // frames and receive errors are queued regardless.
            std::expected<void, CanError> result;
            for (auto& reply : node.on_frame(sent, b.clock().now())) {
                switch (reply.kind) {
                    case Reply::Kind::Frame:
                        b.queue(std::move(reply.frame), reply.delay);
                        break;
                    case Reply::Kind::ReceiveError:
                        b.queue_error(std::move(reply.error), reply.delay);
                        break;
                    case Reply::Kind::SendError:
                        result = std::unexpected(std::move(reply.error));
                        break;
                }
            }
            return result;
        });
}

}  // namespace sim
