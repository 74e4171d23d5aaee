#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

// The configuration descriptor set a KV5 dock reports: one interface with four
// bulk endpoints, pipe 0 OUT (user data), 1 IN (user data), 2 IN (control),
// 3 OUT (control), each with wMaxPacketSize MaxPacket. The simulated docks
// report it; tests build on it.
QByteArray Kv5DockDescriptorSet(std::uint16_t MaxPacket = 64);

// The checks every driver makes of a descriptor request before it answers:
// the code must be IOCTL_GET_DEVICE_INFO (else USB_ERROR_INVALID_FUNCTION)
// and there must be a buffer for Size bytes (else
// USB_ERROR_INVALID_PARAMETER). False with the calling thread's last error set.
bool CheckDescriptorRequest(std::uint32_t Code, const std::uint8_t* Buffer, std::uint32_t Size);

// Answers a checked descriptor request with Set: at most Size and
// USB_DESCRIPTOR_BUFFER_SIZE bytes of it into Buffer. Returns how many.
std::uint32_t CopyDescriptorSet(const QByteArray& Set, std::uint8_t* Buffer, std::uint32_t Size);

// One pipe of a device: the direction and packet size its endpoint
// descriptor gives.
struct PipeEndpoint {
    bool In = false;     // bit 7 of bEndpointAddress: device to host
    int PacketSize = 0;  // wMaxPacketSize (bits 0-10); 0 when the descriptor is cut short before it
};

// The pipes of a descriptor set as the dock driver numbers them: the endpoint
// descriptors of the interface that follows the configuration descriptor, in
// buffer order, as many as its bNumEndpoints says. A malformed set gives fewer
// pipes (or none); no byte beyond the set is read.
std::vector<PipeEndpoint> PipeEndpointsOf(const QByteArray& Set);
