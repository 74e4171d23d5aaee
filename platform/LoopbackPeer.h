#pragma once

#include <QString>

namespace platform {

// Who is at the other end of a TCP connection to a loopback address: the
// program whose process holds the peer's socket. A connection that a relay
// carries on (ssh -L, socat, a port forward) ends in the relay, so the answer
// names the relay, never what is behind it.
struct LoopbackPeer {
    enum class Kind {
        Unknown,       // not a loopback connection, or its owner cannot be seen
        ThisProcess,   // the peer socket is one of this process's own
        OtherProcess,  // another process of this machine: Program names it
    };
    Kind Owner = Kind::Unknown;
    QString Program;  // the owner's executable (OtherProcess)

    // The peer of the connected TCP socket Fd. Only processes whose
    // executable's file name is one of Candidates are looked into (besides
    // this process); an owner outside them reads as Unknown.
    static LoopbackPeer Of(int Fd, const QStringList& Candidates);
};

}  // namespace platform
