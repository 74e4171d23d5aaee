#pragma once

// Types and byte helpers of the KV5 dock link.

#include <QByteArray>
#include <QMetaType>

#include <cstdint>

// State the dock reports with event "7". A byte beyond the last value is kept as it comes.
enum TDockState : std::uint8_t {
    Cmd_Enq,
    Cmd_Who,
    Cmd_Ver,
    Cmd_BatVoltage,
    Cmd_Alm,
    Cmd_AlmTest,
    Cmd_Stb,
    Cmd_Vib,
    Cmd_CheckZero,
    Cmd_Zero,
    Cmd_Zeroing,
    Cmd_SetClock,
    Cmd_WaitForGas,
    Cmd_WaitForNoGas,
    Cmd_BumpStart,
    Cmd_Bumping,
    Cmd_GetGasRead,
    Cmd_UnitEE,
    Cmd_SensorEE,
    Cmd_SensorEE_2,
    Cmd_Span,
    Cmd_Spanning,
    Cmd_UpdtFullCallDate,
    Cmd_Purge,
    Cmd_Disc,
    Cmd_EnableGasReadings,
    Cmd_WSensorEE,
    Cmd_StartPump,
    Cmd_Alm2,
    Cmd_UnitEE_2,
    Cmd_WUnitEE,
    Cmd_GetSTable,
    Cmd_UpdateT63,
    Cmd_Visual,
    Cmd_PIDTest
};

// Result the dock reports with event "3". A byte beyond the last value is kept as it comes.
enum TTestResult : std::uint8_t {
    NO_ERROR,
    WRONG_GAS,
    WRONG_INST,
    NO_GAS,
    FAILED_ZERO,
    LOW_FLOW,
    SENSOR_NOT_SUP,
    COMM_ERROR,
    WRONG_VERSION,
    ABORTED_BY_PC,
    BAD_INST_SERIAL,
    LOW_BAT_ERROR,
    O2_NEEDS_NITROGEN_CAL,
    INST_NOT_INSERTED,
    WRONG_PIN,
    PID_LAMP_FAILURE
};

enum TInstState : std::uint8_t { IS_WakingUp, IS_Charging, IS_DeadAlkaline };

enum TSensorSlot : std::uint8_t { S_SLOT_0, S_SLOT_1, S_SLOT_2, S_SLOT_3, S_SLOT_4, S_SLOT_5, S_SLOT_6 };

// Set of TSensorSlot, bit 0 for S_SLOT_0 up to bit 6 for S_SLOT_6.
using TSensorFlags = std::uint8_t;

constexpr bool SensorInSet(TSensorFlags flags, TSensorSlot slot)
{
    return (flags >> slot) & 1U;
}

enum TSpanCalDueTo : std::uint8_t { Span_CalFlag, Span_FailedBump, Span_Unknown, Span_DockCalDue };

enum TCommandStatus : std::uint8_t { csNone, csPending, csAcknowledged, csFailed };

// How the payload of the next acknowledgement is read.
enum ExpectedAckKind : std::uint8_t {
    ackNone = 0,
    ackAdcCounts = 1,
    ackConfiguration = 4,
    ackFlashDateTime = 7,
    ackLCDData = 8,
};

// A gas reading as the dock sends it with event "9", byte order already
// reversed so that multi-byte values read little-endian.
struct TGasReading {
    std::uint8_t Bytes[14];
};

// Days since 30 December 1899, fractions of a day for the time.
using TDateTime = double;

// Big-endian values from and to bytes.
constexpr std::uint16_t MakeWord(std::uint8_t Hi, std::uint8_t Lo)
{
    return static_cast<std::uint16_t>((Hi << 8) | Lo);
}

constexpr std::uint32_t MakeLong(std::uint8_t B0, std::uint8_t B1, std::uint8_t B2, std::uint8_t B3)
{
    return (static_cast<std::uint32_t>(B0) << 24) | (static_cast<std::uint32_t>(B1) << 16)
        | (static_cast<std::uint32_t>(B2) << 8) | static_cast<std::uint32_t>(B3);
}

// Writes Value's four bytes, most significant first, to B0..B3.
constexpr void SplitLong(std::uint32_t Value, std::uint8_t& B0, std::uint8_t& B1, std::uint8_t& B2, std::uint8_t& B3)
{
    B0 = static_cast<std::uint8_t>(Value >> 24);
    B1 = static_cast<std::uint8_t>((Value >> 16) & 255U);
    B2 = static_cast<std::uint8_t>((Value >> 8) & 255U);
    B3 = static_cast<std::uint8_t>(Value & 255U);
}

// Reverses the first Length bytes of Buffer in place; 0 or 1 bytes stay as they are.
constexpr void ReverseBytes(std::uint8_t* Buffer, std::uint16_t Length)
{
    for (int i = 0; i < Length - 1 - i; ++i) {
        const std::uint8_t Byte = Buffer[i];
        Buffer[i] = Buffer[Length - 1 - i];
        Buffer[Length - 1 - i] = Byte;
    }
}

Q_DECLARE_METATYPE(TGasReading)
Q_DECLARE_METATYPE(TDockState)
Q_DECLARE_METATYPE(TTestResult)
Q_DECLARE_METATYPE(TInstState)
Q_DECLARE_METATYPE(TSpanCalDueTo)
