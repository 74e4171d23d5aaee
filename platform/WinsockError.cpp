/*
 * Turns socket failures from two sources, POSIX errno values and Qt socket errors, into one set of
 * Winsock numbers, and those numbers into fixed English texts. A caller first maps its error with
 * the function for its source, then passes the number on for the text. Every number the two
 * mappings return has its own text in the table, so a new mapping to an unlisted number needs a
 * text as well. The functions keep no state and never read errno themselves.
 */
#include "platform/WinsockError.h"

#include <cerrno>

namespace platform {

// The texts are literals because the system's own strerror does not know these numbers: it expects
// the platform's errno values. The result is the same whatever the locale.
QString WinsockErrorText(int code)
{
    switch (code) {
    case 0:
        return QStringLiteral("No Error");
    case 10004:
        return QStringLiteral("Interrupted system call");
    case 10009:
        return QStringLiteral("Bad file number");
    case 10013:
        return QStringLiteral("Permission denied");
    case 10014:
        return QStringLiteral("Bad address");
    case 10022:
        return QStringLiteral("Invalid argument");
    case 10024:
        return QStringLiteral("Too many open files");
    case 10035:
        return QStringLiteral("Operation would block");
    case 10036:
        return QStringLiteral("Operation now in progress");
    case 10037:
        return QStringLiteral("Operation already in progress");
    case 10038:
        return QStringLiteral("Socket operation on non-socket");
    case 10039:
        return QStringLiteral("Destination address required");
    case 10040:
        return QStringLiteral("Message too long");
    case 10041:
        return QStringLiteral("Protocol wrong type for socket");
    case 10042:
        return QStringLiteral("Protocol not available");
    case 10043:
        return QStringLiteral("Protocol not supported");
    case 10044:
        return QStringLiteral("Socket type not supported");
    case 10045:
        return QStringLiteral("Operation not supported on socket");
    case 10046:
        return QStringLiteral("Protocol family not supported");
    case 10047:
        return QStringLiteral("Address family not supported by protocol family");
    case 10048:
        return QStringLiteral("Address already in use");
    case 10049:
        return QStringLiteral("Address not available");
    case 10050:
        return QStringLiteral("Network is down");
    case 10051:
        return QStringLiteral("Network is unreachable");
    case 10052:
        return QStringLiteral("Network dropped connection on reset");
    case 10053:
        return QStringLiteral("Connection aborted");
    case 10054:
        return QStringLiteral("Connection reset by peer");
    case 10055:
        return QStringLiteral("No buffer space available");
    case 10056:
        return QStringLiteral("Socket is already connected");
    case 10057:
        return QStringLiteral("Socket is not connected");
    case 10058:
        return QStringLiteral("Can't send after socket shutdown");
    case 10059:
        return QStringLiteral("Too many references: can't splice");
    case 10060:
        return QStringLiteral("Connection timed out");
    case 10061:
        return QStringLiteral("Connection refused");
    case 10062:
        return QStringLiteral("Too many levels of symbolic links");
    case 10063:
        return QStringLiteral("File name too long");
    case 10064:
        return QStringLiteral("Host is down");
    case 10065:
        return QStringLiteral("No route to host");
    // From here on the numbers are resolver results, not socket errors. They are 11000 plus the
    // classic h_errno value, so HOST_NOT_FOUND, which is 1, becomes 11001.
    case 11001:
        return QStringLiteral("Host not found");
    case 11002:
        return QStringLiteral("Non-authoritative host not found");
    case 11003:
        return QStringLiteral("Non-recoverable error");
    case 11004:
        return QStringLiteral("No Data");
    // The result is never empty, but this text does not contain the number. A caller that wants an
    // unlisted code such as 10070 to be recognisable has to show the number itself.
    default:
        return QStringLiteral("Not a Winsock error");
    }
}

// The numbers 10004 to 10065 are 10000 plus the BSD errno value, but adding 10000 to the local
// errno would not do: Linux has ECONNRESET as 104, not 54. Hence the case for each name. Pass a
// saved errno, since other calls made in between may change it.
int WinsockErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return WSA_NO_ERROR;
    case EINTR:
        return 10004;
    case EBADF:
        return 10009;
    case EACCES:
        return 10013;
    // Winsock has no separate number for EPERM, so both permission failures give 10013 and cannot
    // be told apart afterwards.
    case EPERM:
        return 10013;
    case EFAULT:
        return 10014;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
        return 10024;
    // On Linux EWOULDBLOCK has the same value as EAGAIN. This case covers both, and a second label
    // for it would not compile.
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return 10036;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return 10038;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return 10040;
    case EAFNOSUPPORT:
        return 10047;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return 10052;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
        return WSAECONNRESET;
    case ENOBUFS:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    // Writing to a connection that is already closed gives EPIPE on POSIX. It is reported as a
    // reset, 10054, so callers have one number for a lost peer.
    case EPIPE:
        return WSAECONNRESET;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTDOWN:
        return 10064;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    // A value without a case, ENOPROTOOPT for one, becomes 10022 and then looks just like a real
    // EINVAL. The result is 0 only when error is 0.
    default:
        return WSAEINVAL;
    }
}

int WinsockErrorFromQt(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return WSAECONNREFUSED;
    // Qt reports this error for an orderly close by the peer too, so 10054 from here does not
    // prove that the connection was reset.
    case QAbstractSocket::RemoteHostClosedError:
        return WSAECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        return WSAHOST_NOT_FOUND;
    case QAbstractSocket::SocketTimeoutError:
        return WSAETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return WSAENETUNREACH;
    case QAbstractSocket::SocketAccessError:
        return 10013;
    case QAbstractSocket::SocketResourceError:
        return WSAENOBUFS;
    case QAbstractSocket::AddressInUseError:
        return WSAEADDRINUSE;
    case QAbstractSocket::SocketAddressNotAvailableError:
        return WSAEADDRNOTAVAIL;
    case QAbstractSocket::UnsupportedSocketOperationError:
        return 10045;
    case QAbstractSocket::DatagramTooLargeError:
        return 10040;
    case QAbstractSocket::TemporaryError:
        return WSAEWOULDBLOCK;
    // Takes in Qt's UnknownSocketError as well as its proxy and TLS errors. No path returns 0, so
    // the result always reads as a failure.
    default:
        return WSAEINVAL;
    }
}

}  // namespace platform
