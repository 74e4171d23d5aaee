#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace sim {

// Cuts the host's control byte stream into commands.
//
// A command is a 3-byte code followed by a payload whose length is fixed by the code;
// there is no length field, terminator or checksum, so the stream can only be split
// with the table of known codes. An unknown code is taken as a command without payload.
// Bytes may arrive in any grouping: several commands in one read, or one command spread
// over several reads; incomplete commands are kept until the rest arrives.
class ControlParser {
public:
    static constexpr qsizetype kCodeLength = 3;

    // Payload length that follows the given 3-byte code (0 for unknown codes).
    static qsizetype payloadLength(QByteArrayView code);
    // True if the code is one the dock understands.
    static bool isKnownCode(QByteArrayView code);

    // Appends bytes and returns every command completed by them, in order
    // (each one is code + payload).
    QList<QByteArray> feed(QByteArrayView bytes);

    // Drops any incomplete command (e.g. when the connection is replaced).
    void reset();
    qsizetype pendingBytes() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
};

}  // namespace sim
