#pragma once

// How a simulated USB dock in one process (kv5-dock-sim) is published to the
// USB driver of another (the window, kv5flash): a folder per device, one
// socket per pipe. Both sides build on the names and layouts below.
//
// Root folder: $KV5_USB_SIM_DIR when set, else $XDG_RUNTIME_DIR/kv5-usb-sim,
// else /tmp/kv5-usb-sim-<uid>. The publisher creates it with mode 0700.
//
// <root>/<name>/            one device; name: 1..32 of [A-Za-z0-9_-]
//     guid                  its interface class GUID, "{...}" text, one line
//     device                descriptor requests (socket)
//     PIPE00, PIPE01, ...   one socket per endpoint, pipe n = n-th endpoint
//
// While it serves the device, the publisher holds a read lock on "guid" (an
// open file description lock, F_OFD_SETLK, on the whole file): a host that
// finds the file locked takes the device for alive without calling on it. A
// folder whose file is not locked is looked at by connecting to "device".
//
// Every socket is an AF_UNIX SOCK_SEQPACKET socket: connection-oriented and
// reliable, and it keeps message boundaries.
//
// Descriptor request: the host connects to "device" and sends one request
// message (RequestSize bytes: the I/O control code and the most it takes,
// both little-endian uint32); the device answers one message: a little-endian
// uint32 system error code (0: success) followed, on success, by at most that
// many bytes of the configuration descriptor set. An unknown code is answered
// with USB_ERROR_INVALID_FUNCTION. Then the device closes the connection.
//
// Pipes: the host opens a pipe by connecting to its socket, and the device
// answers the connection at once with one open answer, a message of
// little-endian uint32 words:
//
//     word 0   ProtocolVersion (2)
//     word 1   0: the pipe is the host's; otherwise the system error code of
//              the refusal (USB_ERROR_ACCESS_DENIED: another host holds it)
//   accepted:
//     word 2   the pipe's direction: 1 IN (device to host), 0 OUT
//     word 3   its wMaxPacketSize (0: not known, the host takes 64)
//   refused:
//     then     why, as UTF-8 text (at most MaxReasonBytes bytes, may be
//              empty); the device closes the connection after it
//
// Nothing else comes on a pipe before its answer. The device takes one host
// per pipe; a host that closes its connection frees the pipe at once. A host
// waits a bounded time for the answer (the sim driver: 2 s) and fails the open
// when none comes; a message of another form or version is no answer either.
// (Version 1 had no answer: the device closed a connection it turned away
// and said nothing to one it took; nor did it lock "guid".)
//
// On an OUT pipe each message carries what the host wrote, in order: one
// write, or several written in a row (the sim driver combines them, up to
// 4,096 bytes a message), at most MaxMessageBytes. On an IN pipe each message
// after the answer is one transfer (one block of the dock), which the host
// reads as the virtual bus does a transfer: a read never runs past its end,
// and a transfer of whole packets is followed by one read of 0 bytes. An
// empty message is an empty transfer.
//
// Unplug: the device closes every connection and its listening sockets and
// removes its folder; the host then fails reads and writes with
// USB_ERROR_DEVICE_NOT_CONNECTED and no longer lists it. A folder whose
// "device" socket refuses connections (its publisher died) is not listed;
// a publisher removes such a folder before it takes the name.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace kv5usb::simusb {

inline constexpr const char* RootVariable = "KV5_USB_SIM_DIR";
inline constexpr const char* RootFolderName = "kv5-usb-sim";
inline constexpr const char* GuidFileName = "guid";
inline constexpr const char* DeviceSocketName = "device";
inline constexpr int MaxNameLength = 32;
inline constexpr std::uint32_t RequestSize = 8;
inline constexpr std::uint32_t ProtocolVersion = 2;
// The open answer: the words every answer has, the size of an acceptance,
// and the longest reason a refusal carries.
inline constexpr int OpenAnswerHeaderBytes = 8;
inline constexpr int OpenAcceptedBytes = 16;
inline constexpr int MaxReasonBytes = 256;
// The largest transfer either side sends in one message.
inline constexpr int MaxMessageBytes = 64 * 1024;

// The protocol's 32-bit words are little-endian: writes Value at At[0..3],
// and reads one from there.
void PutLe32(char* At, std::uint32_t Value);
std::uint32_t GetLe32(const char* At);

// The answer to a pipe open, as sent and as read.
struct OpenAnswer {
    bool Valid = false;  // of this protocol's form and version
    std::uint32_t Version = 0;
    std::uint32_t Error = 0;  // 0: accepted
    bool In = false;          // accepted: the direction ...
    int PacketSize = 0;       // ... and wMaxPacketSize
    QString Reason;           // refused: why (may be empty)
};

// The message that gives the host the pipe.
QByteArray AcceptOpen(bool In, int PacketSize);
// The message that turns the host away with Error (not 0) and Reason (cut
// to MaxReasonBytes, at a character boundary).
QByteArray RefuseOpen(std::uint32_t Error, const QString& Reason);
// Reads an open answer. Valid is false for a message shorter than the two
// first words, of another version (Version says which), an acceptance that is
// not exactly OpenAcceptedBytes long or has no valid direction or packet
// size, or a refusal with a reason longer than MaxReasonBytes.
OpenAnswer ReadOpenAnswer(const char* Data, qsizetype Size);

// The root folder as the environment names it (not created).
QString RootFolder();

// True for a device name of the allowed form.
bool IsValidDeviceName(const QString& Name);

// The socket file name of pipe Number ("PIPE" and two or more upper-case hex
// digits, as in pipe paths).
QString PipeSocketName(int Number);

// The interface path the driver gives the device published as Name with
// class GUID Guid ("{...}" text):  \\?\kv5sim#<name>#{<guid in lower case>}
QByteArray InterfacePath(const QString& Name, const QString& Guid);
// The device name in an interface path of that form, or empty.
QString NameOfInterfacePath(const QByteArray& Path);

}  // namespace kv5usb::simusb
