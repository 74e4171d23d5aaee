// TExeInfo: the version block the build writes into an executable, read back
// from the test's own file and from small ELF files made here; files without
// a block, truncated and garbled files; the version fields and the caption.

#include "app/TExeInfo.h"
#include "app/VersionBlock.h"
#include "app/VersionBlockBuilder.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaProperty>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using kv5::version::VersionString;

// The caption for a file without a version: the fixed text ends in "v", then come major field, dot
// and minor field, and with both fields empty the dot alone remains.
const QString NoVersionCaption = QStringLiteral("KV5 Flash Utility v.");

// A version block built at run time with the same builder the build uses.
QByteArray MakeBlock(const std::vector<VersionString>& Strings, std::uint16_t Language = 0x0409,
                     std::uint16_t CodePage = 0x04E4, bool WithTranslation = true, bool WithStrings = true)
{
    // The fixed numbers stay 7.11.0.1236 whatever FileVersion text the caller passes, so a test
    // expecting another version can be satisfied from the string table alone.
    kv5::version::VersionData Data;
    Data.FileVersion = {7, 11, 0, 1236};
    Data.ProductVersion = {7, 11, 0, 1236};
    Data.Strings = Strings.data();
    Data.StringCount = Strings.size();
    Data.Language = Language;
    Data.CodePage = CodePage;
    Data.WithTranslation = WithTranslation;
    Data.WithStrings = WithStrings;
    const auto Built = kv5::version::BuildVersionBlock(Data);
    if (Built.Overflow)
        qFatal("test block too large");
    return QByteArray(reinterpret_cast<const char*>(Built.Bytes.data()), static_cast<qsizetype>(Built.Size));
}

// One section for ElfImage::Build. Rows write it as {name, contents} and give a third value when
// the type matters: the NOBITS row passes 8, and its contents are still laid into the file.
struct Section {
    QByteArray Name;
    QByteArray Contents;
    quint32 Type = 1;  // SHT_PROGBITS
};

// A minimal ELF file: header, section contents, name table, section headers.
struct ElfImage {
    bool Is64 = true;
    bool BigEndian = false;

    // Writes the low Size bytes of Value at offset At in the image's byte order, growing the
    // buffer with zeros if needed. malformedFile_data also uses it to overwrite fields of a
    // finished file.
    void Put(QByteArray& Out, qsizetype At, int Size, quint64 Value) const
    {
        if (Out.size() < At + Size)
            Out.resize(At + Size, '\0');
        for (int K = 0; K < Size; ++K) {
            // For 0x0102 in two bytes, little-endian shifts by 0 then 8 and gives 02 01;
            // big-endian shifts by 8 then 0 and gives 01 02.
            const int Shift = 8 * (BigEndian ? Size - 1 - K : K);
            Out[At + K] = static_cast<char>((Value >> Shift) & 0xFF);
        }
    }

    // Lays out header, aligned contents, name table and section table, in that order, and fills in
    // the header's table fields once the offsets are known. Section K of the argument gets index K
    // + 1: index 0 is the null section ELF requires, and the name table comes last.
    QByteArray Build(const std::vector<Section>& Sections) const
    {
        const int HeaderSize = Is64 ? 64 : 52;
        const int EntrySize = Is64 ? 64 : 40;
        QByteArray Out(HeaderSize, '\0');
        Out[0] = 0x7F;
        Out[1] = 'E';
        Out[2] = 'L';
        Out[3] = 'F';
        // Class and byte order marks of the identification bytes, followed by version 1. Machine,
        // file type and program headers stay zero, so the result can be read for its sections but
        // not run.
        Out[4] = static_cast<char>(Is64 ? 2 : 1);
        Out[5] = static_cast<char>(BigEndian ? 2 : 1);
        Out[6] = 1;

        // The leading NUL makes offset 0 the empty name, which the null section uses. With .text
        // and .kv5_version the names then start at 1 and 7, and .shstrtab at 20.
        QByteArray Names(1, '\0');
        std::vector<quint64> NameAt, Offset;
        for (const Section& S : Sections) {
            NameAt.push_back(static_cast<quint64>(Names.size()));
            Names += S.Name + '\0';
            // Rounds the end of the file up to a multiple of 8. In ElfWithBlock .text covers 64 to
            // 163, so 164 becomes 168 and the block starts there.
            Out.resize((Out.size() + 7) & ~qsizetype{7}, '\0');
            Offset.push_back(static_cast<quint64>(Out.size()));
            Out += S.Contents;
        }
        const auto NamesName = static_cast<quint64>(Names.size());
        Names += QByteArray(".shstrtab") + '\0';
        const auto NamesOffset = static_cast<quint64>(Out.size());
        Out += Names;
        Out.resize((Out.size() + 7) & ~qsizetype{7}, '\0');
        const auto TableOffset = static_cast<quint64>(Out.size());
        const auto Count = static_cast<quint64>(Sections.size() + 2);

        // Section table offset, entry size, entry count and index of the name table, at their
        // places in the 64-bit or the 32-bit header. The name table is the last entry, hence Count
        // - 1.
        Put(Out, Is64 ? 0x28 : 0x20, Is64 ? 8 : 4, TableOffset);
        Put(Out, Is64 ? 0x3A : 0x2E, 2, static_cast<quint64>(EntrySize));
        Put(Out, Is64 ? 0x3C : 0x30, 2, Count);
        Put(Out, Is64 ? 0x3E : 0x32, 2, Count - 1);

        auto Entry = [&](quint64 Index, quint64 Name, quint64 Type, quint64 At, quint64 Size) {
            const auto Base = static_cast<qsizetype>(TableOffset + Index * static_cast<quint64>(EntrySize));
            // Writing the entry's last byte first makes Put extend the file to the whole entry;
            // the fields not set below then read as zero.
            Put(Out, Base + EntrySize - 1, 1, 0);
            Put(Out, Base, 4, Name);
            Put(Out, Base + 4, 4, Type);
            Put(Out, Base + (Is64 ? 24 : 16), Is64 ? 8 : 4, At);
            Put(Out, Base + (Is64 ? 32 : 20), Is64 ? 8 : 4, Size);
        };
        Entry(0, 0, 0, 0, 0);
        for (std::size_t K = 0; K < Sections.size(); ++K)
            Entry(K + 1, NameAt[K], Sections[K].Type, Offset[K], static_cast<quint64>(Sections[K].Contents.size()));
        Entry(Count - 1, NamesName, 3, NamesOffset, static_cast<quint64>(Names.size()));
        return Out;
    }
};

// The block is section 2, behind a filler section: malformedFile_data relies on that order when it
// computes the entry to patch.
QByteArray ElfWithBlock(const QByteArray& Block)
{
    return ElfImage{}.Build({{".text", QByteArray(100, '\x90')}, {".kv5_version", Block}});
}

std::vector<VersionString> StandardStrings(const char* FileVersion)
{
    return {{"CompanyName", "Company"},       {"FileDescription", "Description"}, {"FileVersion", FileVersion},
            {"InternalName", "Internal"},     {"LegalCopyright", "Copyright"},    {"LegalTrademarks", "Trademarks"},
            {"OriginalFilename", "Original"}, {"ProductName", "Product"},         {"ProductVersion", "7.11"},
            {"Comments", "Comments"}};
}

// Names as TExeInfo declares its properties, so "LegalTradeMarks" has a capital M that the block's
// key lacks. The last four are derived from FileVersion. LangId is left out because it is not
// empty in a new component.
const char* const TextProperties[] = {
    "CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
    "LegalTradeMarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments",
    "MajorVersion",    "MinorVersion",     "Release",     "Build"};

// Reads through Qt's property system so that VerifyEmpty can loop over names. An unknown name
// gives an invalid QVariant, which turns into an empty string, so TextProperties has to match the
// declared names exactly.
QString Property(const TExeInfo& Info, const char* Name)
{
    return Info.property(Name).toString();
}

}  // namespace

// QTest runs the private slots, taking the rows for a test from the slot of the same name ending
// in _data; the public helpers are no slots and are not run as tests. Files made along the way
// share one temporary directory.
class ExeInfoTest : public QObject {
    Q_OBJECT

public:
    // Every call makes a new file (file1, file2 and so on), so a test can write a second file
    // without disturbing the first. Aborts on failure, since QVERIFY needs a function returning
    // void.
    QString Write(const QByteArray& Bytes)
    {
        const QString Path = FDir.filePath(QStringLiteral("file%1").arg(++FNext));
        QFile File(Path);
        if (!File.open(QIODevice::WriteOnly) || File.write(Bytes) != Bytes.size())
            qFatal("cannot write %s", qPrintable(Path));
        return Path;
    }

    // Reads the file at Path into a fresh component.
    static void Read(TExeInfo& Info, const QString& Path)
    {
        Info.SetExeName(Path);
        Info.ReadVersionInfo();
    }

    // A failing check returns from this helper alone: the test is marked failed, but the caller
    // carries on after the call.
    static void VerifyEmpty(const TExeInfo& Info)
    {
        for (const char* Name : TextProperties)
            QVERIFY2(Property(Info, Name).isEmpty(), Name);
        QCOMPARE(VersionCaption(Info.FileVersion()), NoVersionCaption);
    }

private slots:
    void createdEmpty()
    {
        const TExeInfo Info;
        QCOMPARE(Info.LangId(), QStringLiteral("0409"));
        QVERIFY(Info.ExeName().isEmpty());
        VerifyEmpty(Info);
    }

    // The build wrote the project's version into this test's own file.
    void readsItsOwnFile()
    {
        TExeInfo Info;
        Read(Info, QCoreApplication::applicationFilePath());
        const QString Version = QStringLiteral(KV5_TEST_VERSION);
        QCOMPARE(Info.FileVersion(), Version);
        QCOMPARE(Info.ProductVersion(), Version);
        const QStringList Parts = Version.split(QLatin1Char('.'));
        QCOMPARE(Parts.size(), 4);
        QCOMPARE(Info.MajorVersion(), Parts[0]);
        QCOMPARE(Info.MinorVersion(), Parts[1]);
        QCOMPARE(Info.Release(), Parts[2]);
        QCOMPARE(Info.Build(), Parts[3]);
        QCOMPARE(VersionCaption(Info.FileVersion()),
                 QStringLiteral("KV5 Flash Utility v") + Parts[0] + QLatin1Char('.') + Parts[1]);
        QCOMPARE(Info.InternalName(), QStringLiteral("test_exe_info"));
        QCOMPARE(Info.OriginalFilename(), QStringLiteral("test_exe_info"));
        QCOMPARE(Info.ProductName(), QStringLiteral(KV5_TEST_PRODUCT));
        QCOMPARE(Info.FileDescription(), QStringLiteral("TExeInfo test"));
        QVERIFY(!Info.CompanyName().isEmpty());
        QVERIFY(!Info.LegalCopyright().isEmpty());
        QVERIFY(!Info.Comments().isEmpty());

        // The fixed part carries the same numbers.
        const QByteArray Block = kv5::version::ReadVersionBlock(QCoreApplication::applicationFilePath());
        // A single backslash asks for the block's root value, the fixed binary part, as opposed to
        // a text from the string table.
        const auto Fixed = kv5::version::QueryValue(Block, QStringLiteral("\\"));
        QVERIFY(Fixed && !Fixed->IsText);
        QCOMPARE(Fixed->Bytes.size(), 52);
        // Assembles a little-endian word from its highest byte down: BD 04 EF FE gives 0xFEEF04BD.
        // The cast to quint8 keeps bytes above 0x7F from being sign-extended.
        const auto Word32 = [&Fixed](int At) {
            quint32 V = 0;
            for (int K = 3; K >= 0; --K)
                V = (V << 8) | static_cast<quint8>(Fixed->Bytes[At + K]);
            return V;
        };
        QCOMPARE(Word32(0), 0xFEEF04BDU);
        // Two fields are packed in each word, the earlier one in the upper half: 7.11 is
        // 0x0007000B and 0.1236 is 0x000004D4.
        QCOMPARE(Word32(8), (Parts[0].toUInt() << 16) | Parts[1].toUInt());
        QCOMPARE(Word32(12), (Parts[2].toUInt() << 16) | Parts[3].toUInt());
        QCOMPARE(kv5::version::FirstTranslation(Block), std::optional<std::uint32_t>(0x04E40409U));
    }

    // Every key lands in its own property, in either ELF class and byte order;
    // the standard key "LegalTrademarks" is found by the query "LegalTradeMarks".
    void eachField_data()
    {
        QTest::addColumn<bool>("is64");
        QTest::addColumn<bool>("bigEndian");
        QTest::newRow("ELF64, little-endian") << true << false;
        QTest::newRow("ELF64, big-endian") << true << true;
        QTest::newRow("ELF32, little-endian") << false << false;
        QTest::newRow("ELF32, big-endian") << false << true;
    }
    void eachField()
    {
        QFETCH(bool, is64);
        QFETCH(bool, bigEndian);
        // Each text differs, so a value landing in the wrong property shows. The non-ASCII
        // characters take two, three and four bytes in UTF-8, the last needing a surrogate pair in
        // a QString.
        const std::vector<VersionString> Strings = {{"CompanyName", "Acme \xC2\xA9 Docks"},
                                                    {"FileDescription", "Flash tool"},
                                                    {"FileVersion", "7.11.0.1236"},
                                                    {"InternalName", "KV5FlashUpload"},
                                                    {"LegalCopyright", "(c) 2026"},
                                                    {"LegalTrademarks", "KV5\xE2\x84\xA2"},
                                                    {"OriginalFilename", "kv5.exe"},
                                                    {"ProductName", "KV5 Flash Upload Utility"},
                                                    {"ProductVersion", "7.11"},
                                                    {"Comments", "\xF0\x9F\x94\xA5 hot"}};
        ElfImage Elf;
        Elf.Is64 = is64;
        Elf.BigEndian = bigEndian;
        TExeInfo Info;
        Read(Info, Write(Elf.Build({{".kv5_version", MakeBlock(Strings)}})));
        QCOMPARE(Info.CompanyName(), QString::fromUtf8("Acme \xC2\xA9 Docks"));
        QCOMPARE(Info.FileDescription(), QStringLiteral("Flash tool"));
        QCOMPARE(Info.FileVersion(), QStringLiteral("7.11.0.1236"));
        QCOMPARE(Info.InternalName(), QStringLiteral("KV5FlashUpload"));
        QCOMPARE(Info.LegalCopyright(), QStringLiteral("(c) 2026"));
        QCOMPARE(Info.LegalTradeMarks(), QString::fromUtf8("KV5\xE2\x84\xA2"));
        QCOMPARE(Info.OriginalFilename(), QStringLiteral("kv5.exe"));
        QCOMPARE(Info.ProductName(), QStringLiteral("KV5 Flash Upload Utility"));
        QCOMPARE(Info.ProductVersion(), QStringLiteral("7.11"));
        QCOMPARE(Info.Comments(), QString::fromUtf8("\xF0\x9F\x94\xA5 hot"));
        QCOMPARE(Info.MajorVersion(), QStringLiteral("7"));
        QCOMPARE(Info.MinorVersion(), QStringLiteral("11"));
        QCOMPARE(Info.Release(), QStringLiteral("0"));
        QCOMPARE(Info.Build(), QStringLiteral("1236"));
        QCOMPARE(Info.LangId(), QStringLiteral("0409"));
    }

    // The version fields and the caption, from the file's FileVersion.
    void versionFields_data()
    {
        // Field N is the text between dot N - 1 and dot N; once the dots run out, the last field
        // is repeated. So "7.11" gives 7, 11, 11, 11, while "7." has an empty last field and gives
        // 7 and three empty ones. The caption joins fields 1 and 2, which makes "3" read v3.3.
        QTest::addColumn<QByteArray>("fileVersion");
        QTest::addColumn<QStringList>("fields");
        QTest::addColumn<QString>("caption");
        QTest::newRow("7.11.0.1236") << QByteArray("7.11.0.1236") << QStringList{"7", "11", "0", "1236"}
                                     << QStringLiteral("KV5 Flash Utility v7.11");
        QTest::newRow("7.11: the last field again")
            << QByteArray("7.11") << QStringList{"7", "11", "11", "11"} << QStringLiteral("KV5 Flash Utility v7.11");
        QTest::newRow("3: no dot") << QByteArray("3") << QStringList{"3", "3", "3", "3"}
                                   << QStringLiteral("KV5 Flash Utility v3.3");
        QTest::newRow("empty") << QByteArray("") << QStringList{"", "", "", ""} << NoVersionCaption;
        QTest::newRow("five fields") << QByteArray("1.2.3.4.5") << QStringList{"1", "2", "3", "4"}
                                     << QStringLiteral("KV5 Flash Utility v1.2");
        QTest::newRow("empty field inside")
            << QByteArray("7..1") << QStringList{"7", "", "1", "1"} << QStringLiteral("KV5 Flash Utility v7.");
        QTest::newRow("trailing dot") << QByteArray("7.") << QStringList{"7", "", "", ""}
                                      << QStringLiteral("KV5 Flash Utility v7.");
    }
    void versionFields()
    {
        QFETCH(QByteArray, fileVersion);
        QFETCH(QStringList, fields);
        QFETCH(QString, caption);
        TExeInfo Info;
        Read(Info, Write(ElfWithBlock(MakeBlock({{"FileVersion", fileVersion.constData()}}))));
        QCOMPARE(Info.FileVersion(), QString::fromLatin1(fileVersion));
        // The extra parentheses keep the commas in the braces from being taken as separators of
        // macro arguments.
        QCOMPARE((QStringList{Info.MajorVersion(), Info.MinorVersion(), Info.Release(), Info.Build()}), fields);
        QCOMPARE(VersionCaption(Info.FileVersion()), caption);
        for (int N = 1; N <= 4; ++N)
            QCOMPARE(TExeInfo::GetVersionField(QString::fromLatin1(fileVersion), N), fields[N - 1]);
    }

    // Numbers below 1 give an empty text; numbers beyond the last field, up to the largest int,
    // give the last field. An empty version gives an empty text.
    void versionFieldOutsideTheFields()
    {
        QCOMPARE(TExeInfo::GetVersionField(QStringLiteral("7.11.0.1236"), 0), QString());
        QCOMPARE(TExeInfo::GetVersionField(QStringLiteral("7.11.0.1236"), -3), QString());
        QCOMPARE(TExeInfo::GetVersionField(QStringLiteral("7.11.0.1236"), 5), QStringLiteral("1236"));
        QCOMPARE(TExeInfo::GetVersionField(QStringLiteral("7.11.0.1236"), std::numeric_limits<int>::max()),
                 QStringLiteral("1236"));
        QCOMPARE(TExeInfo::GetVersionField(QString(), 1), QString());
    }

    // Files that carry no version block: nothing is read, the caption is "v.".
    void fileWithoutBlock_data()
    {
        // A row gives either bytes for a file or, in special, the kind of path the test has to
        // make itself; contents is ignored when special is set.
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("special");
        QTest::newRow("ELF without the section")
            << ElfImage{}.Build({{".text", QByteArray(64, '\xC3')}, {".data", QByteArray(8, 'x')}}) << QString();
        // Type 8, NOBITS, declares that the section occupies no file space, so the valid block
        // lying at its offset must not be read.
        QTest::newRow("section without contents (NOBITS)")
            << ElfImage{}.Build({{".kv5_version", MakeBlock(StandardStrings("7.11")), 8}}) << QString();
        QTest::newRow("section that holds no version block")
            << ElfWithBlock(QByteArray("just some bytes, no version block here")) << QString();
        QTest::newRow("text file") << QByteArray("#!/bin/sh\necho hello\n") << QString();
        QTest::newRow("empty file") << QByteArray() << QString();
        QTest::newRow("missing file") << QByteArray() << QStringLiteral("missing");
        QTest::newRow("directory") << QByteArray() << QStringLiteral("directory");
        // Opening a FIFO for reading waits until some process opens it for writing, so a reader
        // that tried would hang the test.
        QTest::newRow("FIFO is not opened") << QByteArray() << QStringLiteral("fifo");
        QTest::newRow("no name") << QByteArray() << QStringLiteral("empty name");
    }
    void fileWithoutBlock()
    {
        QFETCH(QByteArray, contents);
        QFETCH(QString, special);
        QString Path;
        if (special == QLatin1String("missing")) {
            Path = FDir.filePath(QStringLiteral("does-not-exist"));
        } else if (special == QLatin1String("directory")) {
            Path = FDir.path();
        } else if (special == QLatin1String("fifo")) {
            Path = FDir.filePath(QStringLiteral("fifo"));
            QCOMPARE(::mkfifo(QFile::encodeName(Path).constData(), 0600), 0);
        } else if (special.isEmpty()) {
            Path = Write(contents);
        }
        TExeInfo Info;
        Read(Info, Path);
        VerifyEmpty(Info);
    }

    // A file without a block leaves what an earlier read found.
    void rereadWithoutBlockKeepsTheTexts()
    {
        TExeInfo Info;
        Read(Info, Write(ElfWithBlock(MakeBlock(StandardStrings("7.11.0.1236")))));
        Read(Info, Write(QByteArray("no block")));
        QCOMPARE(Info.FileVersion(), QStringLiteral("7.11.0.1236"));
        QCOMPARE(Info.CompanyName(), QStringLiteral("Company"));
        QCOMPARE(Info.Build(), QStringLiteral("1236"));
    }

    // A block read again replaces every text; keys it lacks read as empty.
    void rereadReplacesAndMissingKeysAreEmpty()
    {
        // The second version has two fields, so Release repeats the last one and reads 2; a 0
        // would be left over from the first file.
        TExeInfo Info;
        Read(Info, Write(ElfWithBlock(MakeBlock(StandardStrings("7.11.0.1236")))));
        Read(Info, Write(ElfWithBlock(MakeBlock({{"FileVersion", "8.2"}, {"Comments", "second"}}))));
        QCOMPARE(Info.FileVersion(), QStringLiteral("8.2"));
        QCOMPARE(Info.Comments(), QStringLiteral("second"));
        QCOMPARE(Info.CompanyName(), QString());
        QCOMPARE(Info.ProductName(), QString());
        QCOMPARE(Info.Release(), QStringLiteral("2"));
    }

    // The string table is the one the translation names; without a
    // translation table, the first string table.
    void translation_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<int>("codePage");
        QTest::addColumn<bool>("withTranslation");
        QTest::addColumn<QString>("expected");
        QTest::newRow("0409/04E4") << 0x0409 << 0x04E4 << true << QStringLiteral("1.2.3.4");
        QTest::newRow("0407/04B0") << 0x0407 << 0x04B0 << true << QStringLiteral("1.2.3.4");
        QTest::newRow("0C0A/04E4") << 0x0c0a << 0x04e4 << true << QStringLiteral("1.2.3.4");
        QTest::newRow("no translation table") << 0x0409 << 0x04E4 << false << QStringLiteral("1.2.3.4");
    }
    void translation()
    {
        QFETCH(int, language);
        QFETCH(int, codePage);
        QFETCH(bool, withTranslation);
        QFETCH(QString, expected);
        TExeInfo Info;
        Read(Info,
             Write(ElfWithBlock(MakeBlock({{"FileVersion", "1.2.3.4"}}, static_cast<std::uint16_t>(language),
                                          static_cast<std::uint16_t>(codePage), withTranslation))));
        QCOMPARE(Info.FileVersion(), expected);
    }

    // The fixed part still holds 7.11.0.1236 in both blocks, so empty properties also show that
    // the version fields come from the FileVersion text and not from those numbers. The first
    // block has a translation but no table to go with it, the second has neither.
    void blockWithoutStrings()
    {
        TExeInfo Info;
        Read(Info, Write(ElfWithBlock(MakeBlock({}, 0x0409, 0x04E4, true, false))));
        VerifyEmpty(Info);
        Read(Info, Write(ElfWithBlock(MakeBlock({}, 0x0409, 0x04E4, false, false))));
        VerifyEmpty(Info);
    }

    // The test's own file cut short anywhere: never a crash or a read past
    // the end; a file that lost its section table has no block.
    void truncatedFile()
    {
        QFile Self(QCoreApplication::applicationFilePath());
        QVERIFY(Self.open(QIODevice::ReadOnly));
        const QByteArray Whole = Self.readAll();
        QVERIFY(Whole.size() > 4096);
        // The small values lie on either side of the 16 identification bytes, the 52-byte header
        // and the 64-byte header; Whole.size() - 64 takes off the size of one 64-bit section
        // header.
        const qsizetype Cuts[] = {
            0, 1, 4, 15, 16, 51, 52, 63, 64, 65, 200, 4096, Whole.size() / 2, Whole.size() - 64, Whole.size() - 1};
        for (const qsizetype Cut : Cuts) {
            // A new component each time: a read that finds no block keeps older texts, which would
            // blur the result of this cut.
            TExeInfo Info;
            Read(Info, Write(Whole.left(Cut)));
            // The section table sits at the end of the file: every cut loses it.
            QVERIFY2(Info.FileVersion().isEmpty(), qPrintable(QString::number(Cut)));
            QCOMPARE(VersionCaption(Info.FileVersion()), NoVersionCaption);
        }
    }

    // Headers and block with fields that point anywhere.
    void malformedFile_data()
    {
        QTest::addColumn<QByteArray>("contents");
        const QByteArray Block = MakeBlock(StandardStrings("7.11.0.1236"));
        const QByteArray Good = ElfWithBlock(Block);
        ElfImage Elf;
        auto Patched = [&Elf, &Good](qsizetype At, int Size, quint64 Value) {
            QByteArray Out = Good;
            Elf.Put(Out, At, Size, Value);
            return Out;
        };
        const qsizetype TableOffset = static_cast<qsizetype>(qFromLittleEndian<quint64>(Good.constData() + 0x28));
        const qsizetype VersionEntry = TableOffset + 2 * 64;  // .text, then .kv5_version
        const qsizetype BlockAt =
            static_cast<qsizetype>(qFromLittleEndian<quint64>(Good.constData() + VersionEntry + 24));

        QTest::newRow("section table past the end") << Patched(0x28, 8, quint64(Good.size()) + 1);
        // Adding the table's size to this offset wraps around 64 bits, so a bounds check made on
        // the sum would pass.
        QTest::newRow("section table offset huge") << Patched(0x28, 8, ~quint64{0} - 10);
        QTest::newRow("section header size too small") << Patched(0x3A, 2, 8);
        QTest::newRow("section header size huge") << Patched(0x3A, 2, 0xFFFF);
        QTest::newRow("section count huge") << Patched(0x3C, 2, 0xFFFE);
        QTest::newRow("name table index out of range") << Patched(0x3E, 2, 200);
        QTest::newRow("section count zero") << Patched(0x3C, 2, 0);
        // 0xFFFF is ELF's SHN_XINDEX: the real index is then kept in the null section's entry,
        // which is zero here.
        QTest::newRow("extended name index") << Patched(0x3E, 2, 0xFFFF);
        QTest::newRow("section name past the name table") << Patched(VersionEntry, 4, 0x7FFFFFFF);
        QTest::newRow("section offset past the end") << Patched(VersionEntry + 24, 8, quint64(Good.size()));
        QTest::newRow("section size past the end") << Patched(VersionEntry + 32, 8, quint64(Good.size()));
        QTest::newRow("section size huge") << Patched(VersionEntry + 32, 8, ~quint64{0});
        // A node of the block starts with its length, its value's length and its type, two bytes
        // each, and then the key; hence the offsets 0, 2 and 6 in these rows.
        QTest::newRow("block length beyond the section") << Patched(BlockAt, 2, 0xFFFF);
        QTest::newRow("block length below a header") << Patched(BlockAt, 2, 3);
        QTest::newRow("block key not terminated") << [&] {
            QByteArray Out = Good;
            // Covers the key and its terminating zero with as many bytes as it removes, so the
            // rest of the block stays where it was.
            Out.replace(BlockAt + 6, 40, QByteArray(40, 'A'));
            return Out;
        }();
        QTest::newRow("block cut inside the string table") << ElfWithBlock(Block.left(Block.size() / 2));
        QTest::newRow("value length past its node") << Patched(BlockAt + 2, 2, 0xFFFF);
        QTest::newRow("ELF class unknown") << Patched(4, 1, 7);
        QTest::newRow("byte order unknown") << Patched(5, 1, 0);
    }
    void malformedFile()
    {
        QFETCH(QByteArray, contents);
        TExeInfo Info;
        Read(Info, Write(contents));
        // No crash and no stray text; whatever was read is a text of the block.
        QVERIFY(Info.FileVersion().isEmpty() || Info.FileVersion() == QLatin1String("7.11.0.1236"));
    }

    // Random damage to a good file, many times over.
    void randomlyDamagedFile()
    {
        const QByteArray Good = ElfWithBlock(MakeBlock(StandardStrings("7.11.0.1236")));
        // A fixed seed repeats the same damage on every run, so a failing round can be reproduced.
        QRandomGenerator Random(20261214);
        for (int Round = 0; Round < 300; ++Round) {
            QByteArray Damaged = Good;
            const int Changes = 1 + Random.bounded(8);
            for (int K = 0; K < Changes; ++K)
                Damaged[Random.bounded(Damaged.size())] = static_cast<char>(Random.bounded(256));
            if (Random.bounded(4) == 0)
                Damaged.truncate(Random.bounded(Damaged.size()));
            TExeInfo Info;
            Read(Info, Write(Damaged));
            // The damage may fall inside the text itself, so its content cannot be predicted; a
            // text as long as the file, though, could not have come from it.
            QVERIFY(Info.FileVersion().size() < Good.size());
        }
    }

    // QTest calls this before the first test wherever it is declared, and a failure here keeps the
    // tests from running without a directory to write to.
    void initTestCase() { QVERIFY(FDir.isValid()); }

private:
    QTemporaryDir FDir;
    int FNext = 0;
};

QTEST_GUILESS_MAIN(ExeInfoTest)
#include "test_exe_info.moc"
