/*
 * Turns a firmware file or a byte array into a checked image, or into no image and a reason. Load
 * reads the file, judges its size and hands the bytes to FromBytes, which tests size and marker
 * before it copies and hashes them. Refusals go through Refuse, so the message texts sit in one
 * place.
 */
#include "dock/FlashImage.h"

#include "dock/RegularFile.h"

#include <QCryptographicHash>

namespace {

QString Grouped(qint64 Value)
{
    QString Digits = QString::number(Value < 0 ? -Value : Value);
    // Works from the right, so an insertion never shifts a place still to come: 1234567 becomes
    // 1234,567 at 4, then 1,234,567 at 1.
    for (qsizetype At = Digits.size() - 3; At > 0; At -= 3)
        Digits.insert(At, QLatin1Char(','));
    return Value < 0 ? QLatin1Char('-') + Digits : Digits;
}

// Returns nullopt so that a caller can fill Why and leave in one statement; a null Why only drops
// the explanation.
std::nullopt_t Refuse(FlashImage::Problem* Why, FlashImage::Problem::Kind Fault, const QString& Detail)
{
    if (Why != nullptr) {
        Why->Fault = Fault;
        Why->Detail = Detail;
        switch (Fault) {
        case FlashImage::Problem::Kind::NoData:
            Why->Message = QStringLiteral("No flash data loaded!");
            break;
        case FlashImage::Problem::Kind::WrongSize:
            Why->Message = QStringLiteral("Invalid file size!");
            break;
        case FlashImage::Problem::Kind::WrongType:
            Why->Message = QStringLiteral("Invalid file type (not for Veltrona KV5)!");
            break;
        case FlashImage::Problem::Kind::None:
            Why->Message.clear();
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<FlashImage> FlashImage::Load(const QString& Path, Problem* Why)
{
    const RegularFile File = RegularFile::Read(Path, ReadLimit);
    if (!File.Ok())
        return Refuse(Why, Problem::Kind::NoData, QStringLiteral("%1: %2").arg(Path, File.ErrorText));
    // Both sizes must match: Bytes stops at ReadLimit, and FileSize was taken before the read, so
    // either alone could miss a file that is larger or has changed.
    if (File.Bytes.size() != Size || File.FileSize != Size) {
        // The larger figure is the one to show: a 300,000-byte file yields only 262,144 bytes
        // here.
        const qint64 Found = std::max<qint64>(File.FileSize, File.Bytes.size());
        if (Found == 0)
            return Refuse(Why, Problem::Kind::NoData, QStringLiteral("%1 is empty").arg(Path));
        return Refuse(Why, Problem::Kind::WrongSize,
                      QStringLiteral("%1 holds %2 bytes; a KV5 firmware file holds exactly %3")
                          .arg(Path, Grouped(Found), Grouped(Size)));
    }
    return FromBytes(File.Bytes, Path, Why);
}

std::optional<FlashImage> FlashImage::FromBytes(const QByteArray& Bytes, const QString& Name, Problem* Why)
{
    if (Bytes.isEmpty())
        return Refuse(Why, Problem::Kind::NoData, QStringLiteral("%1 is empty").arg(Name));
    if (Bytes.size() != Size)
        return Refuse(Why, Problem::Kind::WrongSize,
                      QStringLiteral("%1 holds %2 bytes; a KV5 firmware file holds exactly %3")
                          .arg(Name, Grouped(Bytes.size()), Grouped(Size)));
    const FlashFileHeader Header = FlashFileHeader::Read(Bytes);
    if (!Header.HasKv5Marker())
        return Refuse(Why, Problem::Kind::WrongType,
                      QStringLiteral("%1 has %2 %3 at offset %4 instead of the KV5 marker 8C A0")
                          .arg(Name)
                          .arg(Header.Marker >> 8, 2, 16, QLatin1Char('0'))
                          .arg(Header.Marker & 0xFF, 2, 16, QLatin1Char('0'))
                          .arg(FlashFileHeader::MarkerOffset));
    FlashImage Image;
    Image.FPath = Name;
    // A copy of its own: nobody else holds a reference that could write to it.
    Image.FBytes = QByteArray(Bytes.constData(), Bytes.size());
    Image.FHeader = Header;
    // Hashes the image's own copy, so the digest belongs to the very bytes that Bytes() returns.
    Image.FSha256 = QCryptographicHash::hash(Image.FBytes, QCryptographicHash::Sha256);
    // Clears what an earlier failed call may have left in the same Problem.
    if (Why != nullptr)
        *Why = Problem{};
    return Image;
}
