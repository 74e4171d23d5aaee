// USB descriptor walk: any bytes a driver hands back are indexed without a
// read outside them, every recorded descriptor lies whole inside the data, the
// same table comes out of GetUSBDeviceInfo on a device that reports those
// bytes, and the pipes are made from it the way TUSBDevice does.

#include "usb/USB.h"
#include "usb/USBPipe.h"
#include "usb/UsbBackendChoice.h"
#include "usb/UsbDriver.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

[[noreturn]] void Fail(const char* What, int Value)
{
    std::fprintf(stderr, "descriptor walk: %s (%d)\n", What, Value);
    std::abort();
}

// A recorded descriptor of Need bytes at Offset lies inside the walked data.
void CheckInside(const TUSBDeviceInfo& Info, int Offset, int Need, const char* What)
{
    if (Offset < 0 || Offset + Need > Info.Length)
        Fail(What, Offset);
}

void CheckTable(const TUSBDeviceInfo& Info, std::size_t Length)
{
    if (Info.Length != static_cast<int>(std::min(Length, USB_DESCRIPTOR_BUFFER_SIZE)))
        Fail("length", Info.Length);
    if (Info.Config != 0)
        Fail("configuration offset", Info.Config);
    if (Info.InterfaceCount < 0 || Info.InterfaceCount > TUSBDeviceInfo::MaxInterfaces)
        Fail("interface count", Info.InterfaceCount);
    if (Info.EndpointCount < 0 || Info.EndpointCount > TUSBDeviceInfo::MaxEndpoints)
        Fail("endpoint count", Info.EndpointCount);
    if (Info.Interfaces[0] != TUSBDeviceInfo::Empty)
        Fail("interface slot 0 used", Info.Interfaces[0]);

    int Previous = 0;
    for (int i = 1; i <= TUSBDeviceInfo::MaxInterfaces; ++i) {
        const int At = Info.Interfaces[static_cast<std::size_t>(i)];
        if (i > Info.InterfaceCount) {
            if (At != TUSBDeviceInfo::Empty)
                Fail("interface beyond the count", i);
            continue;
        }
        CheckInside(Info, At, TUSBDeviceInfo::InterfaceSize, "interface outside the data");
        if (At <= Previous)
            Fail("interfaces out of buffer order", At);
        Previous = At;
    }
    for (int i = 0; i < TUSBDeviceInfo::MaxEndpoints; ++i) {
        const int At = Info.Endpoints[static_cast<std::size_t>(i)];
        if (At == TUSBDeviceInfo::Empty) {
            if (i < Info.EndpointCount)
                Fail("recorded endpoint slot empty", i);
            continue;
        }
        CheckInside(Info, At, TUSBDeviceInfo::EndpointSize, "endpoint outside the data");
    }
    if (Info.End < 0)
        Fail("walk end", Info.End);
}

bool SameTable(const TUSBDeviceInfo& A, const TUSBDeviceInfo& B)
{
    return A.Config == B.Config && A.Interfaces == B.Interfaces && A.Endpoints == B.Endpoints
        && A.InterfaceCount == B.InterfaceCount && A.EndpointCount == B.EndpointCount && A.Length == B.Length
        && A.End == B.End;
}

// A driver with one device, which answers the descriptor request with the
// bytes it is given (as many as fit the caller's buffer).
class OneDeviceDriver : public kv5usb::UsbDriver {
public:
    QByteArray Descriptors;

    bool ListInterfaces(const QUuid&, QList<QByteArray>& Paths) override
    {
        Paths.clear();
        return true;
    }
    InfoResult ReadDescriptorSet(const QByteArray&, std::uint32_t Code, std::uint8_t* Buffer, std::uint32_t Size,
                                 std::uint32_t& Returned) override
    {
        if (Code != IOCTL_GET_DEVICE_INFO)
            Fail("unexpected I/O control", static_cast<int>(Code));
        Returned = std::min(static_cast<std::uint32_t>(Descriptors.size()), Size);
        std::copy_n(Descriptors.constData(), Returned, Buffer);
        return InfoResult::Read;
    }
    Handle OpenPipe(const QByteArray&) override { return InvalidHandle; }
    bool ReadPipe(Handle, std::uint8_t*, std::uint32_t, std::uint32_t&) override { return false; }
    bool WritePipe(Handle, const std::uint8_t*, std::uint32_t, std::uint32_t&) override { return false; }
    bool ClosePipe(Handle) override { return true; }
};

// GetUSBDeviceInfo on a device that reports Set indexes it as the walk does.
void CheckDeviceInfo(const QByteArray& Set, const TUSBDeviceInfo& Expected)
{
    static OneDeviceDriver* const Driver = [] {
        auto* D = new OneDeviceDriver;
        kv5usb::UseUsbDriver(D);
        return D;
    }();
    Driver->Descriptors = Set;
    UsbDescriptorBuffer Buffer;
    Buffer.fill(0x5A);
    TUSBDeviceInfo Info;
    if (!GetUSBDeviceInfo(QByteArrayLiteral("fuzz-device"), Buffer, Info))
        Fail("descriptor request failed", 0);
    if (!SameTable(Info, Expected))
        Fail("GetUSBDeviceInfo indexed the set differently", Info.End);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Length)
{
    // The walk over exactly the bytes given: nothing past them may be read.
    const TUSBDeviceInfo Exact = IndexDescriptorSet(Data, Length);
    CheckTable(Exact, Length);

    // As GetUSBDeviceInfo runs it: the driver's bytes in the 256-byte buffer,
    // the rest of which holds what was there before.
    UsbDescriptorBuffer Buffer;
    Buffer.fill(0xA5);
    const std::size_t Returned = std::min(Length, Buffer.size());
    std::copy_n(Data, Returned, Buffer.begin());
    const TUSBDeviceInfo Info = IndexDescriptorSet(Buffer.data(), Returned);
    CheckTable(Info, Returned);
    if (Info.End != Exact.End || Info.InterfaceCount != Exact.InterfaceCount)
        Fail("the walk depends on bytes past the data", Info.End);

    // The whole input: the request hands over no more than the buffer takes.
    CheckDeviceInfo(QByteArray(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Length)), Info);

    // The pipes TUSBDevice makes from it: the count from the first interface,
    // each endpoint copied out of the buffer when the walk reached it.
    if (Info.Interfaces[1] == TUSBDeviceInfo::Empty)
        return 0;
    const int Count = Buffer[static_cast<std::size_t>(Info.Interfaces[1] + 4)];
    for (int i = 0; i < Count && i < TUSBDeviceInfo::MaxEndpoints; ++i) {
        UsbEndpointDescriptor Endpoint{};
        const int At = Info.Endpoints[static_cast<std::size_t>(i)];
        if (At != TUSBDeviceInfo::Empty && At + static_cast<int>(Endpoint.size()) <= static_cast<int>(Buffer.size()))
            std::copy_n(Buffer.begin() + At, Endpoint.size(), Endpoint.begin());
        const int MaxPacket = Endpoint[4] | (Endpoint[5] << 8);
        if (MaxPacket < 0 || MaxPacket > 0xFFFF)
            Fail("packet size", MaxPacket);
    }
    return 0;
}
