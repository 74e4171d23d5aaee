/*
 * Maps vendor:product ids to device types and their interface GUIDs, from text files layered over
 * one another. Load walks StartupFiles in order and feeds each through ParseFile to Parse, which
 * changes FEntries line by line, so a later file can replace or remove what an earlier one set.
 * The lookups then search that list, where a pair of ids occurs at most once.
 */
#include "usb/DockIdTable.h"

#include "usb/USB.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <algorithm>

namespace {

// The index in this list is the DeviceType stored in an entry, so the order matters and
// DeviceTypeCount must match its length.
const char* const DeviceTypeNames[] = {"tpArdentrix", "tpQZArdentrix", "tpBrevicore", "tpVeltronaKV5", "tpZRT"};
constexpr int DeviceTypeCount = 5;

// Four hexadecimal digits.
bool ParseId(const QByteArray& Text, std::uint16_t& Id)
{
    if (Text.size() != 4)
        return false;
    bool Ok = false;
    const uint Value = Text.toUInt(&Ok, 16);
    if (!Ok)
        return false;
    Id = static_cast<std::uint16_t>(Value);
    return true;
}

// The ordinal of a device type given by name or number; -2 for "none", -1 when unknown.
int ParseDeviceType(const QByteArray& Text)
{
    if (Text.compare("none", Qt::CaseInsensitive) == 0)
        return -2;
    for (int i = 0; i < DeviceTypeCount; ++i) {
        if (Text.compare(DeviceTypeNames[i], Qt::CaseInsensitive) == 0)
            return i;
    }
    bool Ok = false;
    const int Ordinal = Text.toInt(&Ok, 10);
    return Ok && Ordinal >= 0 && Ordinal < DeviceTypeCount ? Ordinal : -1;
}

}  // namespace

void DockIdTable::Parse(const QByteArray& Text, const QString& Source, QStringList* Errors)
{
    const QList<QByteArray> Lines = Text.split('\n');
    for (qsizetype Number = 0; Number < Lines.size(); ++Number) {
        QByteArray Line = Lines[Number];
        if (const qsizetype Hash = Line.indexOf('#'); Hash >= 0)
            Line.truncate(Hash);
        // Tabs, runs of blanks and the carriage return of a CRLF line become single spaces or
        // vanish, so the split below yields no empty fields.
        Line = Line.simplified();
        if (Line.isEmpty())
            continue;

        auto Fail = [&](const QString& What) {
            if (Errors != nullptr)
                Errors->append(Source + QLatin1Char(':') + QString::number(Number + 1) + QStringLiteral(": ") + What);
        };
        const QList<QByteArray> Fields = Line.split(' ');
        if (Fields.size() != 2) {
            Fail(QStringLiteral("expected \"<vendor>:<product> <device type>\""));
            continue;
        }
        const QList<QByteArray> Ids = Fields[0].split(':');
        DockId Entry;
        if (Ids.size() != 2 || !ParseId(Ids[0], Entry.Vendor) || !ParseId(Ids[1], Entry.Product)) {
            Fail(QStringLiteral("the ids must be two four-digit hexadecimal numbers, as in 1cbe:0005"));
            continue;
        }
        const int Type = ParseDeviceType(Fields[1]);
        // Only -1 is an error here; -2 ("none") goes on, to remove an entry.
        if (Type == -1) {
            Fail(QStringLiteral("unknown device type \"%1\" (tpArdentrix, tpQZArdentrix, tpBrevicore, tpVeltronaKV5, "
                                "tpZRT or none)")
                     .arg(QString::fromLatin1(Fields[1])));
            continue;
        }

        // The old entry goes first for a replacement and for "none" alike, which keeps the ids
        // unique. This happens only after the whole line was accepted, so a rejected line leaves
        // the earlier entry in place.
        std::erase_if(FEntries, [&Entry](const DockId& Old) {
            return Old.Vendor == Entry.Vendor && Old.Product == Entry.Product;
        });
        if (Type >= 0) {
            Entry.DeviceType = Type;
            FEntries.push_back(Entry);
        }
    }
}

bool DockIdTable::ParseFile(const QString& Path, QStringList* Errors)
{
    QFile File(Path);
    if (!File.open(QIODevice::ReadOnly))
        return false;
    Parse(File.readAll(), Path, Errors);
    return true;
}

int DockIdTable::DeviceTypeOf(std::uint16_t Vendor, std::uint16_t Product) const
{
    const auto It = std::find_if(FEntries.begin(), FEntries.end(), [&](const DockId& Entry) {
        return Entry.Vendor == Vendor && Entry.Product == Product;
    });
    return It != FEntries.end() ? It->DeviceType : -1;
}

QUuid DockIdTable::InterfaceGuidOf(std::uint16_t Vendor, std::uint16_t Product) const
{
    const int Type = DeviceTypeOf(Vendor, Product);
    // Ids missing from the table give a null GUID, by which a caller can tell that the device is
    // no dock.
    return Type >= 0 ? InterfaceGuidOfDeviceType(Type) : QUuid();
}

QString DockIdTable::SystemTablePath()
{
    // Without an application object there is no executable folder to go by.
    const QString Bin =
        QCoreApplication::instance() != nullptr ? QCoreApplication::applicationDirPath() : QStringLiteral("/usr/bin");
    // With the program in /usr/bin this gives /usr/share/kv5flash/kv5-docks.conf; cleanPath folds
    // the ".." as text, without looking at the disk.
    return QDir::cleanPath(Bin + QStringLiteral("/../share/kv5flash/kv5-docks.conf"));
}

QStringList DockIdTable::StartupFiles()
{
    const QString Explicit = qEnvironmentVariable("KV5_DOCKS_CONF");
    if (!Explicit.isEmpty())
        return {Explicit};

    QString ConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is treated as unset, since it would depend on the folder the
    // program was started from.
    if (ConfigHome.isEmpty() || QDir::isRelativePath(ConfigHome))
        ConfigHome = QDir::homePath() + QStringLiteral("/.config");
    return {SystemTablePath(), QStringLiteral("/etc/kv5flash/docks.conf"),
            ConfigHome + QStringLiteral("/kv5flash/docks.conf")};
}

DockIdTable DockIdTable::Load(QStringList* Errors)
{
    DockIdTable Table;
    // A file named by KV5_DOCKS_CONF must be there; the others may be missing.
    const bool Named = !qEnvironmentVariable("KV5_DOCKS_CONF").isEmpty();
    for (const QString& Path : StartupFiles()) {
        // An optional file is reported only when it exists but cannot be opened. The loop goes on
        // after a failure, so the other files still count.
        if (!Table.ParseFile(Path, Errors) && Errors != nullptr && (Named || QFileInfo::exists(Path)))
            Errors->append(Path + QStringLiteral(": cannot be read"));
    }
    return Table;
}
