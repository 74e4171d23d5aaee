#pragma once

// The USB driver for simulated docks that another process publishes
// (kv5-dock-sim --usb NAME): every device is a folder below the root folder,
// every pipe a socket in it (usb/SimulatedUsbProtocol.h has the layout).
//
// Listing. ListInterfaces lists the folders whose "guid" file names the class
// asked for and whose publisher is alive: it holds the file locked, or else
// the "device" socket takes a connection (a folder left by a publisher that
// died refuses it), sorted by name, as
// kv5usb::simusb::InterfacePath(name, guid). Folders with names of another form are
// left out. The root folder must belong to this user and be writable by no
// one else, else the class cannot be listed (error 5): anyone who can write
// there could pose as a dock. Threads that list at once (the docks of a run,
// all starting together) share one look at the folder, one that began after
// each of them asked: a list is never older than the call.
//
// Descriptor request: one connection to "device", one request, one answer,
// bounded by the request time-out (then error 121). A device that is not
// there: OpenFailed, error 2. An error answer: RequestFailed with its code.
//
// Pipes. OpenPipe connects to the pipe's socket and waits for the device's
// answer (usb/SimulatedUsbProtocol.h), at most the open-answer time-out: an
// acceptance gives the pipe's direction and wMaxPacketSize (which tells where
// a transfer of whole packets ends); a refusal fails the open with the code
// the device gave (another host holds the pipe: error 5) and its reason. No
// answer in time: error 121; an answer of another form or protocol version:
// error 31; the connection closed without an answer: error 5 while the device
// is still there, else error 2. A pipe without a socket: error 2. Why the
// calling thread's last open failed, in words: LastOpenError() (also in the
// trace).
//
// Reads never block: each message the device sent on an IN pipe is one
// transfer; a read returns at most the rest of the current transfer, and a
// transfer of whole packets (an empty one included) is followed by one read
// of 0 bytes. An IN pipe found empty is looked at again a frame (1 ms) later,
// as a host controller polls its endpoints, or at once when WaitForInput has
// seen it readable since: a read in between returns 0 bytes without a look.
//
// Writes to an OUT pipe are combined: the bytes of writes in a row go to the
// device as one message of up to 4,096 bytes, when the next write would not
// fit, when the device's polling thread waits for input (nothing more is
// coming), when another pipe of the device is written (so the device takes
// its pipes' writes in the order they were made), when the pipe is closed,
// and 1 ms after their first byte at the latest (a thread of the driver's own
// sends them then). A combined write counts as written; when the bytes before
// it cannot go (the device takes nothing), a write waits for room up to the
// write time-out, then fails with error 121 and takes nothing. A longer write
// is a message of its own (at most kv5usb::simusb::MaxMessageBytes; the rest is
// left, a short write). The connection's send buffer holds little more than
// one such message, so a device that stops taking writes is soon felt. A
// write of 0 bytes sends nothing and succeeds. That the device hung up shows
// at the latest at the next call after the combined bytes went.
//
// Errors: the device hung up (unplugged, its publisher ended) gives
// USB_ERROR_DEVICE_NOT_CONNECTED (1167) on every later read and write of its
// pipes, and from then on the device is not listed and does not open (error
// 2), until a device is published again under its name. Reading an OUT pipe
// or writing an IN pipe: USB_ERROR_INVALID_PARAMETER (87); a handle that is
// not open (also one closed during the call): USB_ERROR_INVALID_HANDLE (6).
//
// WaitForInput sleeps in poll() on the pipes' sockets and an event of its
// own, which WakeInputWaits and ClosePipe signal for the waits whose Wake
// flag is set (the others would wait on: one device's wake-up leaves the
// polling threads of the other devices asleep). A closed pipe's socket is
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
    // How long OpenPipe waits for the device to answer the open.
    static constexpr int DefaultOpenAnswerTimeoutMs = 2000;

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
    void SetOpenAnswerTimeoutMs(int Ms);
    // How long combined writes wait for more at the longest (default 1 ms);
    // tests lengthen it to see what else sends them.
    void SetCombineDelayMs(int Ms);

    // Why the calling thread's last OpenPipe failed: the device's reason for
    // a refusal, or what went wrong on the way; empty when the path names no
    // published device.
    static QString LastOpenError();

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
