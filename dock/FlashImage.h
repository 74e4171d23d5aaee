#pragma once

#include "dock/FlashFileHeader.h"

#include <QByteArray>
#include <QString>

#include <optional>

// A KV5 firmware image, read once and checked whole before any dock is
// touched: exactly ImageSize bytes, the KV5 type marker, its version and date
// and the SHA-256 of its bytes. It never changes afterwards, so the bytes
// checked, hashed and reported are the bytes sent to every dock it goes to.
// The one place where a firmware file's size and type are judged.
class FlashImage {
public:
    static constexpr int Size = FlashFileHeader::ImageSize;
    // At most this much of a file is read: a file larger than an image shows
    // as too large without being read whole.
    static constexpr qint64 ReadLimit = 0x40000;

    // Why a file is not a firmware image. Message is the text the window and
    // the component show; Detail says what was found, for a person.
    struct Problem {
        enum class Kind { None, NoData, WrongSize, WrongType };
        Kind Fault = Kind::None;
        QString Message;
        QString Detail;
    };

    // Reads and checks the file at Path (a regular file only: a named pipe or
    // a device is refused without waiting on it).
    static std::optional<FlashImage> Load(const QString& Path, Problem* Why = nullptr);
    // Checks bytes that came from elsewhere; Name stands for the file in texts.
    static std::optional<FlashImage> FromBytes(const QByteArray& Bytes, const QString& Name, Problem* Why = nullptr);

    const QString& Path() const { return FPath; }
    const QByteArray& Bytes() const { return FBytes; }
    const FlashFileHeader& Header() const { return FHeader; }
    int Version() const { return FHeader.Version; }
    const QByteArray& DateText() const { return FHeader.DateText; }
    // The raw digest of Bytes(), and as lower-case hex.
    const QByteArray& Sha256() const { return FSha256; }
    QString Sha256Hex() const { return QString::fromLatin1(FSha256.toHex()); }

private:
    FlashImage() = default;

    QString FPath;
    QByteArray FBytes;
    FlashFileHeader FHeader;
    QByteArray FSha256;
};
