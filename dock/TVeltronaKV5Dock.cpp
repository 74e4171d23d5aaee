#include "dock/TVeltronaKV5Dock.h"

#include "usb/TUSBDevice.h"

#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "platform/Pacing.h"
#include "platform/TcpClientSocket.h"
#include "platform/Timer.h"
#include "platform/Trace.h"
#include "platform/Wait.h"
#include "platform/WinsockError.h"

#include <QMetaMethod>

using platform::TcpClientSocket;

namespace {

constexpr int ConnectWaitMs = 50 * 100;
constexpr int ConnectPollMs = 100;
constexpr int CommandPollMs = 10;
constexpr int PiecePauseMs = 50;
constexpr int UserDataSettleMs = 100;
constexpr int MaxEventsPerBlock = 10;

const QByteArray EvtMarker = QByteArrayLiteral("EVT");
const QByteArray AckMarker = QByteArrayLiteral("ACK");
const QByteArray NakMarker = QByteArrayLiteral("NAK");

std::uint8_t ByteAt(const QByteArray& Block, qsizetype Index)
{
    return static_cast<std::uint8_t>(Block.at(Index));
}

// Position of the acknowledgement that carries a whole configuration payload:
// "ACK" followed by exactly 504 bytes to the end of the block, or -1.
qsizetype ConfigurationAckPosition(const QByteArray& Block)
{
    const qsizetype K = Block.size() - TVeltronaKV5Dock::ConfigurationPayloadSize - AckMarker.size();
    if (K < 0 || Block.mid(K, AckMarker.size()) != AckMarker)
        return -1;
    return K;
}

// The value of up to four hexadecimal digits; false if Text is not one.
bool ParseHexWord(const QByteArray& Text, std::uint16_t& Value)
{
    if (Text.isEmpty())
        return false;
    std::uint32_t result = 0;
    for (char c : Text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        result = result * 16 + static_cast<std::uint32_t>(digit);
    }
    Value = static_cast<std::uint16_t>(result);
    return true;
}

}  // namespace

TVeltronaKV5Dock::TVeltronaKV5Dock(QObject* AOwner)
    : QObject(AOwner)
    , ControlSocket(new TcpClientSocket(this))
    , DataSocket(new TcpClientSocket(this))
    , CommandTimer(new platform::Timer(this))
{
    using platform::AssignHandler;
    AssignHandler(ControlSocket, &TcpClientSocket::OnDataAvailable, this, &TVeltronaKV5Dock::OnTCPControlData);
    AssignHandler(ControlSocket, &TcpClientSocket::OnError, this, &TVeltronaKV5Dock::OnTCPControlError);
    AssignHandler(ControlSocket, &TcpClientSocket::OnSessionConnected, this, &TVeltronaKV5Dock::OnTCPSessionConnected);
    AssignHandler(ControlSocket, &TcpClientSocket::OnSessionClosed, this, &TVeltronaKV5Dock::OnTCPSessionClosed);
    AssignHandler(DataSocket, &TcpClientSocket::OnDataAvailable, this, &TVeltronaKV5Dock::OnTCPUserData);
    AssignHandler(DataSocket, &TcpClientSocket::OnError, this, &TVeltronaKV5Dock::OnTCPDataError);
    AssignHandler(DataSocket, &TcpClientSocket::OnSessionConnected, this, &TVeltronaKV5Dock::OnTCPSessionConnected);
    AssignHandler(DataSocket, &TcpClientSocket::OnSessionClosed, this, &TVeltronaKV5Dock::OnTCPSessionClosed);
    AssignHandler(DataSocket, &TcpClientSocket::OnDataSent, this, &TVeltronaKV5Dock::OnTCPDataSent);

    CommandTimer->SetEnabled(false);
    CommandTimer->SetInterval(10000);
    AssignHandler(CommandTimer, &platform::Timer::OnTimer, this, &TVeltronaKV5Dock::OnTimer);
    CommandStatus = csNone;
}

TVeltronaKV5Dock::~TVeltronaKV5Dock()
{
    if (IsEnabled())
        EnableDock(false);
    // The sockets must not call back into a half-destroyed component.
    ControlSocket->disconnect(this);
    DataSocket->disconnect(this);
    CommandTimer->disconnect(this);
}

// --- link -------------------------------------------------------------------

void TVeltronaKV5Dock::SetUSBDevice(TUSBDevice* Value)
{
    FUSBDevice = Value;
    if (FUSBDevice != nullptr)
        UsbAttach();
}

bool TVeltronaKV5Dock::IsEnabled() const
{
    if (FUSBDevice != nullptr)
        return UsbIsEnabled();
    return ControlSocket->GetState() == TcpClientSocket::State::Connected
        && DataSocket->GetState() == TcpClientSocket::State::Connected;
}

void TVeltronaKV5Dock::EnableDock(bool Value)
{
    if (Value == IsEnabled())
        return;
    if (FUSBDevice != nullptr) {
        UsbEnableDock(Value);
        return;
    }
    if (!Value) {
        ControlSocket->Close();
        DataSocket->Close();
        CommandStatus = csNone;
        return;
    }
    ControlSocket->SetPort(QStringLiteral("5004"));
    ControlSocket->SetAddr(EthernetAddress);
    DataSocket->SetPort(QStringLiteral("5005"));
    DataSocket->SetAddr(EthernetAddress);
    ControlSocket->Connect();
    DataSocket->Connect();

    // Up to about 5 s for both connections, ended as soon as both are up.
    if (platform::WaitUntil(platform::Paced(ConnectWaitMs), platform::Paced(ConnectPollMs),
                            [this] { return IsEnabled(); }))
        return;

    // Half-open: close whichever connection came up; one still connecting is left alone.
    for (TcpClientSocket* socket : {ControlSocket, DataSocket}) {
        if (socket->GetState() == TcpClientSocket::State::Connected) {
            socket->Flush();
            socket->CloseDelayed();
        }
    }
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
    if (FUSBDevice == nullptr) {
        CommandStatus = csPending;
        ControlSocket->SendStr(Data);
        return;
    }
    UsbSendControlData(Data);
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
    if (FUSBDevice != nullptr)
        return UsbSendUserData(Data);
    return SendUserDataTcp(Data);
}

bool TVeltronaKV5Dock::WaitDataSent()
{
    // A dock that stops taking data would keep this wait going for ever while
    // the connection stays open; after a whole command time-out without the
    // data going out, the link is dropped. (A time-out of 0 never ends a
    // command, and does not end this wait either.)
    const int Limit = ReadTimerInterval();
    if (platform::WaitUntil(Limit > 0 ? Limit : -1, CommandPollMs,
                            [this] { return DataSent || DataSocket->GetState() != TcpClientSocket::State::Connected; }))
        return true;
    platform::Trace(QStringLiteral("SendUserData **ERROR** data connection stalled, closing the link"));
    DataSocket->Close();
    return false;
}

bool TVeltronaKV5Dock::SendUserDataTcp(const QByteArray& Data)
{
    const qsizetype Len = Data.size();
    if (Len == 0)
        return IsEnabled();  // nothing to send, nothing to wait for
    if (Len <= TcpPieceSize) {
        DataSent = false;
        if (DataSocket->SendStr(Data) < 0)
            platform::ShowMessage(QStringLiteral("Error sending data on TCP!"));
    } else {
        qsizetype P = 0;  // offset of the next piece
        while (P < Len && IsEnabled()) {
            const QByteArray Piece = Data.mid(P, TcpPieceSize);
            DataSent = false;
            if (DataSocket->SendStr(Piece) < 0)
                platform::ShowMessage(QStringLiteral("Error sending data on TCP!"));
            else
                P += TcpPieceSize;
            if (!WaitDataSent())
                break;
            emit OnFlashProgress(this, static_cast<int>(Len), static_cast<int>(P < Len ? Len - P : 0));
            platform::Sleep(platform::Paced(PiecePauseMs));
        }
    }
    if (WaitDataSent()) {
        platform::Sleep(platform::Paced(UserDataSettleMs));
        platform::ProcessMessages();
    }
    return IsEnabled();
}

int TVeltronaKV5Dock::UserDataBufferCount() const
{
    if (FUSBDevice == nullptr)
        return 0;
    return UsbUserDataBufferCount();
}

void TVeltronaKV5Dock::OnTimer(QObject* /*Sender*/)
{
    CommandStatus = csNone;
    CommandTimer->SetEnabled(false);
    emit OnCmdTimeOut(this);
}

void TVeltronaKV5Dock::ReverseData(std::uint8_t* Buffer, std::uint16_t Length)
{
    for (int i = 0; i < Length - 1 - i; ++i)
        std::swap(Buffer[i], Buffer[Length - 1 - i]);
}

// --- replies ----------------------------------------------------------------

bool TVeltronaKV5Dock::IsBatteryStatusAssigned() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&TVeltronaKV5Dock::OnBatteryStatus));
}

void TVeltronaKV5Dock::OnControlData(const QByteArray& Data)
{
    if (Data.isEmpty())
        return;
    emit OnDebugRcvControlData(this, Data);
    platform::Trace(QStringLiteral("OnControlData ") + QString::fromLatin1(Data.left(3)));

    // This call's own copy: markers are blanked in it as they are handled, and a
    // nested call (from the event loop run below) works on its own block.
    QByteArray Block(Data.constData(), Data.size());

    // A configuration payload is binary and may hold any marker; when the block
    // ends with one, the scan stays in front of its acknowledgement and the
    // payload reaches the decoder untouched.
    qsizetype ConfigAck = -1;
    if (ExpectedAck == ackConfiguration)
        ConfigAck = ConfigurationAckPosition(Block);
    const qsizetype ScanEnd = ConfigAck >= 0 ? ConfigAck : Block.size();

    int Handled = 0;
    while (Handled < MaxEventsPerBlock) {
        const qsizetype I = Block.indexOf(EvtMarker);
        if (I < 0 || I + EvtMarker.size() > ScanEnd)
            break;
        HandleEvent(Block, I, ScanEnd);
        Block[I] = ' ';
        ++Handled;
        platform::ProcessMessages();
    }

    const qsizetype K = ConfigAck >= 0 ? ConfigAck : Block.indexOf(AckMarker);
    if (K >= 0) {
        CommandTimer->SetEnabled(false);
        CommandStatus = csAcknowledged;
        HandleAck(Block, K);
    } else if (Block.contains(NakMarker)) {
        CommandStatus = csFailed;
    }
}

void TVeltronaKV5Dock::HandleEvent(QByteArray& Block, qsizetype I, qsizetype End)
{
    const qsizetype TypePos = I + 3;
    if (TypePos >= End)
        return;  // a marker with nothing after it
    const char T = Block.at(TypePos);
    const qsizetype P = I + 4;
    const bool HasPayloadByte = P < End;

    switch (T) {
    case '0':
        emit OnPumpLowFlow(this);
        break;
    case '1':
        emit OnInstrumentConnected(this);
        break;
    case '2':
        emit OnInstrumentDisconnected(this);
        break;
    case '3':
        if (HasPayloadByte) {
            TestResult = static_cast<TTestResult>(ByteAt(Block, P));
            emit OnTestCompleted(this, TestResult);
        }
        break;
    case '4':
        emit OnDeviceInRange(this);
        break;
    case '5':
        emit OnDeviceRemoved(this);
        break;
    case '6':
        emit OnFailedToConnect(this);
        break;
    case '7':
        if (HasPayloadByte) {
            DockState = static_cast<TDockState>(ByteAt(Block, P));
            emit OnStateChange(this, DockState);
        }
        break;
    case '8':
        if (HasPayloadByte) {
            const qsizetype N = ByteAt(Block, P);
            emit OnDebugMessage(this, Block.mid(P + 1, std::min<qsizetype>(N, End - (P + 1))));
        }
        break;
    case '9': {
        constexpr qsizetype ReadingSize = sizeof(TGasReading);
        if (End - P >= ReadingSize) {
            auto* bytes = reinterpret_cast<std::uint8_t*>(Block.data() + P);
            ReverseData(bytes, ReadingSize);
            TGasReading Reading;
            std::copy(bytes, bytes + ReadingSize, Reading.Bytes);
            emit OnGotGasReading(this, Reading);
        }
        break;
    }
    case 'A':
        if (HasPayloadByte)
            emit OnDeviceInserted(this, static_cast<TInstState>(static_cast<std::uint8_t>(ByteAt(Block, P) - 48)));
        break;
    case 'B':
        if (HasPayloadByte) {
            SpanCause = ByteAt(Block, P);
            SpanSensors = P + 1 < End ? ByteAt(Block, P + 1) : 0;
            emit OnSpanCalibration(this, static_cast<TSpanCalDueTo>(SpanCause), SpanSensors);
        }
        break;
    case 'C':
        emit OnMultipleTCPConnections(this);
        break;
    case 'D':
        if (HasPayloadByte)
            emit OnEmailDelivered(this, Block.at(P) == '1');
        break;
    case 'E':
        if (HasPayloadByte && IsBatteryStatusAssigned()) {
            const QByteArray S = Block.mid(P, std::min<qsizetype>(5, End - P));
            std::uint16_t Voltage = 0;
            if ((S.at(0) == 'C' || S.at(0) == 'D') && ParseHexWord(S.mid(1), Voltage)) {
                const bool Charging = S.at(0) == 'C';
                emit OnBatteryStatus(this, Charging, !Charging, Voltage);
            }
        }
        break;
    default:
        break;
    }
}

void TVeltronaKV5Dock::HandleAck(const QByteArray& Block, qsizetype K)
{
    const qsizetype PayloadPos = K + AckMarker.size();
    const qsizetype PayloadLen = Block.size() - PayloadPos;
    switch (ExpectedAck) {
    case ackAdcCounts:
        if (PayloadLen < static_cast<qsizetype>(AdcCounts.size())) {
            // Too short to be a reading: the reply is unusable.
            CommandStatus = csFailed;
            break;
        }
        std::copy(Block.constBegin() + PayloadPos, Block.constBegin() + PayloadPos + AdcCounts.size(),
                  AdcCounts.begin());
        ReverseData(AdcCounts.data(), static_cast<std::uint16_t>(AdcCounts.size()));
        break;
    case ackConfiguration:
        if (PayloadLen != ConfigurationPayloadSize) {
            CommandStatus = csFailed;
            break;
        }
        FConfigurationPayload = Block.mid(PayloadPos);
        Configuration = TDockConfiguration::Decode(FConfigurationPayload);
        break;
    case ackFlashDateTime:
        FlashDateText = Block.mid(PayloadPos);
        break;
    case ackLCDData:
        LCDText = Block.mid(PayloadPos, 16);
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
    if (Data.contains('B'))
        platform::ShowMessage(QStringLiteral("Error erasing Flash!"));
    if (Data.contains('F'))
        platform::ShowMessage(QStringLiteral("Error writing Flash!"));
    FlashAckCount += static_cast<std::int32_t>(Data.size());
}

void TVeltronaKV5Dock::OnUserData(const QByteArray& Data)
{
    if (!Data.isEmpty())
        emit OnRcvUserData(this, Data);
}

void TVeltronaKV5Dock::OnTCPUserData(QObject* /*Sender*/, int /*Error*/)
{
    const QByteArray Data = DataSocket->ReceiveStr();
    emit OnDebugRcvUserData(this, Data);
    if (Data.size() <= 2)
        return;
    if (FlashMode)
        CheckFlashAck(Data);
    else
        OnUserData(Data);
}

// --- TCP notifications ------------------------------------------------------

void TVeltronaKV5Dock::OnTCPControlData(QObject* /*Sender*/, int /*Error*/)
{
    OnControlData(ControlSocket->ReceiveStr());
}

void TVeltronaKV5Dock::OnTCPControlError(QObject* /*Sender*/)
{
    const int E = ControlSocket->LastError();
    emit OnTCPError(this, 0, E, platform::WinsockErrorText(E));
}

void TVeltronaKV5Dock::OnTCPDataError(QObject* /*Sender*/)
{
    const int E = DataSocket->LastError();
    emit OnTCPError(this, 1, E, platform::WinsockErrorText(E));
}

void TVeltronaKV5Dock::OnTCPSessionConnected(QObject* /*Sender*/, int /*Error*/)
{
    if (IsEnabled())
        emit OnTCPConnected(this);
}

void TVeltronaKV5Dock::OnTCPSessionClosed(QObject* /*Sender*/, int /*Error*/)
{
    if (ControlSocket->GetState() == TcpClientSocket::State::Closed
        && DataSocket->GetState() == TcpClientSocket::State::Closed)
        emit OnTCPClosed(this);
    for (TcpClientSocket* socket : {ControlSocket, DataSocket}) {
        if (socket->GetState() == TcpClientSocket::State::Connected)
            socket->Close();
    }
}

void TVeltronaKV5Dock::OnTCPDataSent(QObject* /*Sender*/, int /*Error*/)
{
    DataSent = true;
}
