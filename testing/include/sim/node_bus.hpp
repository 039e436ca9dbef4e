#pragma once

#include "sim/scripted_bus.hpp"
#include "sim/simulated_node.hpp"

namespace sim {

// Puts the node on the bus: every frame sent on the bus reaches the node at the bus's virtual
// time, its answers and receive errors are queued for the client, and a send error it asks for
// fails that send. Both must outlive the bus's use.
void attach(ScriptedBus& bus, SimulatedNode& node);

}  // namespace sim
