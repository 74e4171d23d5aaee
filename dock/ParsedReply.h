#pragma once

#include "dock/VeltronaKV5.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstdint>

// What one control block from the dock says, as ParseReply reads it: the event
// messages in the order they are acted on, then the acknowledgement.
struct ParsedReply {
    // The component event an event message stands for. None: a marker that
    // raises nothing (an unknown type, or a payload cut short by the end of the
    // block); it still counts toward the events of its block.
    enum class EventKind : std::uint8_t {
        None,
        PumpLowFlow,             // "0"
        InstrumentConnected,     // "1"
        InstrumentDisconnected,  // "2"
        TestCompleted,           // "3"
        DeviceInRange,           // "4"
        DeviceRemoved,           // "5"
        FailedToConnect,         // "6"
        StateChange,             // "7"
        DebugMessage,            // "8"
        GasReading,              // "9"
        DeviceInserted,          // "A"
        SpanCalibration,         // "B"
        MultipleTCPConnections,  // "C"
        EmailDelivered,          // "D"
        BatteryStatus,           // "E"
    };

    struct Event {
        EventKind Kind = EventKind::None;
        // TestCompleted: the TTestResult byte; StateChange: the TDockState byte;
        // DeviceInserted: the TInstState; SpanCalibration: the TSpanCalDueTo byte;
        // EmailDelivered: 1 when delivered; BatteryStatus: 1 when charging, 0 when charged.
        std::uint8_t Value = 0;
        std::uint8_t Sensors = 0;   // SpanCalibration: the TSensorFlags byte (0 when the block ends first)
        std::uint16_t Voltage = 0;  // BatteryStatus
        QByteArray Text;            // DebugMessage
        TGasReading Reading{};      // GasReading, its bytes already reversed

        bool operator==(const Event& Other) const
        {
            return Kind == Other.Kind && Value == Other.Value && Sensors == Other.Sensors && Voltage == Other.Voltage
                && Text == Other.Text
                && std::equal(Reading.Bytes, Reading.Bytes + sizeof Reading.Bytes, Other.Reading.Bytes);
        }
    };

    enum class Outcome : std::uint8_t { None, Ack, Nak };

    // At most MaxEvents entries, one for every marker acted on.
    QList<Event> Events;
    Outcome Reply = Outcome::None;
    // Ack only: every byte after the acknowledgement's marker to the end of the
    // block, as the scan of the events left them. How much of it counts is the
    // reply kind's own rule, applied by the component.
    QByteArray AckPayload;

    static constexpr int MaxEvents = 10;
};
