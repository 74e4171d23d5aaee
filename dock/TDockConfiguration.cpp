#include "dock/TDockConfiguration.h"

#include "dock/VeltronaKV5.h"

#include <utility>

namespace {

constexpr int BlockCount = 4;
constexpr int BlocksStart = 52;
constexpr int TailStart = 438;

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

std::uint16_t MaskOrDefault(std::uint16_t Value)
{
    return IsValidMask(Value) ? Value : DefaultMask;
}

// Payload start of the block held as Blocks[Index]: they are held in reverse order.
constexpr int BlockStart(int Index)
{
    return BlocksStart + (BlockCount - 1 - Index) * TConfigBlock::Size;
}

// The field table of one 60-byte block, offsets within the block. Codec is a
// Decoder or an Encoder; Block is TConfigBlock, const for an Encoder.
template <typename Codec, typename Block>
void BlockFields(Codec& C, int Start, Block& B)
{
    C.Bytes(Start + 0, B.BlockText);
    C.Byte(Start + 16, B.BlockByte16);
    C.Word(Start + 17, B.BlockWord17);
    C.Byte(Start + 19, B.BlockByte19);
    C.WordsLastFirst(Start + 20, B.BlockWords);
    C.BytesLastFirst(Start + 40, B.BlockBytes40);
    C.BytesLastFirst(Start + 50, B.BlockBytes50);
}

// The field table of the 504-byte payload, in payload order: each field with
// its offset and how it travels. The decoder and the encoder both walk it.
template <typename Codec, typename Config>
void PayloadFields(Codec& C, Config& Cfg)
{
    C.Long(0, Cfg.Long0);
    C.Long(4, Cfg.DockSettings);
    C.Word(8, Cfg.FlashVersion);
    C.Word(10, Cfg.Word10);
    C.Long(12, Cfg.Long12);
    C.Long(16, Cfg.Long16);
    C.Word(20, Cfg.Word20);
    C.Word(22, Cfg.Word22);
    C.Word(24, Cfg.Word24);
    C.Bytes(26, Cfg.Bytes26);
    C.Mask(48, Cfg.Mask48);
    C.Word(50, Cfg.Word50);
    for (int i = 0; i < BlockCount; ++i)
        BlockFields(C, BlockStart(i), Cfg.Blocks[i]);
    C.Bytes(292, Cfg.Bytes292);
    C.Filler(318, Cfg.FillE, FillEByte);
    C.Filler(368, Cfg.FillF, FillFByte);
    C.Filler(418, Cfg.FillG, FillGByte);
    C.Bytes(422, Cfg.Bytes422);
    C.Long(426, Cfg.Long426);
    C.Long(430, Cfg.Long430);
    C.Long(434, Cfg.Long434);
    C.Tail(TailStart, TailByte);
}

// Fills the fields from a payload of PayloadSize bytes.
class Decoder {
public:
    explicit Decoder(const QByteArray& Payload)
        : P(reinterpret_cast<const std::uint8_t*>(Payload.constData()))
    { }

    void Byte(int At, std::uint8_t& Out) const { Out = P[At]; }
    void Word(int At, std::uint16_t& Out) const { Out = MakeWord(P[At], P[At + 1]); }
    void Long(int At, std::uint32_t& Out) const { Out = MakeLong(P[At], P[At + 1], P[At + 2], P[At + 3]); }

    template <std::size_t N>
    void Bytes(int At, std::array<std::uint8_t, N>& Out) const
    {
        for (std::size_t i = 0; i < N; ++i)
            Out[i] = P[At + static_cast<int>(i)];
    }
    template <std::size_t N>
    void BytesLastFirst(int At, std::array<std::uint8_t, N>& Out) const
    {
        for (std::size_t j = 0; j < N; ++j)
            Out[j] = P[At + static_cast<int>(N - 1 - j)];
    }
    template <std::size_t N>
    void WordsLastFirst(int At, std::array<std::uint16_t, N>& Out) const
    {
        for (std::size_t j = 0; j < N; ++j)
            Word(At + static_cast<int>(2 * (N - 1 - j)), Out[j]);
    }

    // Only the low byte of the mask is kept; the dock knows six widths.
    void Mask(int At, std::uint16_t& Out) const { Out = MaskOrDefault(P[At + 1]); }
    // Not read: the host keeps its own filler there.
    template <std::size_t N>
    void Filler(int /*At*/, std::array<std::uint8_t, N>& Out, std::uint8_t Value) const
    {
        Out.fill(Value);
    }
    void Tail(int /*At*/, std::uint8_t /*Value*/) const { }

private:
    const std::uint8_t* P;
};

// Writes the fields into a payload of PayloadSize bytes, every byte 0 at first.
class Encoder {
public:
    Encoder()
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
    template <std::size_t N>
    void BytesLastFirst(int At, const std::array<std::uint8_t, N>& In)
    {
        for (std::size_t j = 0; j < N; ++j)
            P[At + static_cast<int>(N - 1 - j)] = In[j];
    }
    template <std::size_t N>
    void WordsLastFirst(int At, const std::array<std::uint16_t, N>& In)
    {
        for (std::size_t j = 0; j < N; ++j)
            Word(At + static_cast<int>(2 * (N - 1 - j)), In[j]);
    }

    // The high byte goes as 0; a width the dock does not know goes as the default.
    void Mask(int At, std::uint16_t Value)
    {
        P[At] = 0;
        P[At + 1] = static_cast<std::uint8_t>(MaskOrDefault(Value));
    }
    template <std::size_t N>
    void Filler(int At, const std::array<std::uint8_t, N>& In, std::uint8_t /*Value*/)
    {
        Bytes(At, In);
    }
    void Tail(int At, std::uint8_t Value)
    {
        for (int i = At; i < TDockConfiguration::PayloadSize; ++i)
            P[i] = Value;
    }

    QByteArray Take() { return std::move(Out); }

private:
    QByteArray Out;
    std::uint8_t* P;
};

}  // namespace

TDockConfiguration TDockConfiguration::Decode(const QByteArray& Payload)
{
    TDockConfiguration C;
    if (Payload.size() != PayloadSize)
        return C;  // never happens: the parser hands over whole payloads only
    const Decoder D(Payload);
    PayloadFields(D, C);
    return C;
}

QByteArray TDockConfiguration::Encode() const
{
    Encoder E;
    PayloadFields(E, *this);
    return E.Take();
}
