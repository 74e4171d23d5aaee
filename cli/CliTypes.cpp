/*
 * Turns the command line's exit codes, dock targets and numbers into text and, for targets, back
 * again. Parse reads what a user typed after --dock, and Text gives the spelling by which a dock
 * is named afterwards. OverallExitCode reduces the codes of several docks to one, so the order of
 * its list matters.
 */
#include "cli/CliTypes.h"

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
    // Reached only by a value that is no enumerator. With no default label, a compiler can warn
    // when a new code lacks its case.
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
    // An interruption wins wherever it stands: DockFailed followed by Interrupted gives 130, not
    // 1.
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
        // For plain "usb" nothing is left after four characters, so "usb" and "usb:" both give an
        // empty address, and Text() writes both as "usb".
        target.address = text.mid(4);
        return target;
    }
    *error = QStringLiteral("--dock takes tcp:ADDRESS or usb[:PATH], not '%1'").arg(text);
    return std::nullopt;
}

QString Grouped(qint64 value)
{
    QString digits = QString::number(value < 0 ? -value : value);
    // Works from the right, so earlier positions stay valid: 131072 has six digits, gets a comma
    // at 3, and stops at 0.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

}  // namespace kv5cli
