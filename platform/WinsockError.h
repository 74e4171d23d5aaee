#pragma once

#include <QAbstractSocket>
#include <QString>

namespace platform {

// Socket errors are reported with the Winsock numbers the dock tools have
// always shown (10054 "Connection reset by peer", ...).
enum WinsockErrorCode : int {
    WSA_NO_ERROR = 0,
    WSAEINVAL = 10022,
    WSAEWOULDBLOCK = 10035,
    WSAEALREADY = 10037,
    WSAEDESTADDRREQ = 10039,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAEHOSTUNREACH = 10065,
    WSAHOST_NOT_FOUND = 11001,
};

// The standard text for a Winsock error number.
QString WinsockErrorText(int code);

// The Winsock number for a POSIX errno value of a socket call.
int WinsockErrorFromErrno(int error);

// The Winsock number closest to a Qt socket error.
int WinsockErrorFromQt(QAbstractSocket::SocketError error);

}  // namespace platform
