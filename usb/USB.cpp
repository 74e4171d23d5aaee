/*
 * Finds docks and maps out their descriptors: a model ordinal selects a GUID, the GUID yields
 * device paths, and a path yields raw descriptor bytes that IndexDescriptorSet turns into offsets.
 * The indexing works on the bytes passed in alone and calls no driver. No state is kept here
 * between calls; the driver's error code stays in the last USB error, so GetLastErrorText has to
 * run before another USB call replaces it.
 */
#include "usb/USB.h"

#include "platform/MessageSink.h"
#include "usb/UsbDriver.h"

#include <algorithm>

QUuid InterfaceGuidOfDeviceType(int Ordinal)
{
    switch (Ordinal) {
    case 0:
        return ArdentrixInterfaceGuid;
    case 1:
        return QZArdentrixInterfaceGuid;
    case 2:
        return BrevicoreInterfaceGuid;
    case 3:
        return VeltronaKV5InterfaceGuid;
    default:
        return ZRTInterfaceGuid;
    }
}

int GetUSBDeviceList(const QUuid& Guid, QStringList& List)
{
    List.clear();
    kv5usb::UsbDriver& Driver = kv5usb::CurrentUsbDriver();

    QList<QByteArray> Paths;
    if (!Driver.ListInterfaces(Guid, Paths))
        return -1;
    for (const QByteArray& Path : Paths)
        List.append(QString::fromLatin1(Path));
    return 0;
}

TUSBDeviceInfo IndexDescriptorSet(const std::uint8_t* Data, std::size_t Length)
{
    TUSBDeviceInfo Info;
    const std::size_t Limit = std::min(Length, USB_DESCRIPTOR_BUFFER_SIZE);
    Info.Length = static_cast<int>(Limit);
    Info.Config = 0;
    // A first byte of 0 is a bLength of 0, which would give the walk no way forward; the result
    // then has no interfaces.
    if (Limit == 0 || Data[0] == 0)
        return Info;

    // wTotalLength bounds the interfaces; when the configuration descriptor is
    // cut short before it, the data does.
    std::size_t Total = Limit;
    if (Limit >= 4)
        Total = static_cast<std::size_t>(Data[2]) | (static_cast<std::size_t>(Data[3]) << 8);

    std::size_t Pos = Data[0];
    bool Stop = false;
    // For a set of 32 bytes with a 9-byte configuration, a 9-byte interface and two 7-byte
    // endpoints, Pos runs 9, 18, 25, 32: the interface is recorded at 9, the endpoints at 18 and
    // 25, and End is 32. Total can exceed Limit when the data was cut short, hence both tests.
    while (!Stop && Pos < Total && Pos < Limit) {
        // The next interface: its bNumEndpoints (offset 4) must be in the data.
        if (Info.InterfaceCount == TUSBDeviceInfo::MaxInterfaces || Pos + TUSBDeviceInfo::InterfaceSize > Limit
            || Data[Pos] == 0)
            break;
        Info.Interfaces[static_cast<std::size_t>(++Info.InterfaceCount)] = static_cast<int>(Pos);
        const int NumEndpoints = Data[Pos + 4];
        Pos += Data[Pos];

        // Its endpoints, from slot 0 again.
        Info.EndpointCount = 0;
        for (int i = 0; i < NumEndpoints; ++i) {
            if (i == TUSBDeviceInfo::MaxEndpoints || Pos + TUSBDeviceInfo::EndpointSize > Limit || Data[Pos] == 0) {
                // The break leaves only the endpoint loop; without Stop the outer loop would take
                // the bytes at Pos for another interface.
                Stop = true;
                break;
            }
            Info.Endpoints[static_cast<std::size_t>(i)] = static_cast<int>(Pos);
            Info.EndpointCount = i + 1;
            Pos += Data[Pos];
        }
    }
    Info.End = static_cast<int>(Pos);
    return Info;
}

bool GetUSBDeviceInfo(const QByteArray& DevicePath, UsbDescriptorBuffer& Buffer, TUSBDeviceInfo& Info)
{
    kv5usb::UsbDriver& Driver = kv5usb::CurrentUsbDriver();

    // What goes into the buffer carries no meaning; the driver overwrites it.
    std::uint32_t Returned = 0;
    const auto Result = Driver.ReadDescriptorSet(DevicePath, IOCTL_GET_DEVICE_INFO, Buffer.data(),
                                                 static_cast<std::uint32_t>(Buffer.size()), Returned);
    if (Result == kv5usb::UsbDriver::InfoResult::OpenFailed) {
        // Kept across the message, so that the caller still finds the reason for the failed open
        // whatever ShowMessage does to the last error.
        const std::uint32_t Error = kv5usb::GetLastUsbError();
        platform::ShowMessage(QStringLiteral("Failed to open device"));
        kv5usb::SetLastUsbError(Error);
        return false;
    }
    const bool Ok = Result == kv5usb::UsbDriver::InfoResult::Read;
    if (Ok)
        Info = IndexDescriptorSet(Buffer.data(), std::min<std::size_t>(Returned, Buffer.size()));
    return Ok;
}

QString GetLastErrorText()
{
    const std::uint32_t Code = kv5usb::GetLastUsbError();
    return QStringLiteral("Error(") + QString::number(Code) + QStringLiteral(") - ") + kv5usb::SystemErrorText(Code);
}
