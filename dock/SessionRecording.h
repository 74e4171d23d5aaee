#pragma once

// The session recording: what crossed the links to the docks during one run of
// kv5flash or the window, written by ops::SessionRecorder and replayed by
// kv5-dock-sim --replay. JSON lines, UTF-8, one object per line:
//
//   line 1, the header:
//     {"format":"kv5-session","version":1,"program":"kv5flash","programVersion":"7.11",
//      "started":"2026-01-31T10:00:00.000Z","redacted":false}
//   then one event per line, in the order they happened, each with
//     "t"     seconds since the recording started (3 decimals or more)
//     "dock"  the dock it belongs to ("tcp:127.0.0.2", "usb:PATH")
//   and either a block ("dir"):
//     "dir"   "out" (host to dock) or "in" (dock to host)
//     "link"  "control" or "data" (the user-data channel)
//     "pipe"  over USB: 3 control out, 2 control in, 0 user data out, 1 user data in
//     "data"  the block in hexadecimal (commands, replies, events, the dock's user data)
//     or, for user data the host sends (a boot kernel piece, the firmware image):
//     "bytes", "sha256" (hex), "offset" (bytes of user data before it), "part"
//     ("kernel" or "image") in place of "data"
//     "sent"  on blocks from the dock: user-data bytes the host had written by then
//     "redacted": true when the configuration payload was zeroed (length kept)
//   or an event of the link or the run ("event"):
//     "dock"      the dock's transport ("transport": "tcp" or "usb"), first for each dock
//     "firmware"  the file to be uploaded: "version", "date", "sha256", "bytes"
//     "open"      the host asks for the link; "opened" the link reports itself open
//     "close"     the host closes the link; "closed" the link reports itself closed ("sent")
//     "error"     the link reports a failure: "link", "code", "text", "sent"
//
// Readers skip keys they do not know; a later version that changes the meaning
// of a key raises "version".

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace session {

inline constexpr char FormatName[] = "kv5-session";
inline constexpr int FormatVersion = 1;
// A line longer than this is not a recording's (the longest block is a few KiB in hex).
inline constexpr qsizetype MaxLineLength = 1 << 20;

struct Header {
    QString program;
    QString programVersion;
    QDateTime started;
    bool redacted = false;
};

struct Event {
    enum class Kind { Dock, Firmware, Open, Opened, Close, Closed, Error, Block };
    Kind kind = Kind::Block;
    int line = 0;  // line number in the file (the header is line 1)
    double t = 0;
    QString dock;

    // Block
    bool out = false;         // host to dock
    bool data = false;        // the user-data channel, else the control channel
    int pipe = -1;            // USB pipe, -1 over TCP
    QByteArray bytes;         // the block, when recorded whole
    bool summarised = false;  // out user data recorded by size and digest: size, sha256, offset, part
    qint64 size = 0;
    QByteArray sha256;  // hex, lower case (also Firmware)
    qint64 offset = 0;
    QString part;
    bool redacted = false;
    qint64 sent = 0;  // blocks in, Closed, Error

    // Error: the channel ("control" / "data"), code and text.
    int code = 0;
    QString text;

    // Dock: "tcp" / "usb"; Firmware: version and date.
    QString transport;
    int version = 0;
    QByteArray date;

    // Where the event sits, for messages: "event 12 (line 13, t=0.532 s)".
    QString Where(int Index) const;
    // What it is, in a few words: "the command ERS", "a reply ACK...", "4096 bytes of user data".
    QString Describe() const;
};

struct Recording {
    Header header;
    QList<Event> events;
    // The docks in the order they first appear.
    QStringList Docks() const;
    QList<Event> EventsOf(const QString& Dock) const;
};

// Reads a whole recording; on failure nullopt and *Error says which line and why.
std::optional<Recording> Parse(const QByteArray& Text, QString* Error);

// One line each (with its newline), as the reader takes them.
QByteArray HeaderLine(const Header& Value);
QByteArray EventLine(const Event& Value);

// The three-letter code of a command block ("" when shorter).
QByteArray CommandCode(const QByteArray& Command);

}  // namespace session
