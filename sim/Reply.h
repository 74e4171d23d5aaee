#pragma once

#include <QByteArray>

namespace sim {

// What the simulated dock writes back for one control command.
//
// The written block is: prefix + ("ACK" + payload | "NAK" | nothing).
// A Silent reply writes only the prefix (so Silent with a prefix sends arbitrary bytes,
// and Silent without one sends nothing at all).
//
// A follow-up is a separate write some time after the reply went out (e.g. an event the
// dock sends once the commanded action finished); it does not hold back later replies.
struct Reply {
    enum class Kind { Ack, Nak, Silent };

    Kind kind = Kind::Ack;
    QByteArray payload;   // bytes after "ACK"; ignored for Nak and Silent
    QByteArray prefix;    // bytes written ahead of the reply in the same write (e.g. events)
    int splitAt = -1;     // 0 < splitAt < block size: the block goes out as two writes
    int splitGapMs = 40;  // pause between the two writes of a split block
    int delayMs = 0;      // pause before the (first) write
    QByteArray followUp;  // written on its own, followUpDelayMs after the reply
    int followUpDelayMs = 0;

    static Reply ack(const QByteArray& payload = {});
    static Reply nak();
    static Reply silent();

    // Builder-style copies, e.g. Reply::ack("\x01").withPrefix(evt).splitAtOffset(2).
    Reply withPrefix(const QByteArray& bytes) const;
    Reply splitAtOffset(int offset, int gapMs = 40) const;
    Reply delayedBy(int ms) const;
    Reply followedBy(const QByteArray& bytes, int delayMs) const;

    // The complete block this reply writes (prefix included).
    QByteArray block() const;
    // True if the block goes out in two writes.
    bool isSplit() const;
};

}  // namespace sim
