#pragma once

#include <QByteArray>

#include <cstdint>

// The header inside a KV5 firmware file: the version (big-endian) at 2000, the
// type marker at 2002 and the date text, ended by a zero byte, at 2012. The
// header is read from the first ReadSize bytes of the file.
struct FlashFileHeader {
    std::uint16_t Version = 0;
    std::uint16_t Marker = 0;
    QByteArray DateText;

    static constexpr int ImageSize = 0x20000;
    static constexpr int ReadSize = 2049;
    static constexpr int VersionOffset = 2000;
    static constexpr int MarkerOffset = 2002;
    static constexpr int DateOffset = 2012;
    // Room for the date text in the header read, its zero byte included.
    static constexpr int DateSpace = ReadSize - DateOffset;
    static constexpr std::uint16_t Kv5Marker = 0x8CA0;

    bool HasKv5Marker() const { return Marker == Kv5Marker; }

    // The header of a file that starts with FileStart (a whole image will do:
    // only its first ReadSize bytes count). Bytes past the end of FileStart
    // read as zero; the date text runs to the first zero byte, or to ReadSize.
    static FlashFileHeader Read(const QByteArray& FileStart);

    // Writes this header into Image: the version, the marker, and the date text
    // cut to DateSpace - 1 bytes with its zero byte after it. Places past the
    // end of Image are left out.
    void WriteInto(QByteArray& Image) const;
};
