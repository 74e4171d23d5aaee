#pragma once

#include "sim/SimTypes.h"

#include <QByteArray>

namespace sim {

// What the simulated dock's protocol core needs from the transport that carries it
// (TCP today, USB later). The front end implements it and hands it to
// DockProtocol::setTransport(); it is called on the thread that owns the core.
//
// Both calls act on the channel's current connection and do nothing when there is none.
// They may report back into the core synchronously (a reset calls
// DockProtocol::channelClosed() before it returns), so the core must not rely on
// anything about the channel's connection after calling them.
class DockTransport {
public:
    virtual ~DockTransport() = default;

    // One write: the bytes reach the host as one block (as far as the transport can
    // keep block boundaries).
    virtual void write(Channel channel, const QByteArray& bytes) = 0;

    // Ends the connection abortively, the way a dock that loses its link does
    // (TCP: RST). Bytes not yet taken in from the host are lost.
    virtual void resetChannel(Channel channel) = 0;

protected:
    DockTransport() = default;
    DockTransport(const DockTransport&) = default;
    DockTransport& operator=(const DockTransport&) = default;
};

}  // namespace sim
