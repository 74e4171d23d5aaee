/*
 * Converts between the raw bytes of a firmware file and the header's fields. All array access goes
 * through helpers that check the upper bound, so a short array reads as zeros and drops writes
 * instead of running past its end.
 */
#include "dock/FlashFileHeader.h"

#include "dock/VeltronaKV5.h"

namespace {

std::uint8_t ByteAt(const QByteArray& Data, qsizetype Index)
{
    return Index < Data.size() ? static_cast<std::uint8_t>(Data.at(Index)) : std::uint8_t{0};
}

// Big-endian word at Offset.
std::uint16_t WordAt(const QByteArray& Data, qsizetype Offset)
{
    return MakeWord(ByteAt(Data, Offset), ByteAt(Data, Offset + 1));
}

void PutByte(QByteArray& Image, qsizetype Offset, std::uint8_t Value)
{
    if (Offset < Image.size())
        Image[Offset] = static_cast<char>(Value);
}

void PutWord(QByteArray& Image, qsizetype Offset, std::uint16_t Value)
{
    PutByte(Image, Offset, static_cast<std::uint8_t>(Value >> 8));
    PutByte(Image, Offset + 1, static_cast<std::uint8_t>(Value & 0xFF));
}

}  // namespace

FlashFileHeader FlashFileHeader::Read(const QByteArray& FileStart)
{
    const QByteArray Header = FileStart.left(ReadSize);
    FlashFileHeader H;
    H.Version = WordAt(Header, VersionOffset);
    H.Marker = WordAt(Header, MarkerOffset);
    if (Header.size() > DateOffset) {
        const QByteArray Field = Header.mid(DateOffset);
        // With no zero byte in reach, the text is everything that was read from DateOffset on, at
        // most 37 bytes.
        const qsizetype End = Field.indexOf('\0');
        H.DateText = End < 0 ? Field : Field.left(End);
    }
    return H;
}

void FlashFileHeader::WriteInto(QByteArray& Image) const
{
    PutWord(Image, VersionOffset, Version);
    PutWord(Image, MarkerOffset, Marker);
    // 2049 - 2012 leaves 37 places: 36 for text, so the zero byte lands at 2048 at the latest, the
    // last byte Read looks at.
    const QByteArray Date = DateText.left(DateSpace - 1);
    for (qsizetype i = 0; i < Date.size(); ++i)
        PutByte(Image, DateOffset + i, static_cast<std::uint8_t>(Date.at(i)));
    PutByte(Image, DateOffset + Date.size(), 0);
}
