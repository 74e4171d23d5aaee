#include "cli/CliTypes.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace kv5cli {

QString ExitCodeName(ExitCode code)
{
    switch (code) {
    case ExitCode::Done:
        return QStringLiteral("done");
    case ExitCode::DockFailed:
        return QStringLiteral("dock-failed");
    case ExitCode::Usage:
        return QStringLiteral("usage");
    case ExitCode::Unreachable:
        return QStringLiteral("unreachable");
    case ExitCode::BadFile:
        return QStringLiteral("bad-file");
    case ExitCode::NotConfirmed:
        return QStringLiteral("not-confirmed");
    case ExitCode::Interrupted:
        return QStringLiteral("interrupted");
    }
    return QStringLiteral("unknown");
}

QString ExitCodeTable()
{
    return QStringLiteral("Exit codes:\n"
                          "  0    done (every dock)\n"
                          "  1    the dock refused a command or the operation failed\n"
                          "  2    usage error\n"
                          "  3    dock not reachable (the link did not open)\n"
                          "  4    firmware file invalid (missing, wrong size, not a KV5 file); nothing was sent\n"
                          "  5    not confirmed: after the upload the dock did not report the file's version and date\n"
                          "  130  interrupted (Ctrl-C); a dock interrupted during an upload needs a new upload\n"
                          "With several docks the code is that of the first dock (in command-line order) that is\n"
                          "not done.\n");
}

ExitCode OverallExitCode(const QList<ExitCode>& codes)
{
    if (codes.contains(ExitCode::Interrupted))
        return ExitCode::Interrupted;
    for (ExitCode code : codes)
        if (code != ExitCode::Done)
            return code;
    return ExitCode::Done;
}

QString DockTarget::Text() const
{
    if (kind == Kind::Tcp)
        return QStringLiteral("tcp:") + address;
    return address.isEmpty() ? QStringLiteral("usb") : QStringLiteral("usb:") + address;
}

std::optional<DockTarget> DockTarget::Parse(const QString& text, QString* error)
{
    DockTarget target;
    if (text.startsWith(QLatin1String("tcp:"))) {
        target.kind = Kind::Tcp;
        target.address = text.mid(4).trimmed();
        if (target.address.isEmpty() || target.address.contains(QLatin1Char(' '))) {
            *error = QStringLiteral("--dock tcp:ADDRESS needs the dock's IP address or host name");
            return std::nullopt;
        }
        return target;
    }
    if (text == QLatin1String("usb") || text.startsWith(QLatin1String("usb:"))) {
        target.kind = Kind::Usb;
        target.address = text.mid(4);
        return target;
    }
    *error = QStringLiteral("--dock takes tcp:ADDRESS or usb[:PATH], not '%1'").arg(text);
    return std::nullopt;
}

std::optional<FirmwareFile> FirmwareFile::Load(const QString& path, QString* message, QString* detail)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *message = QStringLiteral("No flash data loaded!");
        *detail = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    FirmwareFile result;
    result.path = path;
    result.bytes = file.read(ReadLimit);
    const qint64 fileSize = QFileInfo(file).size();
    if (result.bytes.isEmpty()) {
        *message = QStringLiteral("No flash data loaded!");
        *detail = QStringLiteral("%1 is empty").arg(path);
        return std::nullopt;
    }
    if (result.bytes.size() != Size || fileSize != Size) {
        *message = QStringLiteral("Invalid file size!");
        *detail = QStringLiteral("%1 holds %2 bytes; a KV5 firmware file holds exactly %3")
                      .arg(path, Grouped(std::max<qint64>(fileSize, result.bytes.size())), Grouped(Size));
        return std::nullopt;
    }
    const FlashFileHeader header = FlashFileHeader::Read(result.bytes);
    if (!header.HasKv5Marker()) {
        *message = QStringLiteral("Invalid file type (not for Veltrona KV5)!");
        *detail = QStringLiteral("%1 has %2 %3 at offset %4 instead of the KV5 marker 8C A0")
                      .arg(path)
                      .arg(header.Marker >> 8, 2, 16, QLatin1Char('0'))
                      .arg(header.Marker & 0xFF, 2, 16, QLatin1Char('0'))
                      .arg(FlashFileHeader::MarkerOffset);
        return std::nullopt;
    }
    result.version = header.Version;
    result.date = header.DateText;
    result.sha256 = QCryptographicHash::hash(result.bytes, QCryptographicHash::Sha256);
    return result;
}

QString Grouped(qint64 value)
{
    QString digits = QString::number(value < 0 ? -value : value);
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

QString FileVersionText(int version)
{
    return QStringLiteral("%1.%2").arg(version / 100).arg(version % 100, 2, 10, QLatin1Char('0'));
}

QString DockVersionText(int version)
{
    return QStringLiteral("%1.%2").arg(version / 100).arg(version % 100);
}

}  // namespace kv5cli
