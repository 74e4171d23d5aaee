#pragma once

// Builds the program's version block at compile time. The block is laid out
// like a Windows VS_VERSIONINFO resource, all numbers little-endian:
//
//   node     = wLength (bytes, the node with its children, without trailing padding)
//              wValueLength (UTF-16 units with the terminating 0 for text, bytes otherwise)
//              wType (1 text, 0 binary)
//              szKey (UTF-16, zero-terminated), padding to a 4-byte boundary
//              value, padding to a 4-byte boundary
//              children, each starting on a 4-byte boundary
//
//   "VS_VERSION_INFO"        binary value: the 52-byte fixed part (signature 0xFEEF04BD,
//                            numeric file and product versions, file type 1 = application)
//     "StringFileInfo"
//       "040904E4"           one string table: language 0409, code page 04E4
//         "CompanyName" ...  text values
//     "VarFileInfo"
//       "Translation"        binary: language (16 bits) then code page (16 bits)
//
// The build writes the block into the executable's ELF section ".kv5_version"
// (cmake/Kv5Version.cmake); TExeInfo reads it back from the file. Keys and
// values are given in UTF-8 and stored as UTF-16.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv5::version {

struct VersionString {
    std::string_view Key;
    std::string_view Value;
};

struct VersionData {
    std::array<std::uint16_t, 4> FileVersion{};     // major, minor, release, build
    std::array<std::uint16_t, 4> ProductVersion{};  // the same for the product
    const VersionString* Strings = nullptr;
    std::size_t StringCount = 0;
    std::uint16_t Language = 0x0409;
    std::uint16_t CodePage = 0x04E4;
    bool WithStrings = true;      // write "StringFileInfo"
    bool WithTranslation = true;  // write "VarFileInfo\Translation"
};

inline constexpr std::uint32_t FixedInfoSignature = 0xFEEF04BD;
inline constexpr std::size_t FixedInfoSize = 52;
inline constexpr std::size_t MaxBlockSize = 0xFFFF;  // wLength is 16 bits

// The block being built; Overflow when it would not fit.
template <std::size_t Capacity>
struct BlockBuffer {
    std::array<std::uint8_t, Capacity> Bytes{};
    std::size_t Size = 0;
    bool Overflow = false;

    constexpr void Put(std::uint8_t Byte)
    {
        if (Size < Capacity)
            Bytes[Size++] = Byte;
        else
            Overflow = true;
    }
    constexpr void Put16(std::uint16_t Value)
    {
        Put(static_cast<std::uint8_t>(Value & 0xFF));
        Put(static_cast<std::uint8_t>(Value >> 8));
    }
    constexpr void Put32(std::uint32_t Value)
    {
        Put16(static_cast<std::uint16_t>(Value & 0xFFFF));
        Put16(static_cast<std::uint16_t>(Value >> 16));
    }
    constexpr void Patch16(std::size_t At, std::size_t Value)
    {
        if (Value > 0xFFFF) {
            Overflow = true;
            return;
        }
        if (At + 1 < Size) {
            Bytes[At] = static_cast<std::uint8_t>(Value & 0xFF);
            Bytes[At + 1] = static_cast<std::uint8_t>(Value >> 8);
        }
    }
    constexpr void Align4()
    {
        while (Size % 4 != 0 && !Overflow)
            Put(0);
    }
};

namespace detail {

// Writes Text (UTF-8) as UTF-16 units; returns how many were written.
// Malformed UTF-8 becomes U+FFFD.
template <std::size_t Capacity>
constexpr std::size_t PutUtf16(BlockBuffer<Capacity>& Buffer, std::string_view Text)
{
    std::size_t Units = 0;
    std::size_t I = 0;
    while (I < Text.size()) {
        const auto Lead = static_cast<std::uint8_t>(Text[I]);
        std::uint32_t Code = 0xFFFD;
        std::size_t Length = 1;
        if (Lead < 0x80) {
            Code = Lead;
        } else {
            std::size_t Trail = 0;
            std::uint32_t Min = 0;
            if ((Lead & 0xE0) == 0xC0) {
                Trail = 1;
                Code = Lead & 0x1F;
                Min = 0x80;
            } else if ((Lead & 0xF0) == 0xE0) {
                Trail = 2;
                Code = Lead & 0x0F;
                Min = 0x800;
            } else if ((Lead & 0xF8) == 0xF0) {
                Trail = 3;
                Code = Lead & 0x07;
                Min = 0x10000;
            }
            bool Good = Trail > 0;
            for (std::size_t K = 1; Good && K <= Trail; ++K) {
                if (I + K >= Text.size() || (static_cast<std::uint8_t>(Text[I + K]) & 0xC0) != 0x80)
                    Good = false;
                else
                    Code = (Code << 6) | (static_cast<std::uint8_t>(Text[I + K]) & 0x3F);
            }
            if (Good && Code >= Min && Code <= 0x10FFFF && (Code < 0xD800 || Code > 0xDFFF)) {
                Length = Trail + 1;
            } else {
                Code = 0xFFFD;
            }
        }
        if (Code >= 0x10000) {
            Code -= 0x10000;
            Buffer.Put16(static_cast<std::uint16_t>(0xD800 + (Code >> 10)));
            Buffer.Put16(static_cast<std::uint16_t>(0xDC00 + (Code & 0x3FF)));
            Units += 2;
        } else {
            Buffer.Put16(static_cast<std::uint16_t>(Code));
            Units += 1;
        }
        I += Length;
    }
    return Units;
}

// Starts a node: header with placeholders, key, padding. Returns its offset.
template <std::size_t Capacity>
constexpr std::size_t BeginNode(BlockBuffer<Capacity>& Buffer, std::string_view Key, std::uint16_t Type)
{
    Buffer.Align4();
    const std::size_t Start = Buffer.Size;
    Buffer.Put16(0);  // wLength
    Buffer.Put16(0);  // wValueLength
    Buffer.Put16(Type);
    PutUtf16(Buffer, Key);
    Buffer.Put16(0);
    Buffer.Align4();
    return Start;
}

template <std::size_t Capacity>
constexpr void SetValueLength(BlockBuffer<Capacity>& Buffer, std::size_t Start, std::size_t Length)
{
    Buffer.Patch16(Start + 2, Length);
}

template <std::size_t Capacity>
constexpr void EndNode(BlockBuffer<Capacity>& Buffer, std::size_t Start)
{
    Buffer.Patch16(Start, Buffer.Size - Start);
}

constexpr std::uint32_t High(const std::array<std::uint16_t, 4>& V)
{
    return (std::uint32_t{V[0]} << 16) | V[1];
}

constexpr std::uint32_t Low(const std::array<std::uint16_t, 4>& V)
{
    return (std::uint32_t{V[2]} << 16) | V[3];
}

}  // namespace detail

// Builds the block for Data. Check Overflow before use.
template <std::size_t Capacity = 8192>
constexpr BlockBuffer<Capacity> BuildVersionBlock(const VersionData& Data)
{
    using namespace detail;
    BlockBuffer<Capacity> Buffer;

    const std::size_t Root = BeginNode(Buffer, "VS_VERSION_INFO", 0);
    Buffer.Put32(FixedInfoSignature);
    Buffer.Put32(0x00010000);  // structure version
    Buffer.Put32(High(Data.FileVersion));
    Buffer.Put32(Low(Data.FileVersion));
    Buffer.Put32(High(Data.ProductVersion));
    Buffer.Put32(Low(Data.ProductVersion));
    Buffer.Put32(0x3F);  // flags mask
    Buffer.Put32(0);     // flags
    Buffer.Put32(0);     // operating system: unknown
    Buffer.Put32(1);     // file type: application
    Buffer.Put32(0);     // subtype
    Buffer.Put32(0);     // date, high
    Buffer.Put32(0);     // date, low
    SetValueLength(Buffer, Root, FixedInfoSize);

    if (Data.WithStrings) {
        const std::size_t FileInfo = BeginNode(Buffer, "StringFileInfo", 1);
        constexpr char Hex[] = "0123456789ABCDEF";
        char TableKey[8] = {};
        const std::uint32_t Id = (std::uint32_t{Data.Language} << 16) | Data.CodePage;
        for (int K = 0; K < 8; ++K)
            TableKey[K] = Hex[(Id >> (28 - 4 * K)) & 0xF];
        const std::size_t Table = BeginNode(Buffer, std::string_view(TableKey, 8), 1);
        for (std::size_t K = 0; K < Data.StringCount; ++K) {
            const std::size_t Entry = BeginNode(Buffer, Data.Strings[K].Key, 1);
            const std::size_t Units = PutUtf16(Buffer, Data.Strings[K].Value) + 1;
            Buffer.Put16(0);
            SetValueLength(Buffer, Entry, Units);
            EndNode(Buffer, Entry);
        }
        EndNode(Buffer, Table);
        EndNode(Buffer, FileInfo);
    }

    if (Data.WithTranslation) {
        const std::size_t VarInfo = BeginNode(Buffer, "VarFileInfo", 1);
        const std::size_t Var = BeginNode(Buffer, "Translation", 0);
        Buffer.Put16(Data.Language);
        Buffer.Put16(Data.CodePage);
        SetValueLength(Buffer, Var, 4);
        EndNode(Buffer, Var);
        EndNode(Buffer, VarInfo);
    }

    EndNode(Buffer, Root);
    return Buffer;
}

// The first Size bytes of a built block, as an array of exactly that size.
template <std::size_t Size, std::size_t Capacity>
constexpr std::array<std::uint8_t, Size> TrimBlock(const BlockBuffer<Capacity>& Buffer)
{
    std::array<std::uint8_t, Size> Out{};
    for (std::size_t K = 0; K < Size && K < Buffer.Size; ++K)
        Out[K] = Buffer.Bytes[K];
    return Out;
}

}  // namespace kv5::version
