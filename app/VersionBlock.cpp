/*
 * Finds a named section in an ELF file and looks up version values in the block it holds.
 * ReadVersionBlock gets the section through ReadElfSection, checks its root node and cuts the
 * bytes to the root's own length. The query functions then need only those bytes, not the file.
 * Each lookup starts again at the root and goes down one path component at a time, with every node
 * held inside its parent's end. Failures come back as an empty array or nullopt.
 */
#include "app/VersionBlock.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstring>
#include <limits>

namespace kv5::version {

namespace {

// --- ELF ----------------------------------------------------------------------

// Bounds on what a sane file holds; anything beyond is taken for garbage.
constexpr quint64 MaxSectionCount = 1U << 16;
constexpr quint64 MaxSectionHeaderSize = 256;
constexpr quint64 MaxStringTableSize = 16U << 20;

constexpr quint32 SectionNoBits = 8;       // SHT_NOBITS: no contents in the file
constexpr quint32 ExtendedIndex = 0xFFFF;  // SHN_XINDEX

// ReadAt needs neither Is64 nor BigEndian, so the identification bytes can be read before both are
// known. Number depends on BigEndian, which must be set first.
struct ElfReader {
    QFile& File;
    quint64 FileSize;
    bool Is64;
    bool BigEndian;

    // Length bytes at Offset, or false when they are not all in the file.
    bool ReadAt(quint64 Offset, quint64 Length, QByteArray& Out) const
    {
        // Offset and Length may be 64-bit values from the file, whose sum could wrap round.
        // Comparing Length with what is left after Offset cannot.
        if (Offset > FileSize || Length > FileSize - Offset
            || Length > static_cast<quint64>(std::numeric_limits<qsizetype>::max()))
            return false;
        if (!File.seek(static_cast<qint64>(Offset)))
            return false;
        Out = File.read(static_cast<qint64>(Length));
        return static_cast<quint64>(Out.size()) == Length;
    }

    // An unsigned number of Size bytes (2, 4 or 8) at Offset of Data; the
    // caller has checked that Data holds them.
    quint64 Number(const QByteArray& Data, qsizetype Offset, int Size) const
    {
        quint64 Value = 0;
        for (int K = 0; K < Size; ++K) {
            // The most significant byte is taken first in either order: the little-endian bytes 34
            // 12 give 0x12, then 0x1234.
            const auto Byte = static_cast<quint8>(Data[Offset + (BigEndian ? K : Size - 1 - K)]);
            Value = (Value << 8) | Byte;
        }
        return Value;
    }
};

struct SectionHeader {
    quint64 Name = 0;
    quint64 Type = 0;
    quint64 Offset = 0;
    quint64 Size = 0;
    quint64 Link = 0;
};

// At must have a whole entry behind it, 64 or 40 bytes. Name and Type sit at the same place in
// both classes; the later fields move because flags and address grow from 4 to 8 bytes.
SectionHeader ParseSectionHeader(const ElfReader& Elf, const QByteArray& Table, qsizetype At)
{
    SectionHeader H;
    H.Name = Elf.Number(Table, At, 4);
    H.Type = Elf.Number(Table, At + 4, 4);
    if (Elf.Is64) {
        H.Offset = Elf.Number(Table, At + 24, 8);
        H.Size = Elf.Number(Table, At + 32, 8);
        H.Link = Elf.Number(Table, At + 40, 4);
    } else {
        H.Offset = Elf.Number(Table, At + 16, 4);
        H.Size = Elf.Number(Table, At + 20, 4);
        H.Link = Elf.Number(Table, At + 24, 4);
    }
    return H;
}

// True when the zero-terminated name at Offset of Strings equals Name.
bool NameIs(const QByteArray& Strings, quint64 Offset, const char* Name)
{
    const quint64 Length = std::strlen(Name);
    // The first test keeps the subtraction from wrapping. The second leaves room for the zero as
    // well: a 12-character name needs 13 bytes from Offset on, so At[Length] can be read.
    if (Offset >= static_cast<quint64>(Strings.size()) || Length >= static_cast<quint64>(Strings.size()) - Offset)
        return false;
    const char* At = Strings.constData() + Offset;
    return std::memcmp(At, Name, Length) == 0 && At[Length] == '\0';
}

// --- version block ------------------------------------------------------------

qsizetype Align4(qsizetype Offset)
{
    // Rounds up to a multiple of four: 38 gives 40, and 40 stays 40.
    return (Offset + 3) & ~qsizetype{3};
}

quint16 Word(const QByteArray& Block, qsizetype Offset)
{
    return static_cast<quint16>(static_cast<quint8>(Block[Offset]) | (static_cast<quint8>(Block[Offset + 1]) << 8));
}

// One node of the block, all offsets from the start of the block.
struct Node {
    qsizetype Start = 0;
    qsizetype End = 0;  // Start + wLength
    QString Key;
    bool IsText = false;
    qsizetype ValueStart = 0;
    qsizetype ValueEnd = 0;
    qsizetype ChildrenStart = 0;
};

// The node at Start, which must lie within [Start, Limit); nullopt when it
// does not fit or its key is not terminated inside it.
std::optional<Node> ParseNode(const QByteArray& Block, qsizetype Start, qsizetype Limit)
{
    if (Start < 0 || Limit > Block.size() || Start > Limit || Limit - Start < 6)
        return std::nullopt;
    const quint16 Length = Word(Block, Start);
    const quint16 ValueLength = Word(Block, Start + 2);
    const quint16 Type = Word(Block, Start + 4);
    // A node shorter than its six header bytes is refused. This also guarantees that FindChild
    // moves forward with each child it steps over.
    if (Length < 6 || Length > Limit - Start)
        return std::nullopt;

    Node N;
    N.Start = Start;
    N.End = Start + Length;
    N.IsText = Type == 1;
    qsizetype At = Start + 6;
    for (;; At += 2) {
        if (At + 2 > N.End)
            return std::nullopt;
        const quint16 Unit = Word(Block, At);
        if (Unit == 0)
            break;
        N.Key.append(QChar(Unit));
    }
    // For the root, the 15-character key ends with its zero at 36, so the value starts at
    // Align4(38) = 40; 52 value bytes put the children at 92. The length leaves out trailing
    // padding, so rounding up can pass End; the minimum then gives an empty range.
    N.ValueStart = std::min(Align4(At + 2), N.End);
    // The stored length counts UTF-16 units for text and bytes for binary values.
    const qsizetype ValueBytes = N.IsText ? qsizetype{ValueLength} * 2 : qsizetype{ValueLength};
    N.ValueEnd = std::min(N.ValueStart + ValueBytes, N.End);
    N.ChildrenStart = std::min(Align4(N.ValueEnd), N.End);
    return N;
}

std::optional<Node> FindChild(const QByteArray& Block, const Node& Parent, const QString& Key)
{
    qsizetype At = Parent.ChildrenStart;
    while (At < Parent.End) {
        const std::optional<Node> Child = ParseNode(Block, At, Parent.End);
        // Without a valid length there is no way to find the next sibling, so a malformed child
        // ends the search.
        if (!Child)
            return std::nullopt;
        if (Child->Key.compare(Key, Qt::CaseInsensitive) == 0)
            return Child;
        At = Align4(Child->End);
    }
    return std::nullopt;
}

std::optional<Node> Root(const QByteArray& Block)
{
    if (Block.size() < 6)
        return std::nullopt;
    // If the block is shorter than its stated length, Limit is the shorter size and ParseNode
    // refuses the node.
    const qsizetype Limit = std::min<qsizetype>(Block.size(), Word(Block, 0));
    std::optional<Node> R = ParseNode(Block, 0, Limit);
    if (!R || R->Key != QLatin1String("VS_VERSION_INFO"))
        return std::nullopt;
    return R;
}

std::optional<Node> FindNode(const QByteArray& Block, const QString& Path)
{
    std::optional<Node> Current = Root(Block);
    // Empty parts are skipped, so "\" alone has no components and yields the root, while
    // "\VarFileInfo\Translation" takes two steps down.
    const QStringList Parts = Path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    for (const QString& Part : Parts) {
        if (!Current)
            return std::nullopt;
        Current = FindChild(Block, *Current, Part);
    }
    return Current;
}

}  // namespace

QByteArray ReadElfSection(const QString& Path, const char* Name, qint64 MaxSize)
{
    const QFileInfo Info(Path);
    if (!Info.isFile())
        return {};  // never open a FIFO, device or directory
    QFile File(Path);
    if (!File.open(QIODevice::ReadOnly))
        return {};
    const qint64 Size = File.size();
    if (Size <= 0)
        return {};

    ElfReader Elf{File, static_cast<quint64>(Size), false, false};
    QByteArray Ident;
    if (!Elf.ReadAt(0, 16, Ident)
        || !Ident.startsWith("\x7F"
                             "ELF"))
        return {};
    const auto Class = static_cast<quint8>(Ident[4]);
    const auto Data = static_cast<quint8>(Ident[5]);
    if ((Class != 1 && Class != 2) || (Data != 1 && Data != 2))
        return {};
    Elf.Is64 = Class == 2;
    Elf.BigEndian = Data == 2;

    QByteArray Header;
    if (!Elf.ReadAt(0, Elf.Is64 ? 64 : 52, Header))
        return {};
    const quint64 TableOffset = Elf.Is64 ? Elf.Number(Header, 0x28, 8) : Elf.Number(Header, 0x20, 4);
    const quint64 EntrySize = Elf.Number(Header, Elf.Is64 ? 0x3A : 0x2E, 2);
    quint64 Count = Elf.Number(Header, Elf.Is64 ? 0x3C : 0x30, 2);
    quint64 NamesIndex = Elf.Number(Header, Elf.Is64 ? 0x3E : 0x32, 2);
    const quint64 MinEntrySize = Elf.Is64 ? 64 : 40;
    // Entries larger than the minimum are accepted, which is why the table is stepped through by
    // EntrySize and not by a fixed size.
    if (TableOffset == 0 || EntrySize < MinEntrySize || EntrySize > MaxSectionHeaderSize)
        return {};

    // Extended numbering: the real count and name-table index are in section 0.
    if (Count == 0 || NamesIndex == ExtendedIndex) {
        QByteArray First;
        if (!Elf.ReadAt(TableOffset, EntrySize, First))
            return {};
        const SectionHeader Zero = ParseSectionHeader(Elf, First, 0);
        if (Count == 0)
            Count = Zero.Size;
        if (NamesIndex == ExtendedIndex)
            NamesIndex = Zero.Link;
    }
    // NamesIndex below Count ensures that the name table's header lies inside the table read next.
    if (Count == 0 || Count > MaxSectionCount || NamesIndex >= Count)
        return {};

    QByteArray Table;
    // The two caps limit this to 65536 * 256 bytes, 16 MiB, so the product cannot overflow.
    if (!Elf.ReadAt(TableOffset, Count * EntrySize, Table))
        return {};
    const SectionHeader Names = ParseSectionHeader(Elf, Table, static_cast<qsizetype>(NamesIndex * EntrySize));
    QByteArray Strings;
    if (Names.Type == SectionNoBits || Names.Size > MaxStringTableSize
        || !Elf.ReadAt(Names.Offset, Names.Size, Strings))
        return {};

    // Entry 0 is reserved in ELF and is no real section. The first section with a matching name
    // decides the result: if it is empty or too large, no later one is tried.
    for (quint64 K = 1; K < Count; ++K) {
        const SectionHeader Section = ParseSectionHeader(Elf, Table, static_cast<qsizetype>(K * EntrySize));
        if (!NameIs(Strings, Section.Name, Name))
            continue;
        if (Section.Type == SectionNoBits || Section.Size == 0 || Section.Size > static_cast<quint64>(MaxSize))
            return {};
        QByteArray Contents;
        if (!Elf.ReadAt(Section.Offset, Section.Size, Contents))
            return {};
        return Contents;
    }
    return {};
}

// The length field has 16 bits, so a block has at most 0xFFFF bytes. A section above the 0x10000
// limit counts as having no block.
QByteArray ReadVersionBlock(const QString& Path)
{
    // The linker may pad the section; the block's own length says where it ends.
    QByteArray Block = ReadElfSection(Path, SectionName, 0x10000);
    if (!Root(Block))
        return {};
    // Word needs two bytes here; the Root check before it has made sure of them.
    return Block.left(Word(Block, 0));
}

std::optional<BlockValue> QueryValue(const QByteArray& Block, const QString& Path)
{
    const std::optional<Node> Found = FindNode(Block, Path);
    if (!Found)
        return std::nullopt;
    BlockValue Value;
    Value.IsText = Found->IsText;
    Value.Bytes = Block.mid(Found->ValueStart, Found->ValueEnd - Found->ValueStart);
    // An odd last byte is dropped, so that text consists of whole 16-bit units.
    if (Value.IsText)
        Value.Bytes.chop(Value.Bytes.size() % 2);
    return Value;
}

std::optional<QString> QueryText(const QByteArray& Block, const QString& Path)
{
    const std::optional<BlockValue> Value = QueryValue(Block, Path);
    if (!Value || !Value->IsText)
        return std::nullopt;
    QString Text;
    // Text without a zero is taken to its end.
    for (qsizetype At = 0; At + 1 < Value->Bytes.size(); At += 2) {
        const quint16 Unit = Word(Value->Bytes, At);
        if (Unit == 0)
            break;
        Text.append(QChar(Unit));
    }
    return Text;
}

std::optional<std::uint32_t> FirstTranslation(const QByteArray& Block)
{
    const std::optional<BlockValue> Value = QueryValue(Block, QStringLiteral("\\VarFileInfo\\Translation"));
    if (!Value || Value->Bytes.size() < 4)
        return std::nullopt;
    // The bytes 09 04 E4 04 give 0x04E40409. Entries after the first are ignored.
    return std::uint32_t{Word(Value->Bytes, 0)} | (std::uint32_t{Word(Value->Bytes, 2)} << 16);
}

std::optional<QString> FirstStringTable(const QByteArray& Block)
{
    const std::optional<Node> FileInfo = FindNode(Block, QStringLiteral("\\StringFileInfo"));
    if (!FileInfo || FileInfo->ChildrenStart >= FileInfo->End)
        return std::nullopt;
    // The table's key is what the caller wants to learn, so the first child is parsed directly
    // instead of being searched for by name.
    const std::optional<Node> Table = ParseNode(Block, FileInfo->ChildrenStart, FileInfo->End);
    if (!Table)
        return std::nullopt;
    return Table->Key;
}

}  // namespace kv5::version
