#pragma once

// Unit USB: finding dock devices by their interface class GUID, reading a
// device's configuration descriptor set, and the text of the last error.
// All platform access goes through kv5usb::CurrentUsbDriver().
//
// Device paths are 8-bit texts as the driver reports them. In a QString they
// are held one character per byte (Latin-1), so QString::toLatin1() gives the
// driver's bytes back unchanged.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <cstddef>
#include <cstdint>

// --- I/O control code ---------------------------------------------------------

// The platform's rule for I/O control codes.
constexpr std::uint32_t CtlCode(std::uint32_t DeviceType, std::uint32_t Function, std::uint32_t Method,
                                std::uint32_t Access)
{
    return (DeviceType << 16) | (Access << 14) | (Function << 2) | Method;
}

inline constexpr std::uint32_t FILE_DEVICE_UNKNOWN = 0x22;
inline constexpr std::uint32_t METHOD_BUFFERED = 0;
inline constexpr std::uint32_t FILE_ANY_ACCESS = 0;

// Asks the dock driver for the device's configuration descriptor set.
inline constexpr std::uint32_t IOCTL_GET_DEVICE_INFO =
    CtlCode(FILE_DEVICE_UNKNOWN, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_GET_DEVICE_INFO == 0x00220000);

// --- device interface class GUIDs ----------------------------------------------

// One per device model (TDeviceType row, ordinal in brackets).
inline constexpr QUuid ArdentrixInterfaceGuid{0x6EE29A82, 0x690F, 0x11D8, 0xA0, 0x41, 0x00,
                                              0x30,       0xBD,   0x03,   0x5F, 0x12};  // tpArdentrix (0)
inline constexpr QUuid QZArdentrixInterfaceGuid{0x0F690300, 0x54BE, 0x11D9, 0xA0, 0x41, 0x00,
                                                0x30,       0xBD,   0x03,   0x5F, 0x12};  // tpQZArdentrix (1)
inline constexpr QUuid BrevicoreInterfaceGuid{0x17C13E00, 0x54BE, 0x11D8, 0xA0, 0x41, 0x00,
                                              0x30,       0xBD,   0x03,   0x5F, 0x12};  // tpBrevicore (2)
inline constexpr QUuid VeltronaKV5InterfaceGuid{0xD9A037FA, 0x4214, 0x4A73, 0x80, 0x55, 0xCD,
                                                0x99,       0xED,   0xDE,   0xD5, 0x0D};  // tpVeltronaKV5 (3)
inline constexpr QUuid ZRTInterfaceGuid{0x2C831E0D, 0xE8E9, 0x476A, 0x99, 0xF5, 0x69,
                                        0x54,       0xE3,   0x47,   0x5E, 0x6B};  // tpZRT (4)

// The interface class GUID of the device type with this ordinal; every
// ordinal outside 0..3 gives the tpZRT GUID.
QUuid InterfaceGuidOfDeviceType(int Ordinal);

// --- descriptor table ------------------------------------------------------------

// The size of the descriptor buffer that GetUSBDeviceInfo fills.
inline constexpr std::size_t USB_DESCRIPTOR_BUFFER_SIZE = 256;
using UsbDescriptorBuffer = std::array<std::uint8_t, USB_DESCRIPTOR_BUFFER_SIZE>;

// Index of a configuration descriptor set: byte offsets into the buffer that
// was walked, Empty (-1) for a slot that holds nothing. Valid only while that
// buffer is unchanged.
//
// A recorded interface has at least its first 5 bytes (through bNumEndpoints)
// inside the data the driver returned, a recorded endpoint all 7 bytes of a
// standard endpoint descriptor, so they can be read without further checks.
struct TUSBDeviceInfo {
    static constexpr int Empty = -1;
    static constexpr int MaxInterfaces = 9;
    static constexpr int MaxEndpoints = 9;
    static constexpr int InterfaceSize = 5;  // bytes of an interface descriptor that are used
    static constexpr int EndpointSize = 7;

    // The configuration descriptor: offset 0 after a walk.
    int Config = Empty;
    // Slots 1 to 9 (slot 0 is never used): the interface descriptors in buffer
    // order. Interfaces[1] is the first, whose bNumEndpoints gives the number
    // of pipes.
    std::array<int, MaxInterfaces + 1> Interfaces{Empty, Empty, Empty, Empty, Empty, Empty, Empty, Empty, Empty, Empty};
    // Slots 0 to 8: the endpoint descriptors of an interface in buffer order.
    // Every interface writes its endpoints from slot 0 again, so after the walk
    // slots 0..EndpointCount-1 hold the last interface's endpoints (and higher
    // slots whatever an earlier, longer interface left there).
    std::array<int, MaxEndpoints> Endpoints{Empty, Empty, Empty, Empty, Empty, Empty, Empty, Empty, Empty};
    int InterfaceCount = 0;  // interface slots filled
    int EndpointCount = 0;   // endpoints recorded for the last interface
    int Length = 0;          // bytes of the set that were looked at: the driver's count, at most 256
    int End = 0;             // offset at which the walk stopped
};

// Indexes the configuration descriptor set in Data[0 .. Length-1] (only the
// first 256 bytes count). No byte at or beyond Length is read. Offsets in the
// result are relative to Data.
TUSBDeviceInfo IndexDescriptorSet(const std::uint8_t* Data, std::size_t Length);

// --- functions -----------------------------------------------------------------

// Clears List, then appends the path of every present device interface of
// class Guid, in the driver's order. 0 when the enumeration ran (also when it
// found nothing), -1 when the class query failed; List is then empty.
int GetUSBDeviceList(const QUuid& Guid, QStringList& List);

// Opens the device at DevicePath, reads its configuration descriptor set into
// Buffer and indexes it into Info. True when the driver answered the request.
// A path that cannot be opened shows "Failed to open device" and gives false
// with Buffer and Info untouched; a failed request gives false with Info
// untouched (Buffer may hold whatever the driver left in it).
bool GetUSBDeviceInfo(const QByteArray& DevicePath, UsbDescriptorBuffer& Buffer, TUSBDeviceInfo& Info);

// "Error(<code>) - <system text>" for the calling thread's last error; nothing
// follows ") - " when the system has no text for the code.
QString GetLastErrorText();
