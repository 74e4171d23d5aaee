#pragma once

#include "sim/UsbDevicePort.h"

#include <QString>

#include <memory>

namespace sim {

// One simulated USB device published to other processes as a folder of
// AF_UNIX SOCK_SEQPACKET sockets (see usb/SimulatedUsbProtocol.h):
//
//   <root>/<name>/guid      the interface class GUID, "{...}" and a line break
//   <root>/<name>/device    descriptor requests
//   <root>/<name>/PIPEnn    one socket per endpoint of the first interface
//
// plug() creates the root (mode 0700) when it is missing and refuses one that
// is not a folder of this user alone (a symbolic link, another owner, writable
// by group or others): hosts do not list devices there. It builds the device in
// a hidden folder of the root and renames it into place, so a host that sees
// the folder finds every socket listening. A folder of the same name whose
// "device" socket refuses connections (its publisher died) is removed first; a
// live one means the name is taken and plug() fails.
//
// A thread of the port's own serves the sockets; it never waits on the dock's
// thread. It answers every pipe connection at once: accepted (with the pipe's
// direction and packet size), or refused with USB_ERROR_ACCESS_DENIED and its
// reason while another host holds the pipe, then closed. Each pipe takes one
// host at a time; a host that closes its connection frees the pipe for the
// next one (also when it opens the pipe again at once). OUT messages go to the out
// handler on that thread, one message per call; a host that writes steadily
// is read in turns with the other sockets.
//
// sendTransfer() queues one transfer for the host that holds the IN pipe now:
// one message each, transfers longer than kv5usb::simusb::MaxMessageBytes as several.
// A transfer for a pipe no host holds is dropped, and what was queued for a
// host that goes away is never sent to the next one. A transfer is always
// queued when nothing waits for the pipe, whatever its size; one that would
// take the queue past kMaxQueuedBytes (beyond the socket buffer) means the
// host does not read: its connection is closed, with one warning, so that it
// sees the device fail rather than a gap in the data. That transfer and those
// still queued count in droppedTransfers().
//
// setReading(pipe, false) leaves what the host writes to that OUT pipe in its
// socket: once the socket's buffer is full the host's writes wait and time out
// (the sim driver's after 2 s), and what waited is taken in order once the
// pipe is read again. A host that closes the pipe meanwhile has what it wrote
// taken in first: its writes went through.
//
// unplug() (and the destructor) removes the folder, then closes every
// connection and listening socket: the host reads end of file.
// unplugOnceSent() first sends what is queued and waits, at most
// kLeaveWaitMs, until the hosts have read it (the port takes nothing more
// meanwhile). Should the thread fail, it unplugs the device itself:
// isPlugged() turns false and errorString() says why.
class SocketUsbDevicePort final : public UsbDevicePort {
public:
    static constexpr qsizetype kMaxQueuedBytes = 1024 * 1024;
    // A descriptor request connection that sends nothing is closed after this.
    static constexpr int kRequestTimeoutMs = 5000;
    // Descriptor request connections served at once; more are closed at once.
    static constexpr int kMaxPendingRequests = 32;
    // The longest unplugOnceSent() waits for the hosts to read what was sent.
    static constexpr int kLeaveWaitMs = 1000;

    // Root: the folder to publish in; empty takes kv5usb::simusb::RootFolder() at plug().
    explicit SocketUsbDevicePort(const QString& name, const QString& root = {});
    ~SocketUsbDevicePort() override;

    SocketUsbDevicePort(const SocketUsbDevicePort&) = delete;
    SocketUsbDevicePort& operator=(const SocketUsbDevicePort&) = delete;

    bool plug(const QUuid& classGuid, const QByteArray& descriptors) override;
    void unplug() override;
    void unplugOnceSent() override;
    bool isPlugged() const override;
    void setOutHandler(OutHandler handler) override;
    void setConnectionHandler(ConnectionHandler handler) override;
    bool reportsHostConnections() const override { return true; }
    void sendTransfer(int pipe, const QByteArray& bytes) override;
    void setReading(int pipe, bool reading) override;
    QString errorString() const override;
    // The device's folder (<root>/<name>; the root as of the last plug()).
    QString location() const override;

    QString name() const;
    // Transfers lost because the host of their pipe did not read (the one
    // that overflowed its queue and those still queued), since the port was
    // made.
    qint64 droppedTransfers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace sim
