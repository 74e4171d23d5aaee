#include "dock/TcpDockLink.h"

#include "platform/Events.h"
#include "platform/LoopbackPeer.h"
#include "platform/MessageSink.h"
#include "platform/Pacing.h"
#include "platform/TcpClientSocket.h"
#include "platform/Trace.h"
#include "platform/Wait.h"
#include "platform/WinsockError.h"

using platform::TcpClientSocket;

namespace {

constexpr int ConnectWaitMs = 50 * 100;
constexpr int ConnectPollMs = 100;
// The data connection's "written" notification ends the wait; the slice only
// bounds the sleep between events.
constexpr int SentPollMs = 100;
constexpr int PiecePauseMs = 50;
constexpr int UserDataSettleMs = 100;
constexpr qsizetype PieceSize = TcpDockLink::PieceSize;

bool IsConnected(const TcpClientSocket* Socket)
{
    return Socket->GetState() == TcpClientSocket::State::Connected;
}

}  // namespace

TcpDockLink::TcpDockLink(TcpClientSocket* Control, TcpClientSocket* Data, const QString& Address, bool& DataSent,
                         std::function<int()> StallLimitMs)
    : FControl(Control)
    , FData(Data)
    , FAddress(Address)
    , FDataSent(DataSent)
    , FStallLimitMs(std::move(StallLimitMs))
{
    using platform::AssignHandler;
    using S = TcpClientSocket;
    AssignHandler(FControl, &S::OnDataAvailable, &FContext, [this] { ControlDataAvailable(); });
    AssignHandler(FControl, &S::OnError, &FContext, [this] { ControlError(); });
    AssignHandler(FControl, &S::OnSessionConnected, &FContext, [this] { SessionConnected(); });
    AssignHandler(FControl, &S::OnSessionClosed, &FContext, [this] { SessionClosed(); });
    AssignHandler(FData, &S::OnDataAvailable, &FContext, [this] { UserDataAvailable(); });
    AssignHandler(FData, &S::OnError, &FContext, [this] { DataError(); });
    AssignHandler(FData, &S::OnSessionConnected, &FContext, [this] { SessionConnected(); });
    AssignHandler(FData, &S::OnSessionClosed, &FContext, [this] { SessionClosed(); });
    AssignHandler(FData, &S::OnDataSent, &FContext, [this] { DataSentReported(); });
}

void TcpDockLink::Open()
{
    FControl->SetPort(QString::fromLatin1(ControlPort));
    FControl->SetAddr(FAddress);
    FData->SetPort(QString::fromLatin1(DataPort));
    FData->SetAddr(FAddress);
    FOpenAborted = false;
    FSimulated = false;
    FControl->Connect();
    FData->Connect();

    // Up to about 5 s for both connections, ended as soon as both are up (or
    // the opening is given up).
    if (platform::WaitUntil(platform::Paced(ConnectWaitMs), platform::Paced(ConnectPollMs),
                            [this] { return IsOpen() || FOpenAborted; })
        && !FOpenAborted)
        return;
    if (FOpenAborted) {
        Close();
        return;
    }

    // Half-open: close whichever connection came up; one still connecting is left alone.
    for (TcpClientSocket* Socket : {FControl, FData}) {
        if (IsConnected(Socket)) {
            Socket->Flush();
            Socket->CloseDelayed();
        }
    }
}

void TcpDockLink::Close()
{
    FSimulated = false;
    const bool Outer = FClosingLocally;
    FClosingLocally = true;
    FControl->Close();
    FData->Close();
    FClosingLocally = Outer;
}

bool TcpDockLink::IsSimulatedDock() const
{
    if (!IsOpen())
        return false;
    if (FSimulated)
        return true;
    const QStringList Simulators{QStringLiteral("kv5-dock-sim")};
    for (const TcpClientSocket* Socket : {FControl, FData}) {
        const platform::LoopbackPeer Peer = platform::LoopbackPeer::Of(Socket->Descriptor(), Simulators);
        if (Peer.Owner == platform::LoopbackPeer::Kind::Unknown)
            return false;
    }
    FSimulated = true;
    return true;
}

void TcpDockLink::AbortOpen()
{
    FOpenAborted = true;
    Close();
}

bool TcpDockLink::IsOpen() const
{
    return IsConnected(FControl) && IsConnected(FData);
}

bool TcpDockLink::SendControl(const QByteArray& Data)
{
    // A connection that is down refuses the send through its error notification.
    return FControl->SendStr(Data) >= 0;
}

bool TcpDockLink::WaitDataSent()
{
    // A dock that stops taking data would keep this wait going for ever while
    // the connection stays open; after the stall limit without the data going
    // out, the link is dropped.
    const int Limit = FStallLimitMs();
    if (platform::WaitUntil(Limit > 0 ? Limit : -1, SentPollMs, [this] { return FDataSent || !IsConnected(FData); }))
        return true;
    platform::Trace(QStringLiteral("SendUserData **ERROR** data connection stalled, closing the link"));
    FData->Close();
    return false;
}

void TcpDockLink::SendUserData(const QByteArray& Data)
{
    const qsizetype Len = Data.size();
    if (Len == 0)
        return;  // nothing to send, nothing to wait for
    if (Len <= PieceSize) {
        FDataSent = false;
        if (FData->SendStr(Data) < 0)
            platform::ShowMessage(QStringLiteral("Error sending data on TCP!"));
    } else {
        qsizetype P = 0;  // offset of the next piece
        while (P < Len && IsOpen()) {
            const QByteArray Piece = Data.mid(P, PieceSize);
            FDataSent = false;
            if (FData->SendStr(Piece) < 0)
                platform::ShowMessage(QStringLiteral("Error sending data on TCP!"));
            else
                P += PieceSize;  // a refused piece is sent again in the next pass
            if (!WaitDataSent())
                break;
            Raise(FNotify.Progress, static_cast<int>(Len), static_cast<int>(P < Len ? Len - P : 0));
            platform::Sleep(platform::Paced(PiecePauseMs));
        }
    }
    if (WaitDataSent()) {
        platform::Sleep(platform::Paced(UserDataSettleMs));
        platform::ProcessMessages();
    }
}

void TcpDockLink::ControlDataAvailable()
{
    Raise(FNotify.ControlBytes, FControl->ReceiveStr());
}

void TcpDockLink::UserDataAvailable()
{
    DeliverUserData(FData->ReceiveStr());
}

void TcpDockLink::DeliverUserData(const QByteArray& Data)
{
    Raise(FNotify.UserBytesSeen, Data);
    // Blocks of one or two bytes over Ethernet are noise, not data.
    if (Data.size() <= 2)
        return;
    Raise(FNotify.UserBytes, Data);
}

void TcpDockLink::ReportError(int Channel, const TcpClientSocket* Socket)
{
    const int E = Socket->LastError();
    Raise(FNotify.Error, Channel, E, platform::WinsockErrorText(E));
}

void TcpDockLink::ControlError()
{
    ReportError(ControlChannel, FControl);
}

void TcpDockLink::DataError()
{
    ReportError(UserDataChannel, FData);
}

void TcpDockLink::SessionConnected()
{
    if (IsOpen())
        Raise(FNotify.Opened);
}

void TcpDockLink::DeliverWhatArrived()
{
    if (IsConnected(FControl)) {
        const QByteArray Control = FControl->ReceiveArrived();
        if (!Control.isEmpty())
            Raise(FNotify.ControlBytes, Control);
    }
    if (IsConnected(FData)) {
        const QByteArray Data = FData->ReceiveArrived();
        if (!Data.isEmpty())
            DeliverUserData(Data);
    }
}

void TcpDockLink::SessionClosed()
{
    FSimulated = false;
    // The dock closed a connection: what it sent on the other one before (the
    // acknowledgement of "RST" from a dock that restarts at once) is read and
    // handed on before that one is closed too, in whichever order the two
    // closes are noticed.
    if (!FClosingLocally) {
        const unsigned Before = FClosedRaised;
        DeliverWhatArrived();
        if (FClosedRaised != Before)
            return;  // the handlers meanwhile saw the link end
    }
    if (FControl->GetState() == TcpClientSocket::State::Closed && FData->GetState() == TcpClientSocket::State::Closed) {
        ++FClosedRaised;
        Raise(FNotify.Closed);
    }
    // One connection down takes the other with it.
    const bool Outer = FClosingLocally;
    FClosingLocally = true;
    for (TcpClientSocket* Socket : {FControl, FData}) {
        if (IsConnected(Socket))
            Socket->Close();
    }
    FClosingLocally = Outer;
}

void TcpDockLink::DataSentReported()
{
    FDataSent = true;
}
