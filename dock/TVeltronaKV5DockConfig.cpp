// Configuration memory: read, write, dock settings and test flags.
#include "dock/TVeltronaKV5Dock.h"

#include "platform/Trace.h"

namespace {

constexpr int SettingBits = 32;
constexpr int FlagBits = 16;

// Test record places of the two little-endian flag words.
constexpr int PassFailWordAt = 256;
constexpr int FlagWordAt = 2;

bool TestRecordBit(const std::array<std::uint8_t, TVeltronaKV5Dock::TestRecordSize>& Record, int At, int Bit)
{
    if (Bit < 0 || Bit >= FlagBits)
        return false;
    const unsigned Word = static_cast<unsigned>(Record[At]) | (static_cast<unsigned>(Record[At + 1]) << 8);
    return (Word >> Bit) & 1U;
}

// Setting n is the bit of value 2^(31 - n): setting 0 is the top bit of the word.
std::uint32_t SettingMask(int Index)
{
    return std::uint32_t{1} << (SettingBits - 1 - Index);
}

}  // namespace

bool TVeltronaKV5Dock::GetConfiguration()
{
    platform::Trace(QStringLiteral("GetConfiguration"));
    // The parser decodes the reply into Configuration, and only when it is whole.
    return ExecuteExpecting(ackConfiguration, "REE");
}

bool TVeltronaKV5Dock::SetConfiguration()
{
    platform::Trace(QStringLiteral("SetConfiguration"));
    const QByteArray Payload = Configuration.Encode();
    return ExecuteExpecting(ackNone, QByteArrayLiteral("WEE") + Payload);
}

bool TVeltronaKV5Dock::GetDockSetting(int Index) const
{
    if (Index < 0 || Index >= SettingBits)
        return false;
    return (Configuration.DockSettings & SettingMask(Index)) != 0;
}

void TVeltronaKV5Dock::SetDockSetting(int Index, bool Value)
{
    if (Index < 0 || Index >= SettingBits)
        return;
    if (Value)
        Configuration.DockSettings |= SettingMask(Index);
    else
        Configuration.DockSettings &= ~SettingMask(Index);
}

bool TVeltronaKV5Dock::GetTestPassFail(int Index) const
{
    return TestRecordBit(TestRecord, PassFailWordAt, Index);
}

bool TVeltronaKV5Dock::GetFlagValue(int Index) const
{
    return TestRecordBit(TestRecord, FlagWordAt, Index);
}
