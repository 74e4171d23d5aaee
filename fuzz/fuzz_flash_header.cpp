// Firmware file header: the start of any file is read without touching a byte
// past its end, the fields are the bytes at their places, and a header written
// into an image reads back as written.

#include "dock/FlashFileHeader.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using H = FlashFileHeader;

[[noreturn]] void Fail(const char* What, long long Value)
{
    std::fprintf(stderr, "flash file header: %s (%lld)\n", What, Value);
    std::abort();
}

// The byte at I of the file, zero past its end.
std::uint8_t ByteAt(const QByteArray& File, qsizetype I)
{
    return I < File.size() ? static_cast<std::uint8_t>(File.at(I)) : 0;
}

std::uint16_t WordAt(const QByteArray& File, qsizetype I)
{
    return static_cast<std::uint16_t>((ByteAt(File, I) << 8) | ByteAt(File, I + 1));
}

void CheckRead(const QByteArray& File, const H& Header)
{
    if (Header.Version != WordAt(File, H::VersionOffset))
        Fail("version", Header.Version);
    if (Header.Marker != WordAt(File, H::MarkerOffset))
        Fail("marker", Header.Marker);
    if (Header.HasKv5Marker() != (ByteAt(File, H::MarkerOffset) == 0x8C && ByteAt(File, H::MarkerOffset + 1) == 0xA0))
        Fail("type check", Header.Marker);

    // The date: the bytes from its place up to the first zero byte, inside the
    // header read and the file.
    const qsizetype Limit = std::min<qsizetype>(File.size(), H::ReadSize);
    qsizetype End = H::DateOffset;
    while (End < Limit && File.at(End) != '\0')
        ++End;
    const QByteArray Want = End > H::DateOffset ? File.mid(H::DateOffset, End - H::DateOffset) : QByteArray();
    if (Header.DateText != Want)
        Fail("date text", Header.DateText.size());
    if (Header.DateText.size() > H::DateSpace)
        Fail("date text longer than its room", Header.DateText.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const QByteArray File(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Size));
    const H Header = H::Read(File);
    CheckRead(File, Header);

    // Written into the same bytes, the header changes nothing but its own
    // places, never the size, and reads back (the date cut to leave room for
    // its zero byte).
    QByteArray Image = File;
    Header.WriteInto(Image);
    if (Image.size() != File.size())
        Fail("image size changed", Image.size());
    const qsizetype DateEnd = H::DateOffset + std::min<qsizetype>(Header.DateText.size(), H::DateSpace - 1);
    for (qsizetype I = 0; I < Image.size(); ++I) {
        const bool Own = (I >= H::VersionOffset && I < H::MarkerOffset + 2) || (I >= H::DateOffset && I <= DateEnd);
        if (!Own && Image.at(I) != File.at(I))
            Fail("byte outside the header changed", I);
    }

    // In a whole image every place is there.
    QByteArray Whole(H::ReadSize, '\x5A');
    Header.WriteInto(Whole);
    const H Again = H::Read(Whole);
    if (Again.Version != Header.Version || Again.Marker != Header.Marker
        || Again.DateText != Header.DateText.left(H::DateSpace - 1))
        Fail("header written and read again differs", 0);
    return 0;
}
