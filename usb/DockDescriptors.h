#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

// The configuration descriptor set a KV5 dock reports: one interface with four
// bulk endpoints, pipe 0 OUT (user data), 1 IN (user data), 2 IN (control),
// 3 OUT (control), each with wMaxPacketSize MaxPacket. The simulated docks
// report it; tests build on it.
QByteArray Kv5DockDescriptorSet(std::uint16_t MaxPacket = 64);

// One pipe of a device: the direction and packet size its endpoint
// descriptor gives.
struct TPipeEndpoint {
    bool In = false;     // bit 7 of bEndpointAddress: device to host
    int PacketSize = 0;  // wMaxPacketSize (bits 0-10); 0 when the descriptor is cut short before it
};

// The pipes of a descriptor set as the dock driver numbers them: the endpoint
// descriptors of the interface that follows the configuration descriptor, in
// buffer order, as many as its bNumEndpoints says. A malformed set gives fewer
// pipes (or none); no byte beyond the set is read.
std::vector<TPipeEndpoint> PipeEndpointsOf(const QByteArray& Set);
