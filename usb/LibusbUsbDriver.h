#pragma once

// The USB driver for real docks on Linux, through libusb-1.0.
//
// Which devices are docks comes from the dock id table (usb/DockIdTable.h):
// ListInterfaces(Guid) lists the present devices whose vendor:product the
// table gives the device type of that interface class GUID.
//
// Paths. A dock's path is stable per physical port, in the form of a device
// interface path:
//     \\?\usb#vid_<vvvv>&pid_<pppp>#<bus>-<port>[.<port>...]#{<interface class guid>}
// (hexadecimal ids and GUID in lower case; the bus and port chain as Linux
// names the port in sysfs, e.g. 1-4.2). Pipe n of that device is the path
// followed by two backslashes, "PIPE" and n as two upper-case hex digits.
//
// Descriptors. The descriptor request (I/O control 0x00220000) returns the active configuration's descriptor
// set as the dock driver lays it out, the configuration descriptor followed by
// each interface (alternate setting 0) with its endpoint descriptors,
// class-specific descriptors left out, wTotalLength counting what is returned.
// Opening a pipe opens the device with libusb (the first pipe does; the others
// share it), detaches a kernel driver that holds interface 0 and claims it;
// pipe n is the n-th endpoint of that interface. Closing the last pipe
// releases the interface (a detached kernel driver is attached again) and
// closes the device.
//
// Transfers are bulk transfers (interrupt endpoints get interrupt transfers).
// Every open IN pipe keeps one transfer pending, large enough for a whole
// block of the dock (ReadTransferBytes): it completes with the block's short
// or empty packet, so a block arrives whole however fast the pipe is polled;
// a block of whole packets that the dock does not end with an empty packet
// comes after InTimeoutMs. The bytes wait in the pipe's queue as packets, and
// ReadPipe returns the next packet (up to the length asked for), 0 bytes when
// nothing is waiting, without blocking. A packet shorter than wMaxPacketSize,
// or an empty read after whole ones, shows the reader where the block ended. While the queue holds
// more than QueueLimit bytes no new transfer is submitted, so the dock is held
// off instead of the queue growing without end. WritePipe is one bulk OUT
// transfer that gives up after WriteTimeoutMs; what moved before a time-out
// counts as a short write, a time-out with nothing moved fails with error 121.
//
// Errors (the calling thread's last error): a device that has gone
// (unplugged, or libusb reports it gone) gives USB_ERROR_DEVICE_NOT_CONNECTED
// (1167) on every later read, write and open, and it is no longer listed by
// ListInterfaces from that moment (the system's own removal notice may come
// later), so a pipe error is followed by the device's removal at once. No
// permission for the device file: USB_ERROR_ACCESS_DENIED (5), with a hint in
// the debug trace to install the udev rule. Interface held by another program:
// error 32 (sharing violation). Unknown paths: USB_ERROR_FILE_NOT_FOUND (2).
// Reading an OUT pipe or writing an IN pipe: USB_ERROR_INVALID_PARAMETER (87);
// another I/O control:
// USB_ERROR_INVALID_FUNCTION (1); a stalled or failed transfer:
// USB_ERROR_GEN_FAILURE (31) (a stall is cleared before the pipe goes on).
//
// One thread of the driver handles libusb's events while the driver lives.
// Thread-safe: every call may come from any thread.

#include "usb/DockIdTable.h"
#include "usb/UsbDriver.h"

#include <memory>

namespace kv5usb {

class LibusbUsbDriver final : public UsbDriver {
public:
    static constexpr int WriteTimeoutMs = 2000;
    static constexpr int QueueLimit = 64 * 1024;
    static constexpr int ReadTransferBytes = 4096;
    static constexpr int InTimeoutMs = 50;

    explicit LibusbUsbDriver(DockIdTable Table);
    ~LibusbUsbDriver() override;

    LibusbUsbDriver(const LibusbUsbDriver&) = delete;
    LibusbUsbDriver& operator=(const LibusbUsbDriver&) = delete;

    // False when libusb could not be started (no USB support on this system);
    // the driver then lists nothing and ListInterfaces fails with error 31.
    bool IsAvailable() const;
    // Why libusb could not be started, empty when it was.
    QString UnavailableReason() const;

    const DockIdTable& IdTable() const;

    bool ListInterfaces(const QUuid& Guid, QList<QByteArray>& Paths) override;
    InfoResult ReadDescriptorSet(const QByteArray& DevicePath, std::uint32_t Code, std::uint8_t* Buffer,
                                 std::uint32_t Size, std::uint32_t& Returned) override;
    Handle OpenPipe(const QByteArray& PipePath) override;
    bool ReadPipe(Handle Pipe, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) override;
    bool WritePipe(Handle Pipe, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) override;
    bool ClosePipe(Handle Pipe) override;
    // Sleeps until an IN pipe's transfer brings bytes or fails, a file is
    // closed, or WakeInputWaits; no polling.
    bool WaitForInput(const Handle* Pipes, std::size_t Count, const std::atomic<bool>& Wake, int TimeoutMs) override;
    void WakeInputWaits() override;

private:
    struct State;
    std::unique_ptr<State> FState;
};

}  // namespace kv5usb
