#pragma once

// Configuration payloads and comparisons shared by the configuration tests.

#include "dock/TDockConfiguration.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace cfgtest {

constexpr int PayloadSize = TDockConfiguration::PayloadSize;

// Byte i holds i mod 256: within any field or block every byte differs from
// its neighbours, so a field read from the wrong place or in the wrong order
// shows. (p[49] = 49 is no valid mask width.)
inline QByteArray CountingPayload()
{
    QByteArray p(PayloadSize, '\0');
    for (int i = 0; i < PayloadSize; ++i)
        p[i] = static_cast<char>(i & 0xFF);
    return p;
}

inline std::uint8_t At(const QByteArray& p, int i)
{
    return static_cast<std::uint8_t>(p.at(i));
}

// Bytes the host does not keep from a read: written back from its own rules.
inline bool IsRewritten(int i)
{
    return i == 48 || i == 49 || (i >= 318 && i <= 421) || i >= 438;
}

// The bytes a write-back of an unchanged read must carry in the rewritten
// places; mask is the width the read kept (or 7).
inline std::uint8_t RewrittenByte(int i, std::uint8_t mask)
{
    if (i == 48)
        return 0;
    if (i == 49)
        return mask;
    if (i <= 367)
        return 0x65;
    if (i <= 417)
        return 0x66;
    if (i <= 421)
        return 0x67;
    return 0x68;
}

// Empty when written is what an unchanged write-back of read must be; otherwise
// the first difference.
inline QString WriteBackMismatch(const QByteArray& read, const QByteArray& written, std::uint8_t mask)
{
    if (written.size() != PayloadSize)
        return QStringLiteral("written %1 bytes").arg(written.size());
    for (int i = 0; i < PayloadSize; ++i) {
        const int want = IsRewritten(i) ? RewrittenByte(i, mask) : At(read, i);
        if (At(written, i) != want)
            return QStringLiteral("byte %1: written %2, expected %3").arg(i).arg(At(written, i)).arg(want);
    }
    return {};
}

}  // namespace cfgtest
