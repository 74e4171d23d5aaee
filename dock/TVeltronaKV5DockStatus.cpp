// Status and utility commands: clock, firmware date, LCD lines, ADC counts, test e-mail.
#include "dock/TVeltronaKV5Dock.h"

#include "platform/Trace.h"

#include <chrono>
#include <cmath>

namespace {

constexpr std::int64_t MSecsPerDay = 24LL * 60 * 60 * 1000;
constexpr int LCDLineLength = 16;

// Largest and smallest date-times that still name a calendar day (1 Jan 0001
// to 31 Dec 9999); anything beyond cannot be split into clock fields.
constexpr double MinDateTime = -693593.0;
constexpr double MaxDateTime = 2958466.0;

struct TClockFields {
    int Year, Month, Day, Hour, Minute, Second;
};

// Splits Value into calendar fields the way the classic run-time library does:
// rounded to the nearest millisecond (ties to even), which may carry into the
// next second or day, and the milliseconds then dropped. A negative value
// counts whole days back from 30 Dec 1899 and its fraction forward from midnight.
bool SplitDateTime(TDateTime Value, TClockFields& Out)
{
    if (!std::isfinite(Value) || Value < MinDateTime || Value >= MaxDateTime)
        return false;
    const auto TotalMs = static_cast<std::int64_t>(std::nearbyint(Value * static_cast<double>(MSecsPerDay)));
    std::int64_t Days;
    std::int64_t TimeMs;
    if (TotalMs >= 0) {
        Days = TotalMs / MSecsPerDay;
        TimeMs = TotalMs % MSecsPerDay;
    } else {
        Days = -(-TotalMs / MSecsPerDay);
        TimeMs = -TotalMs % MSecsPerDay;
    }

    using namespace std::chrono;
    const year_month_day Date{sys_days{year{1899} / December / 30} + days{Days}};
    Out.Year = static_cast<int>(Date.year());
    Out.Month = static_cast<int>(static_cast<unsigned>(Date.month()));
    Out.Day = static_cast<int>(static_cast<unsigned>(Date.day()));
    const std::int64_t Secs = TimeMs / 1000;
    Out.Hour = static_cast<int>(Secs / 3600);
    Out.Minute = static_cast<int>(Secs / 60 % 60);
    Out.Second = static_cast<int>(Secs % 60);
    return true;
}

// The dock's ADC count k (in the order it sends them): the replies are held
// reversed, so count k sits in little-endian slot 3 - k.
unsigned AdcCount(const std::array<std::uint8_t, 8>& Counts, int K)
{
    const int Slot = 3 - K;
    return static_cast<unsigned>(Counts[2 * Slot]) | (static_cast<unsigned>(Counts[2 * Slot + 1]) << 8);
}

}  // namespace

bool TVeltronaKV5Dock::SetDateTime(TDateTime Value)
{
    platform::Trace(QStringLiteral("SetDateTime"));
    DateTime = Value;
    TClockFields F;
    if (!SplitDateTime(Value, F))
        return false;

    QByteArray Command = QByteArrayLiteral("STC");
    Command.append(static_cast<char>(F.Second));
    Command.append(static_cast<char>(F.Minute));
    Command.append(static_cast<char>(F.Hour));
    Command.append(static_cast<char>(F.Day));
    Command.append(static_cast<char>(F.Month));
    Command.append('\0');  // no value of ours goes here
    Command.append(static_cast<char>((F.Year - 2000) & 0xFF));
    return ExecuteExpecting(ackNone, Command);
}

bool TVeltronaKV5Dock::GetFlashDateTime(QByteArray& Text)
{
    platform::Trace(QStringLiteral("GetFlashDateTime"));
    const bool Result = ExecuteExpecting(ackFlashDateTime, "GFD");
    // The last date the dock gave, even when it did not answer this time.
    Text = FlashDateText;
    return Result;
}

bool TVeltronaKV5Dock::ReadLCDText(int Line, QByteArray& Text)
{
    platform::Trace(QStringLiteral("ReadLCDText"));
    Text.clear();
    if (!IsEnabled())
        return false;
    if (!ExecuteExpecting(ackLCDData, Line == 0 ? QByteArrayLiteral("RLC0") : QByteArrayLiteral("RLC1")))
        return false;
    Text = LCDText;
    return true;
}

bool TVeltronaKV5Dock::SetLCDText(int Line, const QByteArray& Text)
{
    platform::Trace(QStringLiteral("SetLCDText"));
    // Exactly one display line: cut at 16 characters, or filled with spaces to 16.
    const QByteArray Shown = Text.left(LCDLineLength).leftJustified(LCDLineLength, ' ');
    QByteArray Command = QByteArrayLiteral("LCD");
    switch (Line) {
    case 0:
        Command.append('0');
        break;
    case 1:
        Command.append('1');
        break;
    case 2:
        Command.append('2');
        break;
    default:
        Command.append('3');
        break;
    }
    Command.append(Shown);
    return ExecuteExpecting(ackNone, Command);
}

QByteArray TVeltronaKV5Dock::FLCDLine0()
{
    QByteArray Text;
    ReadLCDText(0, Text);
    return Text;
}

QByteArray TVeltronaKV5Dock::FLCDLine1()
{
    QByteArray Text;
    ReadLCDText(1, Text);
    return Text;
}

void TVeltronaKV5Dock::SetLCD0(const QByteArray& Value)
{
    SetLCDText(0, Value);
}

void TVeltronaKV5Dock::SetLCD1(const QByteArray& Value)
{
    SetLCDText(1, Value);
}

bool TVeltronaKV5Dock::GetAdcCounts()
{
    platform::Trace(QStringLiteral("GetAdcCounts"));
    return ExecuteExpecting(ackAdcCounts, "ADC");
}

int TVeltronaKV5Dock::LithiumBatVoltage()
{
    // A failed reading leaves the previous counts, which are used as they are.
    GetAdcCounts();
    return static_cast<int>(AdcCount(AdcCounts, 1) * 300U / 768U);
}

bool TVeltronaKV5Dock::SendTestEmail()
{
    platform::Trace(QStringLiteral("SendTestEmail"));
    return ExecuteExpecting(ackNone, "TEM");
}
