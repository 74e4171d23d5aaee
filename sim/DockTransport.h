#pragma once

#include "sim/SimTypes.h"

#include <QByteArray>

namespace sim {

// What the simulated dock's protocol core needs from the transport that carries it
// (TCP: DockSimulator; USB: UsbDockSimulator). The front end implements it and hands it to
// DockProtocol::setTransport(); it is called on the thread that owns the core.
//
// write(), resetChannel() and closeChannel() act on the channel's current connection
// and do nothing when there is none. They may report back into the core synchronously
// (a reset calls DockProtocol::channelClosed() before it returns), so the core must not
// rely on anything about the channel's connection after calling them.
class DockTransport {
public:
    virtual ~DockTransport() = default;

    // One write: the bytes reach the host as one block (as far as the transport can
    // keep block boundaries).
    virtual void write(Channel channel, const QByteArray& bytes) = 0;

    // Ends the connection abortively, the way a dock that loses its link does
    // (TCP: RST). Bytes not yet taken in from the host are lost.
    virtual void resetChannel(Channel channel) = 0;

    // Ends the connection in good order, the way a dock that shuts its link down
    // does (TCP: FIN); what was written before still reaches the host (USB: the
    // device leaves the bus once the host has taken it).
    virtual void closeChannel(Channel channel) = 0;

    // Stops taking bytes from the host on the channel once n more have been handed
    // to the core (n = 0: now): what the host sends meanwhile waits on its side, so
    // its sending stalls (TCP: left unread; USB: the OUT pipe takes no writes).
    // n < 0 takes again, and what waited is handed on in order. Holds across
    // connections until changed; never calls back into the core.
    virtual void stopTakingAfter(Channel channel, qint64 n) = 0;

protected:
    DockTransport() = default;
    DockTransport(const DockTransport&) = default;
    DockTransport& operator=(const DockTransport&) = default;
};

}  // namespace sim
