#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <functional>

namespace sim {

// The device side of a USB bus, as a simulated dock needs it: a device is
// plugged in with its interface class GUID and configuration descriptor set,
// takes what the host writes to its OUT pipes and sends transfers on its IN
// pipes. Pipe n is the n-th endpoint of the first interface.
//
// plug(), unplug(), unplugOnceSent() and sendTransfer() are called on the
// thread that owns the port (the dock's thread); setReading() on that thread
// or from the out handler. The handlers may be called on any thread, but never
// after unplug() or the port's destruction has returned; they must not call
// plug(), unplug() or set a handler of the same port.
class UsbDevicePort {
public:
    // Bytes the host wrote to OUT pipe Pipe (one write).
    using OutHandler = std::function<void(int Pipe, const QByteArray& Bytes)>;
    // A host opened (Connected) or closed pipe Pipe.
    using ConnectionHandler = std::function<void(int Pipe, bool Connected)>;

    virtual ~UsbDevicePort() = default;

    // Plugs the device in: the host can list and open it from now on. False
    // with errorString() when it cannot be (e.g. the name or path is taken).
    virtual bool plug(const QUuid& classGuid, const QByteArray& descriptors) = 0;
    // Unplugs it: open pipes fail on the host side, nothing queued is sent.
    virtual void unplug() = 0;
    // Unplugs it once the host has taken the transfers sent so far, as a
    // device that resets right after queueing a transfer (its host controller
    // takes the transfer in before the device drops off); the device takes
    // nothing more meanwhile. isPlugged() is false on return.
    virtual void unplugOnceSent() = 0;
    virtual bool isPlugged() const = 0;

    // Set before plug() or while unplugged; an empty function clears.
    virtual void setOutHandler(OutHandler handler) = 0;
    // Only ports that see the host open and close pipes call it
    // (reportsHostConnections()).
    virtual void setConnectionHandler(ConnectionHandler handler) = 0;
    virtual bool reportsHostConnections() const = 0;

    // Sends Bytes as one transfer on IN pipe Pipe: the host sees where it ends.
    virtual void sendTransfer(int pipe, const QByteArray& bytes) = 0;

    // While false, the device takes nothing the host writes to OUT pipe Pipe
    // (a busy endpoint): the host's writes there wait and time out, and what
    // it wrote waits on its side; true takes it again. Called from the out
    // handler, no later write is handed on. Holds until changed, also across
    // plug() and unplug().
    virtual void setReading(int pipe, bool reading) = 0;

    // Why the last plug() failed.
    virtual QString errorString() const = 0;
    // Where the device can be found, for messages (a path or a folder).
    virtual QString location() const = 0;

protected:
    UsbDevicePort() = default;
    UsbDevicePort(const UsbDevicePort&) = default;
    UsbDevicePort& operator=(const UsbDevicePort&) = default;
};

}  // namespace sim
