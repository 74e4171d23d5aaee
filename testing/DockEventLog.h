/*
 * Connects a handler to each of the dock events named in the constructor and turns its arguments
 * into one line of text, which Add() appends to Lines after CheckSender() has compared the sender
 * with the dock given. Control data takes a separate path: its blocks go to Received and leave no
 * line. Enum and flag arguments are written as integers and byte arguments as hex, so expected
 * lines must be spelled the same way.
 */
#pragma once

// Records every event a TVeltronaKV5Dock raises, one line per event, in the
// order raised, so that a test compares the whole sequence at once.

#include "dock/TVeltronaKV5Dock.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class DockEventLog {
public:
    // withBatteryHandler: whether OnBatteryStatus gets a handler; the dock only
    // decodes battery events when one is assigned.
    explicit DockEventLog(TVeltronaKV5Dock* dock, bool withBatteryHandler = true)
        : FDock(dock)
    {
        using D = TVeltronaKV5Dock;
        QObject::connect(dock, &D::OnPumpLowFlow, &FContext, [this](QObject* s) { Add(s, "PumpLowFlow"); });
        QObject::connect(dock, &D::OnInstrumentConnected, &FContext,
                         [this](QObject* s) { Add(s, "InstrumentConnected"); });
        QObject::connect(dock, &D::OnInstrumentDisconnected, &FContext,
                         [this](QObject* s) { Add(s, "InstrumentDisconnected"); });
        QObject::connect(dock, &D::OnTestCompleted, &FContext,
                         [this](QObject* s, TTestResult r) { Add(s, QStringLiteral("TestCompleted %1").arg(int(r))); });
        QObject::connect(dock, &D::OnDeviceInRange, &FContext, [this](QObject* s) { Add(s, "DeviceInRange"); });
        QObject::connect(dock, &D::OnDeviceRemoved, &FContext, [this](QObject* s) { Add(s, "DeviceRemoved"); });
        QObject::connect(dock, &D::OnFailedToConnect, &FContext, [this](QObject* s) { Add(s, "FailedToConnect"); });
        QObject::connect(dock, &D::OnStateChange, &FContext,
                         [this](QObject* s, TDockState st) { Add(s, QStringLiteral("StateChange %1").arg(int(st))); });
        // toHex(' ') puts a space between the bytes and uses lower case: 0x0A 0xFF gives
        // "DebugMessage 0a ff", and an empty message leaves just the name with its trailing space.
        QObject::connect(dock, &D::OnDebugMessage, &FContext, [this](QObject* s, const QByteArray& msg) {
            Add(s, QStringLiteral("DebugMessage ") + QString::fromLatin1(msg.toHex(' ')));
        });
        QObject::connect(dock, &D::OnGotGasReading, &FContext, [this](QObject* s, const TGasReading& r) {
            // Copies the whole Bytes array, whose size comes from its type, so zero bytes are kept
            // and show as 00.
            const QByteArray bytes(reinterpret_cast<const char*>(r.Bytes), sizeof r.Bytes);
            Add(s, QStringLiteral("GotGasReading ") + QString::fromLatin1(bytes.toHex(' ')));
        });
        QObject::connect(dock, &D::OnDeviceInserted, &FContext, [this](QObject* s, TInstState st) {
            Add(s, QStringLiteral("DeviceInserted %1").arg(int(st)));
        });
        QObject::connect(dock, &D::OnSpanCalibration, &FContext,
                         [this](QObject* s, TSpanCalDueTo cause, TSensorFlags sensors) {
                             Add(s, QStringLiteral("SpanCalibration %1 %2").arg(int(cause)).arg(int(sensors)));
                         });
        QObject::connect(dock, &D::OnMultipleTCPConnections, &FContext,
                         [this](QObject* s) { Add(s, "MultipleTCPConnections"); });
        QObject::connect(dock, &D::OnEmailDelivered, &FContext, [this](QObject* s, bool ok) {
            Add(s, QStringLiteral("EmailDelivered %1").arg(ok ? "true" : "false"));
        });
        if (withBatteryHandler) {
            QObject::connect(dock, &D::OnBatteryStatus, &FContext,
                             [this](QObject* s, bool charging, bool charged, std::uint16_t voltage) {
                                 // The two-string arg() fills %1 and %2 together, then
                                 // arg(voltage) fills %3: charging, not charged and 370 give
                                 // "BatteryStatus true false 370".
                                 Add(s,
                                     QStringLiteral("BatteryStatus %1 %2 %3")
                                         .arg(charging ? "true" : "false", charged ? "true" : "false")
                                         .arg(voltage));
                             });
        }
        // Bypasses Add(), so the sender is checked here, and the place of a block among the other
        // events is not recorded.
        QObject::connect(dock, &D::OnDebugRcvControlData, &FContext, [this](QObject* s, const QByteArray& data) {
            CheckSender(s);
            Received << data;
        });
    }

    // Hex of a byte list as the gas-reading and debug-message lines show it.
    static QString Hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex(' ')); }

    QStringList Lines;
    QList<QByteArray> Received;  // blocks handed to OnDebugRcvControlData
    // Events whose sender was not FDock; they are still recorded, so a test must compare this with
    // 0 itself.
    int WrongSender = 0;

private:
    void CheckSender(QObject* s)
    {
        if (s != FDock)
            ++WrongSender;
    }
    void Add(QObject* s, const QString& line)
    {
        CheckSender(s);
        Lines << line;
    }

    TVeltronaKV5Dock* FDock;
    // Declared last and so destroyed first: the handlers capture this and are disconnected before
    // Lines and Received go away.
    QObject FContext;  // destroyed with the log, which cuts every connection above
};
