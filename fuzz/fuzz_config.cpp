// Configuration memory: a 504-byte payload decoded and encoded again must come
// back unchanged, except for the bytes the host rewrites from its own rules
// (the mask's two bytes and the three fill areas). Shorter inputs are padded
// with zeros, longer ones cut, so that every input exercises the codec.

#include "dock/TDockConfiguration.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int Size = TDockConfiguration::PayloadSize;

bool IsValidMask(std::uint8_t Value)
{
    return Value == 1 || Value == 3 || Value == 7 || Value == 15 || Value == 31 || Value == 63;
}

// The byte a write-back must carry at I, given the payload that was read.
std::uint8_t Expected(const QByteArray& Read, int I)
{
    const auto At = [&Read](int J) { return static_cast<std::uint8_t>(Read.at(J)); };
    if (I == 48)
        return 0;
    if (I == 49)
        return IsValidMask(At(49)) ? At(49) : 7;
    if (I >= 318 && I <= 367)
        return 0x65;
    if (I >= 368 && I <= 417)
        return 0x66;
    if (I >= 418 && I <= 421)
        return 0x67;
    if (I >= 438)
        return 0x68;
    return At(I);
}

[[noreturn]] void Fail(const char* What, int I, int Got, int Want)
{
    std::fprintf(stderr, "configuration round trip: %s at byte %d: %d, expected %d\n", What, I, Got, Want);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Length)
{
    // Any other length decodes to the empty record, which encodes to the
    // payload of a dock never read.
    const QByteArray Raw(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Length));
    if (Length != static_cast<std::size_t>(Size) && !(TDockConfiguration::Decode(Raw) == TDockConfiguration{}))
        Fail("a wrong-sized payload decoded to a record", 0, static_cast<int>(Length), Size);

    QByteArray Read = Raw.left(Size);
    if (Read.size() < Size)
        Read.append(Size - Read.size(), '\0');

    const TDockConfiguration Config = TDockConfiguration::Decode(Read);
    const QByteArray Written = Config.Encode();
    if (Written.size() != Size)
        Fail("payload size", 0, static_cast<int>(Written.size()), Size);
    for (int I = 0; I < Size; ++I) {
        const int Got = static_cast<std::uint8_t>(Written.at(I));
        const int Want = Expected(Read, I);
        if (Got != Want)
            Fail("write-back differs", I, Got, Want);
    }

    // What was written reads back as the same record.
    if (!(TDockConfiguration::Decode(Written) == Config))
        Fail("second read differs", 0, 0, 0);
    return 0;
}
