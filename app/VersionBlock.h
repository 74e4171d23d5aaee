#pragma once

// Reading the version block that the build writes into an executable (see
// app/VersionBlockBuilder.h for its layout): finding it in the file and
// looking values up in it by path, as the Windows version functions do.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace kv5::version {

// The ELF section that carries the block.
inline constexpr char SectionName[] = ".kv5_version";

// The contents of the section Name of the ELF file at Path (32 or 64 bit,
// either byte order), at most MaxSize bytes. Empty when the file cannot be
// read, is not an ELF file, is truncated or malformed, or has no such section
// with contents. Reads only the headers and that section; only regular files
// are opened.
QByteArray ReadElfSection(const QString& Path, const char* Name, qint64 MaxSize);

// The version block of the executable at Path; empty when it has none.
QByteArray ReadVersionBlock(const QString& Path);

// A value inside Block by path, like VerQueryValue: components separated by
// "\", matched without regard to ASCII case; "\" alone is the fixed part.
// Text values come without their terminating zero.
struct BlockValue {
    QByteArray Bytes;  // binary value, or the text as UTF-16LE
    bool IsText = false;
};
std::optional<BlockValue> QueryValue(const QByteArray& Block, const QString& Path);

// A text value (up to its first zero); nullopt when Path names no text value.
std::optional<QString> QueryText(const QByteArray& Block, const QString& Path);

// The first entry of "\VarFileInfo\Translation": language in the low 16 bits,
// code page in the high 16 bits.
std::optional<std::uint32_t> FirstTranslation(const QByteArray& Block);

// The key of the first string table under "\StringFileInfo" ("040904E4").
std::optional<QString> FirstStringTable(const QByteArray& Block);

}  // namespace kv5::version
