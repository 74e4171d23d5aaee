#include "dock/TDockConfiguration.h"

#include "dock/VeltronaKV5.h"

#include <utility>

namespace {

// Payload offsets of the fields.
constexpr int OffLong0 = 0;
constexpr int OffDockSettings = 4;
constexpr int OffFlashVersion = 8;
constexpr int OffWord10 = 10;
constexpr int OffLong12 = 12;
constexpr int OffLong16 = 16;
constexpr int OffWord20 = 20;
constexpr int OffWord22 = 22;
constexpr int OffWord24 = 24;
constexpr int OffBytes26 = 26;
constexpr int OffMask48 = 48;
constexpr int OffWord50 = 50;
constexpr int OffBlocks = 52;
constexpr int OffBytes292 = 292;
constexpr int OffFillE = 318;
constexpr int OffFillF = 368;
constexpr int OffFillG = 418;
constexpr int OffBytes422 = 422;
constexpr int OffLong426 = 426;
constexpr int OffLong430 = 430;
constexpr int OffLong434 = 434;
constexpr int OffTail = 438;

// Offsets inside one 60-byte block.
constexpr int BlkText = 0;
constexpr int BlkByte16 = 16;
constexpr int BlkWord17 = 17;
constexpr int BlkByte19 = 19;
constexpr int BlkWords = 20;
constexpr int BlkBytes40 = 40;
constexpr int BlkBytes50 = 50;
constexpr int BlockCount = 4;

// What the dock finds in the parts of its memory the host does not keep.
constexpr std::uint8_t FillEByte = 0x65;
constexpr std::uint8_t FillFByte = 0x66;
constexpr std::uint8_t FillGByte = 0x67;
constexpr std::uint8_t TailByte = 0x68;

constexpr std::uint16_t DefaultMask = 7;

// The mask values the dock accepts: 1, 3, 7, 15, 31, 63.
bool IsValidMask(std::uint16_t Value)
{
    switch (Value) {
    case 1:
    case 3:
    case 7:
    case 15:
    case 31:
    case 63:
        return true;
    default:
        return false;
    }
}

// Payload start of the block held as Blocks[Index]: they are held in reverse order.
constexpr int BlockStart(int Index)
{
    return OffBlocks + (BlockCount - 1 - Index) * TConfigBlock::Size;
}

class Reader {
public:
    explicit Reader(const QByteArray& Payload)
        : P(reinterpret_cast<const std::uint8_t*>(Payload.constData()))
    { }

    std::uint8_t Byte(int At) const { return P[At]; }
    std::uint16_t Word(int At) const { return MakeWord(P[At], P[At + 1]); }
    std::uint32_t Long(int At) const { return MakeLong(P[At], P[At + 1], P[At + 2], P[At + 3]); }

    template <std::size_t N>
    void Bytes(int At, std::array<std::uint8_t, N>& Out) const
    {
        for (std::size_t i = 0; i < N; ++i)
            Out[i] = P[At + static_cast<int>(i)];
    }

private:
    const std::uint8_t* P;
};

class Writer {
public:
    Writer()
        : Out(TDockConfiguration::PayloadSize, '\0')
        , P(reinterpret_cast<std::uint8_t*>(Out.data()))
    { }

    void Byte(int At, std::uint8_t Value) { P[At] = Value; }
    void Word(int At, std::uint16_t Value)
    {
        P[At] = static_cast<std::uint8_t>(Value >> 8);
        P[At + 1] = static_cast<std::uint8_t>(Value & 255U);
    }
    void Long(int At, std::uint32_t Value) { SplitLong(Value, P[At], P[At + 1], P[At + 2], P[At + 3]); }

    template <std::size_t N>
    void Bytes(int At, const std::array<std::uint8_t, N>& In)
    {
        for (std::size_t i = 0; i < N; ++i)
            P[At + static_cast<int>(i)] = In[i];
    }

    void Fill(int From, int Count, std::uint8_t Value)
    {
        for (int i = 0; i < Count; ++i)
            P[From + i] = Value;
    }

    QByteArray Take() { return std::move(Out); }

private:
    QByteArray Out;
    std::uint8_t* P;
};

TConfigBlock DecodeBlock(const Reader& R, int Start)
{
    TConfigBlock B;
    for (int j = 0; j < 10; ++j) {
        B.BlockBytes50[j] = R.Byte(Start + BlkBytes50 + 9 - j);
        B.BlockBytes40[j] = R.Byte(Start + BlkBytes40 + 9 - j);
        B.BlockWords[j] = R.Word(Start + BlkWords + 18 - 2 * j);
    }
    B.BlockWord17 = R.Word(Start + BlkWord17);
    B.BlockByte19 = R.Byte(Start + BlkByte19);
    B.BlockByte16 = R.Byte(Start + BlkByte16);
    R.Bytes(Start + BlkText, B.BlockText);
    return B;
}

void EncodeBlock(Writer& W, int Start, const TConfigBlock& B)
{
    W.Bytes(Start + BlkText, B.BlockText);
    W.Byte(Start + BlkByte16, B.BlockByte16);
    W.Word(Start + BlkWord17, B.BlockWord17);
    W.Byte(Start + BlkByte19, B.BlockByte19);
    for (int j = 0; j < 10; ++j) {
        W.Word(Start + BlkWords + 18 - 2 * j, B.BlockWords[j]);
        W.Byte(Start + BlkBytes40 + 9 - j, B.BlockBytes40[j]);
        W.Byte(Start + BlkBytes50 + 9 - j, B.BlockBytes50[j]);
    }
}

}  // namespace

TDockConfiguration TDockConfiguration::Decode(const QByteArray& Payload)
{
    TDockConfiguration C;
    if (Payload.size() != PayloadSize)
        return C;  // never happens: the parser hands over whole payloads only
    const Reader R(Payload);

    C.Long0 = R.Long(OffLong0);
    C.DockSettings = R.Long(OffDockSettings);
    C.FlashVersion = R.Word(OffFlashVersion);
    C.Word10 = R.Word(OffWord10);
    C.Long12 = R.Long(OffLong12);
    C.Long16 = R.Long(OffLong16);
    C.Word20 = R.Word(OffWord20);
    C.Word22 = R.Word(OffWord22);
    C.Word24 = R.Word(OffWord24);
    R.Bytes(OffBytes26, C.Bytes26);
    // Only the low byte of the mask is kept; the dock knows six widths.
    const std::uint8_t Mask = R.Byte(OffMask48 + 1);
    C.Mask48 = IsValidMask(Mask) ? Mask : DefaultMask;
    C.Word50 = R.Word(OffWord50);
    for (int i = 0; i < BlockCount; ++i)
        C.Blocks[i] = DecodeBlock(R, BlockStart(i));
    R.Bytes(OffBytes292, C.Bytes292);
    C.FillE.fill(FillEByte);
    C.FillF.fill(FillFByte);
    C.FillG.fill(FillGByte);
    R.Bytes(OffBytes422, C.Bytes422);
    C.Long426 = R.Long(OffLong426);
    C.Long430 = R.Long(OffLong430);
    C.Long434 = R.Long(OffLong434);
    return C;
}

QByteArray TDockConfiguration::Encode() const
{
    Writer W;
    W.Long(OffLong0, Long0);
    W.Long(OffDockSettings, DockSettings);
    W.Word(OffFlashVersion, FlashVersion);
    W.Word(OffWord10, Word10);
    W.Long(OffLong12, Long12);
    W.Long(OffLong16, Long16);
    W.Word(OffWord20, Word20);
    W.Word(OffWord22, Word22);
    W.Word(OffWord24, Word24);
    W.Bytes(OffBytes26, Bytes26);
    W.Byte(OffMask48, 0);
    W.Byte(OffMask48 + 1, static_cast<std::uint8_t>(IsValidMask(Mask48) ? Mask48 : DefaultMask));
    W.Word(OffWord50, Word50);
    for (int i = 0; i < BlockCount; ++i)
        EncodeBlock(W, BlockStart(i), Blocks[i]);
    W.Bytes(OffBytes292, Bytes292);
    W.Bytes(OffFillE, FillE);
    W.Bytes(OffFillF, FillF);
    W.Bytes(OffFillG, FillG);
    W.Bytes(OffBytes422, Bytes422);
    W.Long(OffLong426, Long426);
    W.Long(OffLong430, Long430);
    W.Long(OffLong434, Long434);
    W.Fill(OffTail, PayloadSize - OffTail, TailByte);
    return W.Take();
}
