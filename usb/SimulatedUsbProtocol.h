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
// Pipes: the host opens a pipe by connecting to its socket; the device takes
// one host per pipe (a second connection is closed at once, which the host
// reports as USB_ERROR_ACCESS_DENIED). On an OUT pipe each host write is one
// message; on an IN pipe each message is one transfer (one block of the
// dock), which the host reads as the virtual bus does a transfer: a read
// never runs past its end, and a transfer of whole packets is followed by one
// read of 0 bytes. An empty message is an empty transfer.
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
// The largest transfer either side sends in one message.
inline constexpr int MaxMessageBytes = 64 * 1024;

// The protocol's 32-bit words are little-endian: writes Value at At[0..3],
// and reads one from there.
void PutLe32(char* At, std::uint32_t Value);
std::uint32_t GetLe32(const char* At);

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
