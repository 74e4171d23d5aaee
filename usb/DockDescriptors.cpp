/*
 * Builds, hands out and decodes USB configuration descriptor sets, the bytes that say which pipes
 * a dock has. A request goes through CheckDescriptorRequest first, since CopyDescriptorSet does
 * not test the buffer itself; PipeEndpointsOf reads such a set back into pipes. Nothing is kept
 * between calls except the last error that a refused request sets.
 */
#include "usb/DockDescriptors.h"

#include "usb/USB.h"
#include "usb/UsbDriver.h"

#include <algorithm>
#include <cstring>

QByteArray Kv5DockDescriptorSet(std::uint16_t MaxPacket)
{
    const char Lo = static_cast<char>(MaxPacket & 0xFF);
    const char Hi = static_cast<char>(MaxPacket >> 8);
    // 46 is the length of the whole set: 9 + 9 + 4 * 7. A further endpoint changes it and the 4 in
    // the interface descriptor.
    const char Configuration[] = {9, 2, 46, 0, 1, 1, 0, char(0x80), 50};
    const char Interface[] = {9, 4, 0, 0, 4, char(0xFF), 0, 0, 0};
    QByteArray Set;
    Set.append(Configuration, sizeof Configuration);
    Set.append(Interface, sizeof Interface);
    for (const char Address : {char(0x01), char(0x81), char(0x82), char(0x02)}) {
        const char Endpoint[] = {7, 5, Address, 2, Lo, Hi, 0};
        Set.append(Endpoint, sizeof Endpoint);
    }
    return Set;
}

bool CheckDescriptorRequest(std::uint32_t Code, const std::uint8_t* Buffer, std::uint32_t Size)
{
    if (Code != IOCTL_GET_DEVICE_INFO) {
        kv5usb::SetLastUsbError(kv5usb::USB_ERROR_INVALID_FUNCTION);
        return false;
    }
    if (Buffer == nullptr && Size > 0) {
        kv5usb::SetLastUsbError(kv5usb::USB_ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

std::uint32_t CopyDescriptorSet(const QByteArray& Set, std::uint8_t* Buffer, std::uint32_t Size)
{
    const auto Count = std::min(
        {static_cast<std::uint32_t>(Set.size()), Size, static_cast<std::uint32_t>(USB_DESCRIPTOR_BUFFER_SIZE)});
    // A null buffer passes the check only with Size 0; Count is then 0 and memcpy is not reached.
    if (Count > 0)
        std::memcpy(Buffer, Set.constData(), Count);
    return Count;
}

std::vector<PipeEndpoint> PipeEndpointsOf(const QByteArray& Set)
{
    std::vector<PipeEndpoint> Pipes;
    const qsizetype Size = Set.size();
    auto Byte = [&Set](qsizetype At) { return static_cast<std::uint8_t>(Set.at(At)); };

    if (Size < 1 || Byte(0) == 0)
        return Pipes;
    qsizetype Pos = Byte(0);                // the first interface follows the configuration
    if (Pos + 4 >= Size || Byte(Pos) == 0)  // its bNumEndpoints is at offset 4
        return Pipes;
    const int Count = Byte(Pos + 4);
    // A descriptor's first byte is its length and so the step to the next: in the set built above,
    // the interface is at 9 and the endpoints at 18, 25, 32 and 39. A length of 0 would not
    // advance, hence the tests for it.
    Pos += Byte(Pos);
    for (int i = 0; i < Count; ++i) {
        if (Pos + 2 >= Size || Byte(Pos) == 0)  // bEndpointAddress is at offset 2
            break;
        PipeEndpoint Pipe;
        Pipe.In = (Byte(Pos + 2) & 0x80) != 0;
        if (Pos + 5 < Size)  // wMaxPacketSize is at offsets 4 and 5
            Pipe.PacketSize = (Byte(Pos + 4) | (Byte(Pos + 5) << 8)) & 0x7FF;
        Pipes.push_back(Pipe);
        Pos += Byte(Pos);
    }
    return Pipes;
}
