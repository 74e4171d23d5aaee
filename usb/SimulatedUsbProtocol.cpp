/*
 * Builds and takes apart the open answers, folder names and interface paths that the two processes
 * exchange. AcceptOpen and RefuseOpen lay out the words that ReadOpenAnswer checks, all through
 * PutLe32 and GetLe32, and NameOfInterfacePath undoes InterfacePath. No state is kept between
 * calls.
 */
#include "usb/SimulatedUsbProtocol.h"

#include "usb/UsbDriver.h"

#include <QDir>

#include <algorithm>

#include <unistd.h>

namespace kv5usb::simusb {

namespace {

const QByteArray PathPrefix = QByteArrayLiteral("\\\\?\\kv5sim#");

}  // namespace

void PutLe32(char* At, std::uint32_t Value)
{
    // Shifting gives the same bytes on any host: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        At[i] = static_cast<char>((Value >> (8 * i)) & 0xFF);
}

std::uint32_t GetLe32(const char* At)
{
    std::uint32_t Value = 0;
    // The cast to uint8_t comes first because char may be signed: 0xFF would otherwise widen to
    // 0xFFFFFFFF and overwrite the higher bytes.
    for (int i = 0; i < 4; ++i)
        Value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(At[i])) << (8 * i);
    return Value;
}

QByteArray AcceptOpen(bool In, int PacketSize)
{
    QByteArray Message(OpenAcceptedBytes, '\0');
    PutLe32(Message.data(), ProtocolVersion);
    PutLe32(Message.data() + 4, 0);
    PutLe32(Message.data() + 8, In ? 1 : 0);
    // A negative size goes out as 0 (not known); one above 0xFFFF is sent as it is, and
    // ReadOpenAnswer rejects it.
    PutLe32(Message.data() + 12, static_cast<std::uint32_t>(std::max(PacketSize, 0)));
    return Message;
}

QByteArray RefuseOpen(std::uint32_t Error, const QString& Reason)
{
    QByteArray Message(OpenAnswerHeaderBytes, '\0');
    PutLe32(Message.data(), ProtocolVersion);
    PutLe32(Message.data() + 4, Error);
    QByteArray Text = Reason.toUtf8();
    if (Text.size() > MaxReasonBytes) {
        // Text[Cut] is the first byte dropped. If a two-byte character fills bytes 255 and 256,
        // byte 256 is a continuation byte, so Cut steps back to 255 and the whole character goes.
        qsizetype Cut = MaxReasonBytes;
        // Not inside a character: back to the byte that starts one.
        while (Cut > 0 && (static_cast<std::uint8_t>(Text[Cut]) & 0xC0) == 0x80)
            --Cut;
        Text.truncate(Cut);
    }
    return Message + Text;
}

OpenAnswer ReadOpenAnswer(const char* Data, qsizetype Size)
{
    OpenAnswer Answer;
    // Each early return leaves Valid false; past this check, both header words can be read.
    if (Data == nullptr || Size < OpenAnswerHeaderBytes)
        return Answer;
    Answer.Version = GetLe32(Data);
    Answer.Error = GetLe32(Data + 4);
    if (Answer.Version != ProtocolVersion)
        return Answer;
    if (Answer.Error == 0) {
        if (Size != OpenAcceptedBytes)
            return Answer;
        const std::uint32_t Direction = GetLe32(Data + 8);
        const std::uint32_t Packet = GetLe32(Data + 12);
        if (Direction > 1 || Packet > 0xFFFF)
            return Answer;
        Answer.In = Direction == 1;
        Answer.PacketSize = static_cast<int>(Packet);
    } else {
        if (Size > OpenAnswerHeaderBytes + MaxReasonBytes)
            return Answer;
        Answer.Reason = QString::fromUtf8(Data + OpenAnswerHeaderBytes, Size - OpenAnswerHeaderBytes);
    }
    Answer.Valid = true;
    return Answer;
}

QString RootFolder()
{
    const QString Named = qEnvironmentVariable(RootVariable);
    if (!Named.isEmpty())
        return QDir::cleanPath(Named);
    const QString Runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!Runtime.isEmpty())
        return QDir::cleanPath(Runtime + QLatin1Char('/') + QLatin1String(RootFolderName));
    return QStringLiteral("/tmp/%1-%2").arg(QLatin1String(RootFolderName)).arg(::getuid());
}

bool IsValidDeviceName(const QString& Name)
{
    if (Name.isEmpty() || Name.size() > MaxNameLength)
        return false;
    // Letters are compared as ASCII ranges, so the name survives toLatin1 unchanged. Without '/'
    // and '.' it stays one folder below the root, and without '#' it ends at the path's first '#'.
    for (const QChar c : Name) {
        const char16_t u = c.unicode();
        const bool Ok =
            (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_';
        if (!Ok)
            return false;
    }
    return true;
}

QString PipeSocketName(int Number)
{
    // The pipe path's own suffix, without the device part and its backslashes.
    return QString::fromLatin1(kv5usb::MakePipePath(QByteArray(), Number).mid(2));
}

QByteArray InterfacePath(const QString& Name, const QString& Guid)
{
    return PathPrefix + Name.toLatin1() + '#' + Guid.toLower().toLatin1();
}

QString NameOfInterfacePath(const QByteArray& Path)
{
    if (!Path.startsWith(PathPrefix))
        return {};
    const QByteArray Rest = Path.mid(PathPrefix.size());
    const qsizetype Hash = Rest.indexOf('#');
    // Covers both a missing '#' (-1) and an empty name (0). What follows the '#' is not checked.
    if (Hash <= 0)
        return {};
    const QString Name = QString::fromLatin1(Rest.left(Hash));
    return IsValidDeviceName(Name) ? Name : QString();
}

}  // namespace kv5usb::simusb
