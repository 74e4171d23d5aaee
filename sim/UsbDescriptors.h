#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace sim {

// The configuration descriptor set of a KV5 dock: one interface with four bulk
// endpoints, pipe 0 OUT (user data), 1 IN (user data), 2 IN (control),
// 3 OUT (control), wMaxPacketSize maxPacket each.
QByteArray kv5DockDescriptors(std::uint16_t maxPacket = 64);

// The pipes of a descriptor set, true for an IN pipe: the endpoints of its
// first interface in buffer order (bit 7 of bEndpointAddress). A malformed set
// gives fewer pipes or none; no byte beyond the set is read.
std::vector<bool> pipeDirections(const QByteArray& descriptors);

}  // namespace sim
