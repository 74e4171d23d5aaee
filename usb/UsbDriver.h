#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kv5usb {

// What the USB transport needs from the system's USB stack: the present
// interfaces of a device class, a device's configuration descriptor set, and
// pipes (one per endpoint) that are opened, read, written and closed.
//
// Paths are interface paths as the dock maker's driver names them
// (\\?\usb#vid_vvvv&pid_pppp#<instance>#{<class guid>}); pipe n of a device is
// its path followed by two backslashes, "PIPE" and n as two or more
// upper-case hex digits (MakePipePath, ParsePipePath). A failed call sets the
// calling thread's last error (SetLastUsbError) to a system error code.
//
// Threads. The owning thread lists, reads descriptors and opens pipes; a
// device's polling thread reads, waits and writes; either closes. Each
// operation says below how long it may block. A driver is thread-safe: the
// owning threads and polling threads of several devices call it at once.
// One driver is installed at start-up (ChooseUsbBackend, or UseUsbDriver in
// tests, both in usb/UsbBackendChoice.h); nothing else in the program knows
// which.
class UsbDriver {
public:
    using Handle = std::intptr_t;
    static constexpr Handle InvalidHandle = -1;

    virtual ~UsbDriver() = default;

    // --- listing ----------------------------------------------------------------
    // owning thread. Blocks for a scan of the bus, never for a device's answer.
    // The paths of the present interfaces of class Guid, in the driver's
    // order; an interface whose path cannot be read is left out. False (last
    // error set, Paths empty) when the class cannot be queried at all.
    virtual bool ListInterfaces(const QUuid& Guid, QList<QByteArray>& Paths) = 0;

    // --- device information ---------------------------------------------------
    enum class InfoResult {
        Read,           // Buffer holds Returned bytes of the descriptor set
        OpenFailed,     // the device could not be opened
        RequestFailed,  // it was opened, but the request failed
    };
    // owning thread. Blocks for one request to the device (a control transfer,
    // bounded by the driver's time-out). Opens the device at DevicePath, asks
    // it with I/O control Code (IOCTL_GET_DEVICE_INFO) for its configuration
    // descriptor set, at most Size bytes into Buffer, and closes it again.
    // On failure the last error is the failing step's.
    virtual InfoResult ReadDescriptorSet(const QByteArray& DevicePath, std::uint32_t Code, std::uint8_t* Buffer,
                                         std::uint32_t Size, std::uint32_t& Returned) = 0;

    // --- pipes ------------------------------------------------------------------
    // owning thread (a device's Connect). Blocks while the device is opened and
    // its interface claimed; never for data. A handle, or InvalidHandle.
    virtual Handle OpenPipe(const QByteArray& PipePath) = 0;
    // Polling thread. Never blocks: returns the bytes the device has sent and
    // the host has not read, up to Length (at most one transfer's worth: a
    // read never runs past the end of a transfer, and a transfer of whole
    // packets is followed by one read of 0 bytes), or 0 bytes when nothing is
    // waiting. False on failure (unplugged: USB_ERROR_DEVICE_NOT_CONNECTED).
    virtual bool ReadPipe(Handle Pipe, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) = 0;
    // Polling thread, and BLOCKS it: returns once one of the Count pipes in
    // Pipes has bytes waiting, or a read of one of them would fail at once
    // (closed, unplugged, unknown), or Wake is true, or TimeoutMs (>= 0) have
    // passed. True unless the time ran out. The caller then reads as usual; a
    // spurious return is harmless. Count may be 0 (then only Wake or the time
    // ends the wait). A pipe closed by another thread during the wait ends it.
    // Default, for a driver that cannot tell when data comes: waits at most
    // 1 ms (not at all when Wake is already set), so the caller polls.
    virtual bool WaitForInput(const Handle* Pipes, std::size_t Count, const std::atomic<bool>& Wake, int TimeoutMs);
    // Polling thread. Blocks until the device has taken the bytes or the
    // driver's write time-out has passed (then what moved counts as a short
    // write, and nothing moved is a failure).
    virtual bool WritePipe(Handle Pipe, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) = 0;
    // Any thread. Never blocks for long; a wait or read under way on the pipe
    // in another thread ends. False for a handle that is not open.
    virtual bool ClosePipe(Handle Pipe) = 0;

    // Any thread, never blocks: makes every WaitForInput under way look at its
    // Wake flag again. The caller sets the flag first. Default: nothing (the
    // default wait ends within 1 ms anyway).
    virtual void WakeInputWaits() { }

    // Any thread, never blocks. True only for a device that is simulated (a
    // simulated dock in this or another process, never a real dock). The
    // boot-kernel choice relies on it: a stand-in kernel goes to a simulated
    // dock only. A driver for real devices keeps false.
    virtual bool IsSimulated(const QByteArray& DevicePath) const
    {
        Q_UNUSED(DevicePath);
        return false;
    }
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
    USB_ERROR_SHARING_VIOLATION = 32,
    USB_ERROR_INVALID_PARAMETER = 87,
    USB_ERROR_SEM_TIMEOUT = 121,
    USB_ERROR_INSUFFICIENT_BUFFER = 122,
    USB_ERROR_NO_MORE_ITEMS = 259,
    USB_ERROR_DEVICE_NOT_CONNECTED = 1167,
};

// The system's message text for an error code, ending in a line break as the
// system gives it, or empty when there is none.
QString SystemErrorText(std::uint32_t Code);

// "<device>\\PIPEnn" for pipe Number of Device.
QByteArray MakePipePath(const QByteArray& Device, int Number);

// The pipe number of "<device>\\PIPEnn" (two or more upper-case hex digits,
// no extra leading zeros), or -1 when Path is not of that form. Device
// receives the device part.
int ParsePipePath(const QByteArray& Path, QByteArray& Device);

}  // namespace kv5usb
