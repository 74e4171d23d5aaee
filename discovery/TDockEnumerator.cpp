#include "discovery/TDockEnumerator.h"

#include "platform/MessageSink.h"
#include "platform/Timer.h"

#include <QHostAddress>
#include <QMetaMethod>
#include <QPointer>

#include <array>
#include <cstring>
#include <exception>

namespace {

struct DockTypeRow {
    const char* Name;
    quint16 ListenPort;
    quint16 BroadcastPort;
};

constexpr std::array<DockTypeRow, 4> DockTypes{{
    {"Ardentrix", 6457, 6458},
    {"QZ Ardentrix", 6459, 6460},
    {"KV5", 6461, 6462},
    {"ZRT", 6463, 6464},
}};

// A value outside the enumeration is taken for the default type.
const DockTypeRow& RowOf(TPDockType Type)
{
    const int Index = static_cast<int>(Type);
    return DockTypes[Index >= 0 && Index < int(DockTypes.size()) ? Index : 0];
}

// Four decimal numbers joined by ".".
QString DottedIPv4(const QHostAddress& Address)
{
    const quint32 Value = Address.toIPv4Address();
    return QStringLiteral("%1.%2.%3.%4")
        .arg((Value >> 24) & 0xFF)
        .arg((Value >> 16) & 0xFF)
        .arg((Value >> 8) & 0xFF)
        .arg(Value & 0xFF);
}

}  // namespace

QString TDockEnumerator::DockTypeName(TPDockType Type)
{
    return QString::fromLatin1(RowOf(Type).Name);
}

quint16 TDockEnumerator::ListenPort(TPDockType Type)
{
    return RowOf(Type).ListenPort;
}

quint16 TDockEnumerator::BroadcastPort(TPDockType Type)
{
    return RowOf(Type).BroadcastPort;
}

TDockEnumerator::TDockEnumerator(QObject* AOwner)
    : QObject(AOwner)
    , FListenSocket(new platform::UdpSocket(this))
    , FBroadcastSocket(new platform::UdpSocket(this))
    , FTimer(new platform::Timer(this))
{
    FTimer->SetEnabled(false);
    connect(FListenSocket, &platform::UdpSocket::OnDataAvailable, this, &TDockEnumerator::ListenSocketDataAvailable);
    connect(FListenSocket, &platform::UdpSocket::OnChangeState, this, &TDockEnumerator::ListenSocketChangeState);
    connect(FTimer, &platform::Timer::OnTimer, this, &TDockEnumerator::TimerTimer);
}

TDockEnumerator::~TDockEnumerator()
{
    FTimer->SetEnabled(false);
    FListenSocket->Close();
}

void TDockEnumerator::StartEnumeration()
{
    // The window of an earlier pass ends here, so that a start that fails
    // below leaves no timer behind.
    FTimer->SetEnabled(false);

    // 1. A running pass gives up its listener (the close clears FListening).
    if (FListening)
        FListenSocket->Close();

    // 2. Ports and name of the chosen type.
    const DockTypeRow& Row = RowOf(FDockType);
    FListenSocket->SetPort(QString::number(Row.ListenPort));
    FBroadcastSocket->SetPort(QString::number(Row.BroadcastPort));
    FDockName = QString::fromLatin1(Row.Name);

    // 3. Listen; the socket's report that it is open sets FListening. A port
    // that can't be bound raises to the caller.
    if (!FListening) {
        FListenSocket->SetProto(QStringLiteral("udp"));
        FListenSocket->SetAddr(FLocalAddress);
        FListenSocket->Listen();
    }

    // 4. A new pass starts with empty lists (no OnListChanged here).
    FDockList.clear();
    FAddressList.clear();

    // 5. The enquiry socket; a failure to open it raises to the caller.
    FBroadcastSocket->SetProto(QStringLiteral("udp"));
    FBroadcastSocket->SetAddr(FEnquiryAddress);
    FBroadcastSocket->SetLocalAddr(FLocalAddress);
    FBroadcastSocket->SetLocalPort(QStringLiteral("0"));
    FBroadcastSocket->Connect();

    // 6. One enquiry, no retry.
    bool Sent = true;
    try {
        FBroadcastSocket->SendStr(QByteArrayLiteral("ENQ"));
    } catch (const std::exception&) {
        Sent = false;
    }

    // 7. Closed before a failure is reported, so that a handler (or the
    // message box's event loop) finds the enumerator ready for a new start.
    FBroadcastSocket->Close();
    if (!Sent) {
        const QPointer<TDockEnumerator> Alive(this);
        EnquiryFailed();
        if (!Alive)
            return;
    }

    // 8. The answer window runs from now.
    FTimer->SetEnabled(false);
    FTimer->SetInterval(FAnswerWindow);
    FTimer->SetEnabled(true);
}

void TDockEnumerator::EnquiryFailed()
{
    if (isSignalConnected(QMetaMethod::fromSignal(&TDockEnumerator::OnEnumerationStartFailed)))
        emit OnEnumerationStartFailed(this);
    else
        platform::ShowMessage(QStringLiteral("Could not start dock auto detection, check your network!"));
}

void TDockEnumerator::ListenSocketChangeState(QObject* /*Sender*/, platform::UdpSocket::State /*OldState*/,
                                              platform::UdpSocket::State NewState)
{
    FListening = NewState == platform::UdpSocket::State::Listening;
}

void TDockEnumerator::ListenSocketDataAvailable(QObject* /*Sender*/, int /*Error*/)
{
    char Buffer[AnswerBufferSize];
    QHostAddress From;
    const int Length = FListenSocket->ReceiveFrom(Buffer, AnswerBufferSize, From);
    if (Length < 0)
        return;
    // The answer's text ends at its first NUL byte.
    const void* Nul = std::memchr(Buffer, 0, static_cast<size_t>(Length));
    const int TextLength = Nul != nullptr ? int(static_cast<const char*>(Nul) - Buffer) : Length;
    const QString Text = QString::fromLatin1(Buffer, TextLength);
    if (!Text.contains(FDockName, Qt::CaseSensitive))
        return;
    FDockList.append(Text);
    FAddressList.append(DottedIPv4(From));
    emit OnListChanged(this);
}

void TDockEnumerator::TimerTimer(QObject* /*Sender*/)
{
    FTimer->SetEnabled(false);
    FListenSocket->Close();
}
