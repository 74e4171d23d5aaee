#pragma once

#include <QObject>

// Small vocabulary shared by the simulated dock's protocol core and its transports.
namespace sim {
Q_NAMESPACE

// The two logical pipes between host and dock. Over TCP they are two connections
// (control on port 5004, user data on port 5005).
enum class Channel { Control = 0, Data = 1 };
Q_ENUM_NS(Channel)

// How a simulated TCP port answers the host's connection attempts.
//  Accept          - normal: the connection is accepted and served.
//  Refuse          - nothing listens; the host's connect fails at once (connection refused).
//  Unanswered      - the host's connect neither completes nor fails; it stays "connecting".
//  AcceptThenReset - the connection is accepted and reset (RST) straight away.
//  AcceptThenClose - the connection is accepted and closed gracefully (FIN) straight away.
enum class PortMode { Accept, Refuse, Unanswered, AcceptThenReset, AcceptThenClose };
Q_ENUM_NS(PortMode)

inline constexpr quint16 kControlPort = 5004;
inline constexpr quint16 kDataPort = 5005;
inline constexpr int kChannelCount = 2;

constexpr int channelIndex(Channel channel)
{
    return static_cast<int>(channel);
}

}  // namespace sim
