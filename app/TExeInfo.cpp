/*
 * Reads an executable's version block once and keeps the results as plain strings, so the getters
 * show the last successful read. The string table is settled first, then each text is looked up in
 * it, and the numbered parts are cut from the file version last. The window caption uses the same
 * field splitting.
 */
#include "app/TExeInfo.h"

#include "app/VersionBlock.h"

#include <optional>

TExeInfo::TExeInfo(QObject* AOwner)
    : QObject(AOwner)
    , FLangId(QStringLiteral("0409"))
{ }

void TExeInfo::ReadVersionInfo()
{
    const QByteArray Block = kv5::version::ReadVersionBlock(FExeName);
    if (Block.isEmpty())
        return;

    // The string table of the first translation: language, then code page,
    // four upper-case hexadecimal digits each ("040904E4").
    QString Table;
    if (const std::optional<std::uint32_t> Translation = kv5::version::FirstTranslation(Block)) {
        // The low word is the language and the high word the code page: 0x04E40409 gives
        // "040904E4".
        Table = QStringLiteral("%1%2")
                    .arg(*Translation & 0xFFFF, 4, 16, QLatin1Char('0'))
                    .arg(*Translation >> 16, 4, 16, QLatin1Char('0'))
                    .toUpper();
    } else if (const std::optional<QString> First = kv5::version::FirstStringTable(Block)) {
        Table = *First;
    }

    // Key brings its own leading backslash, giving "StringFileInfo\040904E4\CompanyName". With no
    // table found, every text is overwritten with an empty one.
    const auto Read = [&Block, &Table](const char* Key) -> QString {
        if (Table.isEmpty())
            return {};
        const QString Path = QStringLiteral("StringFileInfo\\") + Table + QLatin1String(Key);
        return kv5::version::QueryText(Block, Path).value_or(QString());
    };
    FCompanyName = Read("\\CompanyName");
    FFileDescription = Read("\\FileDescription");
    FFileVersion = Read("\\FileVersion");
    FInternalName = Read("\\InternalName");
    FLegalCopyright = Read("\\LegalCopyright");
    FLegalTradeMarks = Read("\\LegalTradeMarks");
    FOriginalFilename = Read("\\OriginalFilename");
    FProductName = Read("\\ProductName");
    FProductVersion = Read("\\ProductVersion");
    FComments = Read("\\Comments");

    // These need FFileVersion from this same read, so they stay below it.
    FMajorVersion = GetVersionField(FFileVersion, 1);
    FMinorVersion = GetVersionField(FFileVersion, 2);
    FRelease = GetVersionField(FFileVersion, 3);
    FBuild = GetVersionField(FFileVersion, 4);
}

QString TExeInfo::GetVersionField(const QString& Text, int N)
{
    QString Rest = Text;
    QString Field;
    // Each round cuts one field off the front: "7.11.0" with N = 2 yields "7", then "11". For
    // "7.11" with N = 4, round two finds no dot and stops at "11".
    for (int K = 0; K < N; ++K) {
        const qsizetype Dot = Rest.indexOf(QLatin1Char('.'));
        if (Dot < 0) {
            Field = Rest;
            break;  // every further round gives the same field
        }
        Field = Rest.left(Dot);
        Rest = Rest.mid(Dot + 1);
    }
    return Field;
}

QString VersionCaption(const QString& FileVersion)
{
    return QStringLiteral("KV5 Flash Utility v") + TExeInfo::GetVersionField(FileVersion, 1) + QLatin1Char('.')
        + TExeInfo::GetVersionField(FileVersion, 2);
}
