#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

// The device-installation services and the dock maker's USB driver, as the
// USB transport sees them: present device interfaces listed by class GUID,
// the device and each of its pipes opened as files, one I/O control that
// returns the configuration descriptor set, and reads that return what is
// waiting (0 bytes when nothing is) rather than block.
//
// Every call may run on the GUI thread or on a device's polling thread. A
// failed call sets the calling thread's last error (SetLastUsbError).
// One driver is installed at start-up (InstallUsbDriver); nothing else in the
// program knows which.
class UsbDriver {
public:
    using Handle = std::intptr_t;
    using DeviceInfoSet = std::intptr_t;
    static constexpr Handle InvalidHandle = -1;
    static constexpr DeviceInfoSet InvalidSet = -1;

    virtual ~UsbDriver() = default;

    // --- device-installation services --------------------------------------
    // A snapshot of the present interfaces of class Guid, or InvalidSet.
    virtual DeviceInfoSet GetClassDevices(const QUuid& Guid) = 0;
    // True while Index names an interface of the set; false past the last one.
    virtual bool EnumDeviceInterface(DeviceInfoSet Set, std::uint32_t Index) = 0;
    // The interface path of member Index; false when its detail cannot be read.
    virtual bool GetDeviceInterfacePath(DeviceInfoSet Set, std::uint32_t Index, QByteArray& Path) = 0;
    virtual void DestroyDeviceInfoList(DeviceInfoSet Set) = 0;

    // --- files --------------------------------------------------------------
    // Opens a device path or a pipe path (device path + "\\PIPE" + two hex digits).
    virtual Handle CreateFile(const QByteArray& Path) = 0;
    virtual bool DeviceIoControl(Handle File, std::uint32_t Code, std::uint8_t* Buffer, std::uint32_t InSize,
                                 std::uint32_t OutSize, std::uint32_t& Returned) = 0;
    virtual bool ReadFile(Handle File, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) = 0;
    virtual bool WriteFile(Handle File, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) = 0;
    virtual bool CloseHandle(Handle File) = 0;

    // --- waiting for input ----------------------------------------------------
    // Runs on a device's polling thread and BLOCKS it: returns once one of the
    // Count files in Files has bytes waiting to be read, or a read of one of
    // them would fail at once (closed, unplugged, unknown), or Wake is true, or
    // TimeoutMs (>= 0) have passed. True unless the time ran out. The caller
    // then reads as usual; a spurious return is harmless. Count may be 0 (then
    // only Wake or the time ends the wait). Files may be closed by another
    // thread during the wait; that must end it.
    // Default, for a driver that cannot tell when data comes: waits at most
    // 1 ms (not at all when Wake is already set), so the caller polls.
    virtual bool WaitForInput(const Handle* Files, std::size_t Count, const std::atomic<bool>& Wake, int TimeoutMs);
    // Any thread (the GUI thread queueing output, a device changing state);
    // never blocks for long: makes every WaitForInput under way look at its
    // Wake flag again. The caller sets the flag first. Default: nothing (the
    // default wait ends within 1 ms anyway).
    virtual void WakeInputWaits() { }

    // True only for a bus that simulates its devices in this process (no real
    // dock can be behind it). The boot-kernel choice relies on it: a stand-in
    // kernel goes to a simulated dock only. A driver for real devices keeps false.
    virtual bool IsSimulated() const { return false; }
};

// The installed driver. Until one is installed, a driver that finds no
// device and opens nothing stands in.
UsbDriver& CurrentUsbDriver();
void InstallUsbDriver(UsbDriver* Driver);

// The calling thread's last error code.
std::uint32_t GetLastUsbError();
void SetLastUsbError(std::uint32_t Code);

// System error codes the USB layer meets.
enum UsbErrorCode : std::uint32_t {
    USB_ERROR_SUCCESS = 0,
    USB_ERROR_INVALID_FUNCTION = 1,
    USB_ERROR_FILE_NOT_FOUND = 2,
    USB_ERROR_ACCESS_DENIED = 5,
    USB_ERROR_INVALID_HANDLE = 6,
    USB_ERROR_GEN_FAILURE = 31,
    USB_ERROR_INVALID_PARAMETER = 87,
    USB_ERROR_INSUFFICIENT_BUFFER = 122,
    USB_ERROR_NO_MORE_ITEMS = 259,
    USB_ERROR_DEVICE_NOT_CONNECTED = 1167,
};

// The system's message text for an error code, ending in a line break as the
// system gives it, or empty when there is none.
QString SystemErrorText(std::uint32_t Code);

// The pipe number of "<device>\\PIPEnn" (two or more upper-case hex digits,
// no extra leading zeros), or -1 when Path is not of that form. Device
// receives the device part.
int ParsePipePath(const QByteArray& Path, QByteArray& Device);

}  // namespace platform
