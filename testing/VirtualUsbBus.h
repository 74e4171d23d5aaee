#pragma once

#include "usb/UsbDriver.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>

namespace kv5usb {

// An in-process USB bus standing in for the driver, for tests and simulation.
// Devices are plugged in with a class GUID, an interface path and a
// configuration descriptor set; each endpoint is a pipe file with a byte queue.
// OUT pipes (host to device) hand what the host writes to the device's
// handler; IN pipes return what the device side queued, at most the requested
// length per read, 0 bytes when nothing waits.
//
// The descriptor request (I/O control 0x00220000) returns the descriptor set
// as plugged, at most Size and 256 bytes. The device path followed by two
// backslashes, "PIPE" and the pipe number as two upper-case hex digits opens
// that pipe. Pipe n is the n-th endpoint descriptor of the first interface,
// its direction bit 7 of bEndpointAddress. Any other path fails with
// ERROR_FILE_NOT_FOUND.
// Errors: reading an OUT pipe or writing an IN pipe, ERROR_INVALID_PARAMETER;
// an unknown I/O control, ERROR_INVALID_FUNCTION; a closed or unknown handle,
// ERROR_INVALID_HANDLE.
//
// After Unplug the path may be plugged again: that is a new device with empty
// pipes, no faults, no stalled pipe and no handler, and the handles of the old
// one keep failing.
// The device-side calls below address the device last plugged at a path, also
// after it has been unplugged (so Written and OpenPipeCount can be checked
// once it is gone); for a path never plugged they do nothing or return 0/empty.
//
// Thread-safe: the host side (GUI and polling threads) and the device side may
// call it from any thread. The out handler is called with no lock held, so it
// may call back into the bus (DeviceSend an answer, Unplug, ...).
class VirtualUsbBus : public UsbDriver {
public:
    // Called with bytes the host wrote to an OUT pipe, on the writing thread.
    using OutHandler = std::function<void(int Pipe, const QByteArray& Bytes)>;

    // Fault switches of one device. Errors are set as the calling thread's
    // last error (SetLastUsbError).
    struct Faults {
        bool EnumerationFails = false;  // while this device is plugged, listing fails for every class (error 31)
        bool DetailUnreadable = false;  // this device's path cannot be read while listing: it is left out
        bool DeviceOpenFails = false;   // opening the device for its descriptors fails (error 5)
        bool IoControlFails = false;    // the descriptor request fails (error 31)
        int PipeOpenFails = -1;         // this pipe's file cannot be opened (error 5)
        int ReadFailsOnPipe = -1;       // reads of this pipe fail ...
        std::uint32_t ReadError = USB_ERROR_GEN_FAILURE;  // ... with this code
        int ReadFailsAfter = 0;                           // ... after this many good reads (counted from SetFaults)
        int WriteFailsOnPipe = -1;                        // writes to this pipe fail ...
        std::uint32_t WriteError = USB_ERROR_GEN_FAILURE;
        int ShortWritePipe = -1;  // writes to this pipe move at most ShortWriteBytes
        int ShortWriteBytes = 0;  // (0: a write that succeeds but moves nothing)
    };

    VirtualUsbBus();
    ~VirtualUsbBus() override;

    // The default descriptor set: one interface with four bulk endpoints, pipe 0
    // OUT, 1 IN, 2 IN, 3 OUT, wMaxPacketSize MaxPacket.
    static QByteArray DefaultDescriptors(std::uint16_t MaxPacket = 64);

    // Plugs a device in (listed by enumeration from now on). Descriptors may be
    // any bytes, malformed ones included. Returns false if Path is taken.
    bool Plug(const QUuid& Guid, const QByteArray& Path, const QByteArray& Descriptors = DefaultDescriptors());
    // Unplugs it: no longer listed, open handles fail with ERROR_DEVICE_NOT_CONNECTED.
    void Unplug(const QByteArray& Path);
    bool IsPlugged(const QByteArray& Path) const;

    void SetFaults(const QByteArray& Path, const Faults& F);
    void SetOutHandler(const QByteArray& Path, OutHandler Handler);

    // --- device side --------------------------------------------------------
    // Queues bytes for the host on IN pipe Pipe, as a stream: a read takes
    // what is queued, joined with what was queued before and after.
    void DeviceSend(const QByteArray& Path, int Pipe, const QByteArray& Bytes);
    // Queues Bytes as one transfer, as a real device sends a block: a read
    // never runs past its end, and when the read that takes its last bytes
    // was filled to the requested length (a transfer of whole packets), the
    // next read returns 0 bytes (the zero-length packet) before the next
    // transfer begins. So the host sees where each block ends.
    void DeviceSendTransfer(const QByteArray& Path, int Pipe, const QByteArray& Bytes);
    // Bytes queued on IN pipe Pipe and not yet read by the host.
    qsizetype Pending(const QByteArray& Path, int Pipe) const;
    // Everything the host wrote to OUT pipe Pipe so far.
    QByteArray Written(const QByteArray& Path, int Pipe) const;
    // Pipe files of the device that are open now.
    int OpenPipeCount(const QByteArray& Path) const;

    // While Stalled, the device takes nothing the host writes to OUT pipe
    // Pipe (its endpoint stays busy): a write there waits up to the stalled
    // write wait and then fails with USB_ERROR_SEM_TIMEOUT, having moved
    // nothing, as a driver's write that times out does. A write still waiting
    // when the stall ends goes through. Writes already taken are not touched.
    void SetPipeStalled(const QByteArray& Path, int Pipe, bool Stalled);
    bool IsPipeStalled(const QByteArray& Path, int Pipe) const;
    // How long a write to a stalled pipe waits before it fails, for every
    // device of the bus (default 5 ms; a driver waits seconds, which tests do
    // not need).
    void SetStalledWriteWait(int Ms);
    // Writes that failed on a stalled pipe so far.
    int StalledWrites(const QByteArray& Path, int Pipe) const;

    // The device leaves the bus once the host has read what it queued on its
    // IN pipes, as a device that resets right after queueing a transfer does
    // (the host controller takes the transfer in before the device drops off):
    // until then it stays listed and its pipes work; the first read of one of
    // them that finds all of them empty unplugs it and returns 0 bytes. With
    // nothing queued it is unplugged at once.
    void UnplugOnceRead(const QByteArray& Path);

    // --- UsbDriver ----------------------------------------------------------
    bool ListInterfaces(const QUuid& Guid, QList<QByteArray>& Paths) override;
    InfoResult ReadDescriptorSet(const QByteArray& DevicePath, std::uint32_t Code, std::uint8_t* Buffer,
                                 std::uint32_t Size, std::uint32_t& Returned) override;
    Handle OpenPipe(const QByteArray& PipePath) override;
    bool ReadPipe(Handle Pipe, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) override;
    bool WritePipe(Handle Pipe, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) override;
    bool ClosePipe(Handle Pipe) override;
    // Woken by DeviceSend, Unplug, ClosePipe and WakeInputWaits.
    bool WaitForInput(const Handle* Pipes, std::size_t Count, const std::atomic<bool>& Wake, int TimeoutMs) override;
    void WakeInputWaits() override;
    // Every device on this bus is simulated.
    bool IsSimulated(const QByteArray& DevicePath) const override
    {
        Q_UNUSED(DevicePath);
        return true;
    }

private:
    // Appends Bytes to IN pipe Pipe's queue; KeepEnd marks where this transfer ends.
    void Queue(const QByteArray& Path, int Pipe, const QByteArray& Bytes, bool KeepEnd);
    struct State;
    std::unique_ptr<State> FState;
};

}  // namespace kv5usb
