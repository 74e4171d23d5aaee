#pragma once

#include "dock/VeltronaKV5.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>

class TUSBDevice;

namespace platform {
class TcpClientSocket;
class Timer;
}  // namespace platform

// One KV5 dock: the link to it (a borrowed USB device, or two TCP connections
// of its own), the outstanding command, the dock's last replies and reported
// state, and the events through which the application hears of all this.
// Every event is raised with the component as Sender; an event holds at most
// one handler (assign with platform::AssignHandler).
class TVeltronaKV5Dock : public QObject {
    Q_OBJECT
    Q_PROPERTY(QByteArray LastCommand READ GetLastCommand WRITE SetLastCommand)
    Q_PROPERTY(bool Enabled READ IsEnabled WRITE EnableDock)
    Q_PROPERTY(double DateTime MEMBER DateTime)
    Q_PROPERTY(TDockState DockState MEMBER DockState)
    Q_PROPERTY(int CommandTimeOut READ ReadTimerInterval WRITE SetTimerInterval)
    Q_PROPERTY(TTestResult TestResult MEMBER TestResult)
    Q_PROPERTY(QString FlashFileName MEMBER FlashFileName)
    Q_PROPERTY(QString EthernetAddress MEMBER EthernetAddress)

public:
    explicit TVeltronaKV5Dock(QObject* AOwner = nullptr);
    ~TVeltronaKV5Dock() override;

    // --- link ---------------------------------------------------------------
    TUSBDevice* USBDevice() const { return FUSBDevice; }
    // Chooses the link: a device selects USB, nullptr selects Ethernet.
    void SetUSBDevice(TUSBDevice* Value);
    bool IsEnabled() const;
    void EnableDock(bool Value);

    // --- commands -----------------------------------------------------------
    // Sends Command and waits for its outcome; true only when the dock acknowledged it.
    bool ExecuteCommand(const QByteArray& Command);
    void SendControlData(const QByteArray& Data);
    // Hands Data to the user-data channel; false when the link is no longer
    // enabled afterwards or Data is too long.
    bool SendUserData(const QByteArray& Data);
    // Bytes handed to the USB user-data pipe and not yet written; 0 over Ethernet.
    int UserDataBufferCount() const;

    QByteArray GetLastCommand() const { return FLastCommand; }
    void SetLastCommand(const QByteArray& Value) { FLastCommand = Value; }
    int ReadTimerInterval() const;
    void SetTimerInterval(int Value);

    // The payload of the last acknowledged configuration read, exactly as the dock sent it.
    QByteArray ConfigurationPayload() const { return FConfigurationPayload; }

    // Reverses the first Length bytes of Buffer in place.
    void ReverseData(std::uint8_t* Buffer, std::uint16_t Length);

    static constexpr int MaxUserDataLength = 0x100000 - 1;
    static constexpr int TcpPieceSize = 1024;
    static constexpr int FlashAckPacketLimit = 100;
    static constexpr int ConfigurationPayloadSize = 504;
    static constexpr int TestRecordSize = 276;

    // --- fields -------------------------------------------------------------
    platform::TcpClientSocket* ControlSocket;
    platform::TcpClientSocket* DataSocket;
    TCommandStatus CommandStatus = csNone;
    std::uint8_t ExpectedAck = ackNone;
    std::array<std::uint8_t, 8> AdcCounts{};
    TDateTime DateTime = 0.0;
    platform::Timer* CommandTimer;
    QString FlashFileName;
    QString EthernetAddress;
    bool FlashMode = false;
    QByteArray FlashDateText;
    QByteArray LCDText;
    bool DataSent = false;
    std::int32_t FlashAckCount = 0;
    std::array<std::uint8_t, TestRecordSize> TestRecord{};
    TDockState DockState = Cmd_Enq;
    TTestResult TestResult = NO_ERROR;
    std::uint8_t SpanCause = 0;
    std::uint8_t SpanSensors = 0;

public slots:
    // Handlers of the link's notifications.
    void OnTimer(QObject* Sender);
    void OnControlData(const QByteArray& Data);
    void OnUserData(const QByteArray& Data);
    void OnDeviceData(QObject* Sender, int Pipe, int Count);
    void OnTCPControlData(QObject* Sender, int Error);
    void OnTCPUserData(QObject* Sender, int Error);
    void OnTCPControlError(QObject* Sender);
    void OnTCPDataError(QObject* Sender);
    void OnTCPSessionConnected(QObject* Sender, int Error);
    void OnTCPSessionClosed(QObject* Sender, int Error);
    void OnTCPDataSent(QObject* Sender, int Error);

signals:
    void OnDeviceInserted(QObject* Sender, TInstState State);
    void OnDeviceInRange(QObject* Sender);
    void OnSpanCalibration(QObject* Sender, TSpanCalDueTo Cause, TSensorFlags Sensors);
    void OnMultipleTCPConnections(QObject* Sender);
    void OnDeviceRemoved(QObject* Sender);
    void OnFailedToConnect(QObject* Sender);
    void OnCmdTimeOut(QObject* Sender);
    void OnPumpLowFlow(QObject* Sender);
    void OnInstrumentConnected(QObject* Sender);
    void OnInstrumentDisconnected(QObject* Sender);
    void OnTestCompleted(QObject* Sender, TTestResult TestResult);
    void OnStateChange(QObject* Sender, TDockState State);
    void OnRcvUserData(QObject* Sender, const QByteArray& Data);
    void OnDebugRcvControlData(QObject* Sender, const QByteArray& Data);
    void OnDebugSndControlData(QObject* Sender, const QByteArray& Data);
    void OnDebugRcvUserData(QObject* Sender, const QByteArray& Data);
    void OnFlashProgress(QObject* Sender, int Total, int Remain);
    void OnTCPError(QObject* Sender, int Channel, int Error, const QString& Description);
    void OnTCPConnected(QObject* Sender);
    void OnTCPClosed(QObject* Sender);
    void OnDebugMessage(QObject* Sender, const QByteArray& Msg);
    void OnEmailDelivered(QObject* Sender, bool Sucessul);
    void OnBatteryStatus(QObject* Sender, bool Charging, bool Charged, std::uint16_t Voltage);
    void OnGotGasReading(QObject* Sender, const TGasReading& Reading);

private:
    // One event message at Block[I] ("EVT" + type + payload); the payload ends at End.
    void HandleEvent(QByteArray& Block, qsizetype I, qsizetype End);
    // The acknowledgement at Block[K] ("ACK" + payload to the end of Block).
    void HandleAck(const QByteArray& Block, qsizetype K);
    void CheckFlashAck(const QByteArray& Data);
    bool SendUserDataTcp(const QByteArray& Data);
    // Waits until the data connection reports everything sent; false when it
    // stalled for a whole command time-out and was dropped.
    bool WaitDataSent();
    bool IsBatteryStatusAssigned() const;

    // The USB side of the link.
    void UsbAttach();
    bool UsbIsEnabled() const;
    void UsbEnableDock(bool Value);
    void UsbSendControlData(const QByteArray& Data);
    bool UsbSendUserData(const QByteArray& Data);
    int UsbUserDataBufferCount() const;

    QByteArray FLastCommand;
    QByteArray FConfigurationPayload;
    TUSBDevice* FUSBDevice = nullptr;
};
