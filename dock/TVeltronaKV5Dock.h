#pragma once

#include "dock/FlashFileHeader.h"
#include "dock/FlashImage.h"
#include "dock/ParsedReply.h"
#include "dock/TDockConfiguration.h"
#include "dock/TcpDockLink.h"
#include "dock/VeltronaKV5.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>

class DockLink;
class LinkRecorder;
class TcpDockLink;
class TUSBDevice;
class UsbDockLink;

// A dock setting: bit 2^(31 - Index) of Configuration.DockSettings.
#define KV5_DOCK_SETTING(Name, Index)                                                                                  \
    Q_PROPERTY(bool Name READ Name WRITE Set##Name)                                                                    \
public:                                                                                                                \
    bool Name() const                                                                                                  \
    {                                                                                                                  \
        return GetDockSetting(Index);                                                                                  \
    }                                                                                                                  \
    void Set##Name(bool Value)                                                                                         \
    {                                                                                                                  \
        SetDockSetting(Index, Value);                                                                                  \
    }                                                                                                                  \
                                                                                                                       \
private:

// A read-only test flag.
#define KV5_TEST_FLAG(Name, Getter, Bit)                                                                               \
    Q_PROPERTY(bool Name READ Name)                                                                                    \
public:                                                                                                                \
    bool Name() const                                                                                                  \
    {                                                                                                                  \
        return Getter(Bit);                                                                                            \
    }                                                                                                                  \
                                                                                                                       \
private:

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
    Q_MOC_INCLUDE("usb/TUSBDevice.h")
    Q_PROPERTY(QByteArray LastCommand READ GetLastCommand WRITE SetLastCommand)
    Q_PROPERTY(TUSBDevice* USBDevice READ USBDevice WRITE SetUSBDevice)
    Q_PROPERTY(bool Enabled READ IsEnabled WRITE EnableDock)
    Q_PROPERTY(double DateTime MEMBER DateTime)
    Q_PROPERTY(TDockState DockState MEMBER DockState)
    Q_PROPERTY(int CommandTimeOut READ ReadTimerInterval WRITE SetTimerInterval)
    Q_PROPERTY(TTestResult TestResult MEMBER TestResult)
    Q_PROPERTY(QString FlashFileName MEMBER FlashFileName)
    Q_PROPERTY(QString EthernetAddress MEMBER EthernetAddress)
    Q_PROPERTY(QByteArray LCDLine0Text READ FLCDLine0 WRITE SetLCD0)
    Q_PROPERTY(QByteArray LCDLine1Text READ FLCDLine1 WRITE SetLCD1)
    Q_PROPERTY(int BatteryVoltage READ LithiumBatVoltage)
    KV5_TEST_FLAG(PassFailGlobal, GetTestPassFail, 15)
    KV5_TEST_FLAG(PassFailAudio, GetTestPassFail, 14)
    KV5_TEST_FLAG(PassFailVibrator, GetTestPassFail, 13)
    KV5_TEST_FLAG(PassFailVisual, GetTestPassFail, 12)
    KV5_TEST_FLAG(PassFailZero, GetTestPassFail, 11)
    KV5_TEST_FLAG(PassFailBumpOnly, GetTestPassFail, 10)
    KV5_TEST_FLAG(PumpInstalled, GetFlagValue, 15)
    KV5_TEST_FLAG(RechargeableBattery, GetFlagValue, 14)
    KV5_TEST_FLAG(VibratorInstalled, GetFlagValue, 13)
    KV5_DOCK_SETTING(Sol1Installed, 0)
    KV5_DOCK_SETTING(Sol2Installed, 1)
    KV5_DOCK_SETTING(Sol3Installed, 2)
    KV5_DOCK_SETTING(Sol4Installed, 3)
    KV5_DOCK_SETTING(EthernetInstalled, 5)
    KV5_DOCK_SETTING(ResumeInstrumentOFF, 6)
    KV5_DOCK_SETTING(ResumeInstrumentON, 7)
    KV5_DOCK_SETTING(UseDHCP, 8)
    KV5_DOCK_SETTING(WritePIN, 9)
    KV5_DOCK_SETTING(CheckPIN, 10)
    KV5_DOCK_SETTING(UseCal_Interval, 11)
    KV5_DOCK_SETTING(Enable_Emailing, 12)
    KV5_DOCK_SETTING(OptimizeO2Bump, 13)
    KV5_DOCK_SETTING(AirInletIs0Air, 14)
    KV5_DOCK_SETTING(Gas1Enabled, 16)
    KV5_DOCK_SETTING(Gas2Enabled, 17)
    KV5_DOCK_SETTING(Gas3Enabled, 18)
    KV5_DOCK_SETTING(Gas4Enabled, 19)
    KV5_DOCK_SETTING(AutoTimeCal1, 20)
    KV5_DOCK_SETTING(AutoTimeCal2, 21)
    KV5_DOCK_SETTING(AutoTimeCal3, 22)

public:
    explicit TVeltronaKV5Dock(QObject* AOwner = nullptr);
    ~TVeltronaKV5Dock() override;

    // --- link ---------------------------------------------------------------
    TUSBDevice* USBDevice() const;
    // Chooses the link: a device selects USB, nullptr selects Ethernet.
    void SetUSBDevice(TUSBDevice* Value);
    bool IsEnabled() const;
    void EnableDock(bool Value);
    // Gives up opening the link: a connect wait in progress (EnableDock(true)
    // running further down, or a connection still under way) ends at once
    // with the link closed. Safe at any time; an open link is closed.
    void AbortEnable();
    // Whether the open link reaches the program's simulated dock (see DockLink::IsSimulatedDock).
    bool LinkReachesSimulatedDock() const;
    // Hears everything that crosses the link from now on (not owned; nullptr
    // stops it). Set while no command is outstanding.
    void SetLinkRecorder(LinkRecorder* Value) { FRecorder = Value; }

    // --- commands -----------------------------------------------------------
    // Sends Command and waits for its outcome; true only when the dock acknowledged it.
    bool ExecuteCommand(const QByteArray& Command);
    // ExecuteCommand with the reply read as Ack says. While another command is
    // outstanding it returns false at once and leaves ExpectedAck to that command.
    bool ExecuteExpecting(std::uint8_t Ack, const QByteArray& Command);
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

    // --- firmware file and upload --------------------------------------------
    // True when the file named by FlashFileName carries the KV5 type marker.
    bool ValidateFlashFile();
    // The file's firmware version (value div 100 . value mod 100); 0 when unreadable.
    int FlashFileVersion();
    // The file's date text; empty when unreadable.
    QByteArray FlashFileDateTime();
    // Loads the boot kernel for the link in use into the dock.
    bool LoadKernel();
    // Erases the dock's flash and writes the file named by FlashFileName into
    // it: the file is loaded and checked as a FlashImage first.
    bool ProgramFlash();
    // The same with an image loaded and checked before: exactly its bytes are sent.
    bool ProgramFlash(const FlashImage& Image);
    // The steps OnUploadStep reports.
    enum UploadStep { usKernel, usErase, usWrite, usAcknowledge, usReset };
    // Set by ProgramFlash when it failed only because "RST" went
    // unacknowledged after the whole image had gone out and the dock had
    // acknowledged all of it: a dock that restarts at once may have lost the
    // reply, and only asking it afterwards tells whether the upload took.
    bool FlashResetUnacknowledged = false;

    static constexpr int FlashFileSize = FlashImage::Size;
    static constexpr qint64 FlashFileReadLimit = FlashImage::ReadLimit;
    static constexpr int KernelSize = 4096;
    static constexpr int KernelPiece1Size = 2304;
    static constexpr int FlashAcksExpected = 1024;
    static constexpr int ResetExtraTimeOut = 18000;

    // --- configuration memory ------------------------------------------------
    bool GetConfiguration();
    bool SetConfiguration();
    bool GetDockSetting(int Index) const;
    void SetDockSetting(int Index, bool Value);
    bool GetTestPassFail(int Index) const;
    bool GetFlagValue(int Index) const;

    // --- status and utility commands -----------------------------------------
    bool SetDateTime(TDateTime Value);
    bool GetFlashDateTime(QByteArray& Text);
    bool ReadLCDText(int Line, QByteArray& Text);
    bool SetLCDText(int Line, const QByteArray& Text);
    QByteArray FLCDLine0();
    QByteArray FLCDLine1();
    void SetLCD0(const QByteArray& Value);
    void SetLCD1(const QByteArray& Value);
    bool GetAdcCounts();
    int LithiumBatVoltage();
    bool SendTestEmail();

    // The payload of the last acknowledged configuration read, exactly as the dock sent it.
    QByteArray ConfigurationPayload() const { return FConfigurationPayload; }

    // Reverses the first Length bytes of Buffer in place.
    void ReverseData(std::uint8_t* Buffer, std::uint16_t Length);

    static constexpr int MaxUserDataLength = 0x100000 - 1;
    static constexpr int TcpPieceSize = TcpDockLink::PieceSize;
    static constexpr int FlashAckPacketLimit = 100;
    static constexpr int ConfigurationPayloadSize = TDockConfiguration::PayloadSize;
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
    TDockConfiguration Configuration;
    QByteArray FlashDateText;
    QByteArray LCDText;
    bool DataSent = false;
    std::int32_t FlashAckCount = 0;
    // Acknowledgement packets of the last ProgramFlash in which the dock
    // reported an erase error ("B") or a write error ("F").
    int FlashEraseErrors = 0;
    int FlashWriteErrors = 0;
    // The last command sent was answered with a NAK: the dock said no, as
    // opposed to a command that went unanswered or a link that dropped.
    bool CommandRefused = false;
    std::array<std::uint8_t, TestRecordSize> TestRecord{};
    TDockState DockState = Cmd_Enq;
    TTestResult TestResult = NO_ERROR;
    std::uint8_t SpanCause = 0;
    std::uint8_t SpanSensors = 0;

public slots:
    // Handlers of the link's notifications.
    void OnTimer(QObject* Sender);
    // One control block: parsed, then its events raised and its reply stored.
    void OnControlData(const QByteArray& Data);
    // One user-data block for the application.
    void OnUserData(const QByteArray& Data);
    // The devices' pipe data and the sockets' notifications, handed to the USB
    // and the TCP link (which receive them from the device and the sockets
    // themselves; these are the same handlers for callers of the component).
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
    // The upload has reached Step (an UploadStep): raised by LoadKernel and
    // ProgramFlash as they go, so that whoever shows the upload names its steps
    // from the component itself.
    void OnUploadStep(QObject* Sender, int Step);

private:
    // A user-data block from either link: flash acknowledgements in flash mode,
    // otherwise data for the application.
    void OnLinkUserData(const QByteArray& Data);
    // Acts on one parsed control block: its events in order, the event loop run
    // after each, then its acknowledgement or refusal.
    void DispatchReply(const ParsedReply& Reply);
    void RaiseEvent(const ParsedReply::Event& Event);
    // Reads the acknowledgement payload as the current reply kind says.
    void StoreAckPayload(const QByteArray& Payload);
    void CheckFlashAck(const QByteArray& Data);
    // Watches the user-data queue drain, raising progress and polling every
    // PollMs; false when it stopped moving for MaxStalledPolls polls while the
    // link stayed up. (A link that queues nothing returns at once.)
    bool DrainUserData(int Total, int PollMs);
    static constexpr int MaxStalledPolls = 200;

    QByteArray FLastCommand;
    QByteArray FConfigurationPayload;
    // Both links live as long as the component; FLink is the one in use,
    // chosen by SetUSBDevice alone.
    std::unique_ptr<TcpDockLink> FTcpLink;
    std::unique_ptr<UsbDockLink> FUsbLink;
    DockLink* FLink = nullptr;
    // A borrowed device that goes away leaves the component in Ethernet mode.
    QMetaObject::Connection FDeviceGone;

    // The link recorder, and how much user data has gone out, for it: handed
    // to the link, and (over TCP, which sends in pieces) written so far.
    qint64 RecordedUserBytesSent() const;
    LinkRecorder* FRecorder = nullptr;
    qint64 FUserBytesHanded = 0;
    qint64 FUserBlockStart = 0;
    qint64 FUserBytesWritten = 0;
};
