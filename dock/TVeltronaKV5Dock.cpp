#include "dock/TVeltronaKV5Dock.h"

#include "dock/DockLink.h"
#include "dock/LinkRecorder.h"
#include "dock/ReplyParser.h"
#include "dock/TcpDockLink.h"
#include "dock/UsbDockLink.h"

#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "platform/TcpClientSocket.h"
#include "platform/Timer.h"
#include "platform/Trace.h"
#include "platform/Wait.h"
#include "usb/TUSBDevice.h"

using platform::TcpClientSocket;

namespace {

// The longest a command's wait sleeps without an event. Everything that ends
// the wait (the reply, the command timer, the link's end, an abort) arrives
// as an event on this thread and wakes it at once; a longer slice only saves
// idle wake-ups, which count with hundreds of docks in one process.
constexpr int CommandPollMs = 100;
constexpr qsizetype LCDTextSize = 16;

}  // namespace

TVeltronaKV5Dock::TVeltronaKV5Dock(QObject* AOwner)
    : QObject(AOwner)
    , ControlSocket(new TcpClientSocket(this))
    , DataSocket(new TcpClientSocket(this))
    , CommandTimer(new platform::Timer(this))
    , FTcpLink(std::make_unique<TcpDockLink>(ControlSocket, DataSocket, EthernetAddress, DataSent,
                                             [this] { return ReadTimerInterval(); }))
    , FUsbLink(std::make_unique<UsbDockLink>([this] { return ReadTimerInterval(); }))
    , FLink(FTcpLink.get())
{
    DockLink::Notifications Notify;
    Notify.ControlBytes = [this](const QByteArray& Data) {
        if (FRecorder != nullptr)
            FRecorder->ControlIn(Data, RecordedUserBytesSent());
        OnControlData(Data);
    };
    Notify.UserBytesSeen = [this](const QByteArray& Data) {
        if (FRecorder != nullptr)
            FRecorder->UserDataIn(Data, RecordedUserBytesSent());
        emit OnDebugRcvUserData(this, Data);
    };
    Notify.UserBytes = [this](const QByteArray& Data) {
        // The USB link has no view before its own rule: its blocks are recorded
        // here.
        if (FRecorder != nullptr && FLink != nullptr && FLink->IsUsb())
            FRecorder->UserDataIn(Data, RecordedUserBytesSent());
        OnLinkUserData(Data);
    };
    Notify.Progress = [this](int Total, int Remain) {
        FUserBytesWritten = FUserBlockStart + Total - Remain;
        emit OnFlashProgress(this, Total, Remain);
    };
    Notify.Opened = [this] {
        if (FRecorder != nullptr)
            FRecorder->Opened();
        emit OnTCPConnected(this);
    };
    Notify.Closed = [this] {
        if (FRecorder != nullptr)
            FRecorder->Closed(RecordedUserBytesSent());
        emit OnTCPClosed(this);
    };
    Notify.Error = [this](int Channel, int Error, const QString& Description) {
        if (FRecorder != nullptr)
            FRecorder->Error(Channel, Error, Description, RecordedUserBytesSent());
        emit OnTCPError(this, Channel, Error, Description);
    };
    FTcpLink->SetNotifications(Notify);
    FUsbLink->SetNotifications(Notify);

    CommandTimer->SetEnabled(false);
    CommandTimer->SetInterval(10000);
    platform::AssignHandler(CommandTimer, &platform::Timer::OnTimer, this, &TVeltronaKV5Dock::OnTimer);
    CommandStatus = csNone;
}

TVeltronaKV5Dock::~TVeltronaKV5Dock()
{
    if (IsEnabled())
        EnableDock(false);
    // Neither the links nor the timer may call back into a half-destroyed
    // component: the links' handlers end with the links.
    QObject::disconnect(FDeviceGone);
    FLink = nullptr;
    FTcpLink.reset();
    FUsbLink.reset();
    CommandTimer->disconnect(this);
}

// --- link -------------------------------------------------------------------

TUSBDevice* TVeltronaKV5Dock::USBDevice() const
{
    return FUsbLink->Device();
}

void TVeltronaKV5Dock::SetUSBDevice(TUSBDevice* Value)
{
    QObject::disconnect(FDeviceGone);
    FLink = Value != nullptr ? static_cast<DockLink*>(FUsbLink.get()) : FTcpLink.get();
    FUsbLink->SetDevice(Value);
    if (Value != nullptr)
        FDeviceGone = connect(Value, &QObject::destroyed, this, [this] { SetUSBDevice(nullptr); });
}

bool TVeltronaKV5Dock::IsEnabled() const
{
    return FLink->IsOpen();
}

void TVeltronaKV5Dock::EnableDock(bool Value)
{
    if (Value == IsEnabled())
        return;
    if (Value) {
        if (FRecorder != nullptr)
            FRecorder->Opening(FLink->IsUsb());
        FLink->Open();
        return;
    }
    if (FRecorder != nullptr)
        FRecorder->Closing();
    FLink->Close();
    CommandStatus = csNone;
}

bool TVeltronaKV5Dock::LinkReachesSimulatedDock() const
{
    return FLink->IsSimulatedDock();
}

void TVeltronaKV5Dock::AbortEnable()
{
    if (FRecorder != nullptr)
        FRecorder->Closing();
    FLink->AbortOpen();
    CommandStatus = csNone;
}

int TVeltronaKV5Dock::ReadTimerInterval() const
{
    return CommandTimer->Interval();
}

void TVeltronaKV5Dock::SetTimerInterval(int Value)
{
    CommandTimer->SetInterval(Value);
}

// --- commands ---------------------------------------------------------------

bool TVeltronaKV5Dock::ExecuteCommand(const QByteArray& Command)
{
    if (CommandStatus == csPending)
        return false;
    CommandTimer->SetEnabled(true);
    SendControlData(Command);
    if (Command.size() >= 3)
        FLastCommand = Command.left(3).toUpper();

    // The reply is handled from the event loop; wake as soon as anything arrives.
    while (CommandStatus == csPending && IsEnabled())
        platform::WaitForEvents(CommandPollMs);
    // The link went down with the command outstanding: what the dock sent
    // before it went may still wait in the event queue (over USB the polling
    // thread announces a reply before it notices the device gone), and is
    // handled before the command is given up.
    if (CommandStatus == csPending && !IsEnabled())
        platform::ProcessMessages();

    // A link that dropped while the command was outstanding fails it; an
    // acknowledgement that came in just before the drop (a dock that resets
    // right after acknowledging "RST") still counts.
    if (!IsEnabled() && CommandStatus != csAcknowledged) {
        CommandTimer->SetEnabled(false);
        CommandStatus = csFailed;
    }
    return CommandStatus == csAcknowledged;
}

bool TVeltronaKV5Dock::ExecuteExpecting(std::uint8_t Ack, const QByteArray& Command)
{
    if (CommandStatus == csPending)
        return false;
    ExpectedAck = Ack;
    return ExecuteCommand(Command);
}

void TVeltronaKV5Dock::SendControlData(const QByteArray& Data)
{
    emit OnDebugSndControlData(this, Data);
    platform::Trace(QStringLiteral("Sent Command ") + QString::fromLatin1(Data.left(4)));
    // The command counts as outstanding before the link sees it: a link may show
    // a message or wait inside the send, and a time-out meanwhile still ends the
    // wait for it. A link that refuses the command fails it.
    CommandStatus = csPending;
    CommandRefused = false;
    if (FRecorder != nullptr)
        FRecorder->ControlOut(Data);
    if (!FLink->SendControl(Data))
        CommandStatus = csFailed;
}

bool TVeltronaKV5Dock::SendUserData(const QByteArray& Data)
{
    if (Data.size() > MaxUserDataLength) {
        platform::ShowMessage(QStringLiteral("Error, Message too long!"));
        return false;
    }
    if (!IsEnabled()) {
        platform::ShowMessage(QStringLiteral("Send Error, Dock not Enabled!"));
        return false;
    }
    if (FRecorder != nullptr)
        FRecorder->UserDataOut(Data, FlashMode);
    FUserBlockStart = FUserBytesHanded;
    FUserBytesHanded += Data.size();
    FLink->SendUserData(Data);
    return IsEnabled();
}

qint64 TVeltronaKV5Dock::RecordedUserBytesSent() const
{
    // A queueing link (USB) shows what it still holds; one that sends in
    // pieces (TCP) has reported each piece as it went.
    if (FLink != nullptr && FLink->IsUsb())
        return FUserBytesHanded - FLink->QueuedUserBytes();
    return FUserBytesWritten;
}

int TVeltronaKV5Dock::UserDataBufferCount() const
{
    return FLink->QueuedUserBytes();
}

void TVeltronaKV5Dock::OnTimer(QObject* /*Sender*/)
{
    CommandStatus = csNone;
    CommandTimer->SetEnabled(false);
    emit OnCmdTimeOut(this);
}

void TVeltronaKV5Dock::ReverseData(std::uint8_t* Buffer, std::uint16_t Length)
{
    ReverseBytes(Buffer, Length);
}

// --- replies ----------------------------------------------------------------

void TVeltronaKV5Dock::OnControlData(const QByteArray& Data)
{
    if (Data.isEmpty())
        return;
    emit OnDebugRcvControlData(this, Data);
    platform::Trace(QStringLiteral("OnControlData ") + QString::fromLatin1(Data.left(3)));
    // The parser works on a copy of its own, so a nested call (from the event
    // loop run between the events) neither sees nor disturbs this block.
    DispatchReply(ParseReply(Data, ExpectedAck));
}

void TVeltronaKV5Dock::DispatchReply(const ParsedReply& Reply)
{
    for (const ParsedReply::Event& Event : Reply.Events) {
        RaiseEvent(Event);
        platform::ProcessMessages();
    }
    switch (Reply.Reply) {
    case ParsedReply::Outcome::Ack:
        CommandTimer->SetEnabled(false);
        CommandStatus = csAcknowledged;
        StoreAckPayload(Reply.AckPayload);
        break;
    case ParsedReply::Outcome::Nak:
        CommandStatus = csFailed;  // the timer keeps running
        CommandRefused = true;
        break;
    case ParsedReply::Outcome::None:
        break;
    }
}

void TVeltronaKV5Dock::RaiseEvent(const ParsedReply::Event& Event)
{
    using Kind = ParsedReply::EventKind;
    switch (Event.Kind) {
    case Kind::None:
        break;
    case Kind::PumpLowFlow:
        emit OnPumpLowFlow(this);
        break;
    case Kind::InstrumentConnected:
        emit OnInstrumentConnected(this);
        break;
    case Kind::InstrumentDisconnected:
        emit OnInstrumentDisconnected(this);
        break;
    case Kind::TestCompleted:
        TestResult = static_cast<TTestResult>(Event.Value);
        emit OnTestCompleted(this, TestResult);
        break;
    case Kind::DeviceInRange:
        emit OnDeviceInRange(this);
        break;
    case Kind::DeviceRemoved:
        emit OnDeviceRemoved(this);
        break;
    case Kind::FailedToConnect:
        emit OnFailedToConnect(this);
        break;
    case Kind::StateChange:
        DockState = static_cast<TDockState>(Event.Value);
        emit OnStateChange(this, DockState);
        break;
    case Kind::DebugMessage:
        emit OnDebugMessage(this, Event.Text);
        break;
    case Kind::GasReading:
        emit OnGotGasReading(this, Event.Reading);
        break;
    case Kind::DeviceInserted:
        emit OnDeviceInserted(this, static_cast<TInstState>(Event.Value));
        break;
    case Kind::SpanCalibration:
        SpanCause = Event.Value;
        SpanSensors = Event.Sensors;
        emit OnSpanCalibration(this, static_cast<TSpanCalDueTo>(SpanCause), SpanSensors);
        break;
    case Kind::MultipleTCPConnections:
        emit OnMultipleTCPConnections(this);
        break;
    case Kind::EmailDelivered:
        emit OnEmailDelivered(this, Event.Value != 0);
        break;
    case Kind::BatteryStatus:
        emit OnBatteryStatus(this, Event.Value != 0, Event.Value == 0, Event.Voltage);
        break;
    }
}

void TVeltronaKV5Dock::StoreAckPayload(const QByteArray& Payload)
{
    switch (ExpectedAck) {
    case ackAdcCounts:
        if (Payload.size() < static_cast<qsizetype>(AdcCounts.size())) {
            // Too short to be a reading: the reply is unusable.
            CommandStatus = csFailed;
            break;
        }
        std::copy(Payload.constBegin(), Payload.constBegin() + AdcCounts.size(), AdcCounts.begin());
        ReverseData(AdcCounts.data(), static_cast<std::uint16_t>(AdcCounts.size()));
        break;
    case ackConfiguration:
        if (Payload.size() != ConfigurationPayloadSize) {
            CommandStatus = csFailed;
            break;
        }
        FConfigurationPayload = Payload;
        Configuration = TDockConfiguration::Decode(FConfigurationPayload);
        break;
    case ackFlashDateTime:
        FlashDateText = Payload;
        break;
    case ackLCDData:
        LCDText = Payload.left(LCDTextSize);
        break;
    default:
        break;
    }
}

// --- incoming user data -----------------------------------------------------

void TVeltronaKV5Dock::CheckFlashAck(const QByteArray& Data)
{
    if (Data.size() >= FlashAckPacketLimit)
        return;
    if (Data.contains('B')) {
        ++FlashEraseErrors;
        platform::ShowMessage(QStringLiteral("Error erasing Flash!"));
    }
    if (Data.contains('F')) {
        ++FlashWriteErrors;
        platform::ShowMessage(QStringLiteral("Error writing Flash!"));
    }
    FlashAckCount += static_cast<std::int32_t>(Data.size());
}

void TVeltronaKV5Dock::OnLinkUserData(const QByteArray& Data)
{
    if (FlashMode)
        CheckFlashAck(Data);
    else
        OnUserData(Data);
}

void TVeltronaKV5Dock::OnUserData(const QByteArray& Data)
{
    if (!Data.isEmpty())
        emit OnRcvUserData(this, Data);
}

// --- the links' notifications, as handlers of the component -------------------

void TVeltronaKV5Dock::OnDeviceData(QObject* Sender, int Pipe, int /*Count*/)
{
    FUsbLink->PipeData(Sender, Pipe);
}

void TVeltronaKV5Dock::OnTCPUserData(QObject* /*Sender*/, int /*Error*/)
{
    FTcpLink->UserDataAvailable();
}

void TVeltronaKV5Dock::OnTCPControlData(QObject* /*Sender*/, int /*Error*/)
{
    FTcpLink->ControlDataAvailable();
}

void TVeltronaKV5Dock::OnTCPControlError(QObject* /*Sender*/)
{
    FTcpLink->ControlError();
}

void TVeltronaKV5Dock::OnTCPDataError(QObject* /*Sender*/)
{
    FTcpLink->DataError();
}

void TVeltronaKV5Dock::OnTCPSessionConnected(QObject* /*Sender*/, int /*Error*/)
{
    FTcpLink->SessionConnected();
}

void TVeltronaKV5Dock::OnTCPSessionClosed(QObject* /*Sender*/, int /*Error*/)
{
    FTcpLink->SessionClosed();
}

void TVeltronaKV5Dock::OnTCPDataSent(QObject* /*Sender*/, int /*Error*/)
{
    FTcpLink->DataSentReported();
}
