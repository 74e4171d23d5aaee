/*
 * Builds replies from the defaults in Reply and assembles their bytes; the modifiers work on a
 * copy, so a reply can be reused as the base for several variants.
 */
#include "sim/Reply.h"

namespace sim {

Reply Reply::ack(const QByteArray& payload)
{
    Reply r;
    r.kind = Kind::Ack;
    r.payload = payload;
    return r;
}

Reply Reply::nak()
{
    Reply r;
    r.kind = Kind::Nak;
    return r;
}

Reply Reply::silent()
{
    Reply r;
    r.kind = Kind::Silent;
    return r;
}

Reply Reply::withPrefix(const QByteArray& bytes) const
{
    Reply r = *this;
    r.prefix = bytes;
    return r;
}

Reply Reply::splitAtOffset(int offset, int gapMs) const
{
    Reply r = *this;
    r.splitAt = offset;
    r.splitGapMs = gapMs;
    return r;
}

Reply Reply::delayedBy(int ms) const
{
    Reply r = *this;
    r.delayMs = ms;
    return r;
}

Reply Reply::followedBy(const QByteArray& bytes, int ms) const
{
    Reply r = *this;
    r.followUp = bytes;
    r.followUpDelayMs = ms;
    return r;
}

QByteArray Reply::block() const
{
    switch (kind) {
    case Kind::Ack:
        return prefix + QByteArrayLiteral("ACK") + payload;
    case Kind::Nak:
        return prefix + QByteArrayLiteral("NAK");
    case Kind::Silent:
        break;
    }
    return prefix;
}

bool Reply::isSplit() const
{
    // The size includes the prefix. A plain ACK is 3 bytes, so offsets 1 and 2 split it, while 0,
    // 3 and the default -1 leave it whole.
    return splitAt > 0 && splitAt < block().size();
}

}  // namespace sim
