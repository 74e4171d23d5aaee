#pragma once

// The USB driver for simulated docks that another process publishes
// (kv5-dock-sim --usb NAME): every device is a folder below the root folder,
// every pipe a socket in it (usb/SimulatedUsbProtocol.h has the layout).
//
// Listing. ListInterfaces lists the folders whose "guid" file names the class
// asked for and whose "device" socket takes a connection (a folder left by a
// publisher that died refuses it), sorted by name, as
// kv5usb::simusb::InterfacePath(name, guid). Folders with names of another form are
// left out. The root folder must belong to this user and be writable by no
// one else, else the class cannot be listed (error 5): anyone who can write
// there could pose as a dock.
//
// Descriptor request: one connection to "device", one request, one answer,
// bounded by the request time-out (then error 121). A device that is not
// there: OpenFailed, error 2. An error answer: RequestFailed with its code.
//
// Pipes. OpenPipe asks the device for its descriptor set (pipe n is the n-th
// endpoint of the first interface: its direction, and wMaxPacketSize, which
// tells where a transfer of whole packets ends) and connects to the pipe's
// socket. A pipe without a socket, or beyond the endpoints: error 2. A pipe
// another host holds (the device closes the new connection at once): error 5.
// Reads never block: each message the device sent on an IN pipe is one
// transfer; a read returns at most the rest of the current transfer, and a
// transfer of whole packets (an empty one included) is followed by one read
// of 0 bytes. A write is one message (at most kv5usb::simusb::MaxMessageBytes; the
// rest of a longer write is left, a short write) that waits for room up to
// the write time-out, then fails with error 121. A write of 0 bytes sends
// nothing and succeeds.
//
// Errors: the device hung up (unplugged, its publisher ended) gives
// USB_ERROR_DEVICE_NOT_CONNECTED (1167) on every later read and write of its
// pipes, and from then on the device is not listed and does not open (error
// 2), until a device is published again under its name. Reading an OUT pipe
// or writing an IN pipe: USB_ERROR_INVALID_PARAMETER (87); a handle that is
// not open (also one closed during the call): USB_ERROR_INVALID_HANDLE (6).
//
// WaitForInput sleeps in poll() on the pipes' sockets and an event of its
// own, which WakeInputWaits and ClosePipe signal. A closed pipe's socket is
// shut down at once (which also ends a wait or a write on it) and released
// when the last call using it has returned.
//
// Thread-safe: every call may come from any thread.

#include "usb/UsbDriver.h"

#include <QString>

#include <memory>

namespace kv5usb {

class SimulatedUsbDriver final : public UsbDriver {
public:
    static constexpr int DefaultWriteTimeoutMs = 2000;
    static constexpr int DefaultRequestTimeoutMs = 2000;
    // How long OpenPipe watches a new pipe connection for the device turning
    // it away (the pipe is taken), after the descriptor request that follows
    // the connection has been answered.
    static constexpr int DefaultRefusalWaitMs = 20;

    // Root: the folder the devices are published in; empty for
    // kv5usb::simusb::RootFolder() as the environment names it now.
    explicit SimulatedUsbDriver(const QString& Root = QString());
    ~SimulatedUsbDriver() override;

    SimulatedUsbDriver(const SimulatedUsbDriver&) = delete;
    SimulatedUsbDriver& operator=(const SimulatedUsbDriver&) = delete;

    QString Root() const;

    // Shorter time-outs for tests; values below 0 count as 0.
    void SetWriteTimeoutMs(int Ms);
    void SetRequestTimeoutMs(int Ms);
    void SetRefusalWaitMs(int Ms);

    bool ListInterfaces(const QUuid& Guid, QList<QByteArray>& Paths) override;
    InfoResult ReadDescriptorSet(const QByteArray& DevicePath, std::uint32_t Code, std::uint8_t* Buffer,
                                 std::uint32_t Size, std::uint32_t& Returned) override;
    Handle OpenPipe(const QByteArray& PipePath) override;
    bool ReadPipe(Handle Pipe, std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Read) override;
    bool WaitForInput(const Handle* Pipes, std::size_t Count, const std::atomic<bool>& Wake, int TimeoutMs) override;
    bool WritePipe(Handle Pipe, const std::uint8_t* Data, std::uint32_t Length, std::uint32_t& Written) override;
    bool ClosePipe(Handle Pipe) override;
    void WakeInputWaits() override;
    // True for every path of this driver's form (\\?\kv5sim#...).
    bool IsSimulated(const QByteArray& DevicePath) const override;

private:
    struct State;
    std::unique_ptr<State> FState;
};

}  // namespace kv5usb
