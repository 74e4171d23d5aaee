#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include "platform/UdpSocket.h"

namespace platform {
class Timer;
}  // namespace platform

// The kind of dock to look for; each has its own answer name and ports.
enum TPDockType : int { tpArdentrix, tpQZ_Ardentrix, tpKV5, tpZRT };
Q_DECLARE_METATYPE(TPDockType)

// Finds docks of one type on the local network: sends one "ENQ" datagram to
// 255.255.255.255 on the type's broadcast port, then for ten seconds keeps
// every answer on the type's listen port whose text contains the type's name,
// with the sender's address.
//
// Everything runs on the thread that owns the object, driven by its event
// loop. Events are raised with the enumerator as Sender; an event holds at
// most one handler (assign with platform::AssignHandler).
class TDockEnumerator : public QObject {
    Q_OBJECT
    Q_PROPERTY(TPDockType DockType READ DockType WRITE SetDockType)

public:
    explicit TDockEnumerator(QObject* AOwner = nullptr);
    ~TDockEnumerator() override;

    // Starts (or restarts) one discovery pass: reopens the listener, empties
    // both lists, sends the enquiry and opens a new answer window. A socket
    // that can't be opened raises platform::ESocketException to the caller;
    // an enquiry that can't be sent raises OnEnumerationStartFailed, or shows
    // "Could not start dock auto detection, check your network!" when no
    // handler is assigned, and the window runs as usual.
    void StartEnumeration();

    // Takes effect at the next StartEnumeration.
    TPDockType DockType() const { return FDockType; }
    void SetDockType(TPDockType Value) { FDockType = Value; }

    // The answers in order of arrival, and the sender of each as dotted IPv4
    // text: entry i of one belongs to entry i of the other.
    const QStringList& DockList() const { return FDockList; }
    const QStringList& AddressList() const { return FAddressList; }

    // True while the listener is open (an answer window runs).
    bool Listening() const { return FListening; }

    // The name an answer must contain and the ports, for each dock type.
    static QString DockTypeName(TPDockType Type);
    static quint16 ListenPort(TPDockType Type);
    static quint16 BroadcastPort(TPDockType Type);

    static constexpr int AnswerWindowMs = 10000;
    static constexpr int AnswerBufferSize = 1024;
    static constexpr const char* DefaultLocalAddress = "0.0.0.0";
    static constexpr const char* DefaultEnquiryAddress = "255.255.255.255";

    // --- settings for tests; the product keeps the defaults ------------------
    // Length of the answer window in ms (default AnswerWindowMs).
    int AnswerWindow() const { return FAnswerWindow; }
    void SetAnswerWindow(int Ms) { FAnswerWindow = Ms; }
    // Local address both sockets are bound to (default "0.0.0.0").
    QString LocalAddress() const { return FLocalAddress; }
    void SetLocalAddress(const QString& Value) { FLocalAddress = Value; }
    // Where the enquiry goes (default "255.255.255.255"); a unicast address
    // keeps a test off the broadcast route.
    QString EnquiryAddress() const { return FEnquiryAddress; }
    void SetEnquiryAddress(const QString& Value) { FEnquiryAddress = Value; }

signals:
    void OnListChanged(QObject* Sender);
    void OnEnumerationStartFailed(QObject* Sender);

private:
    void ListenSocketDataAvailable(QObject* Sender, int Error);
    void ListenSocketChangeState(QObject* Sender, platform::UdpSocket::State OldState,
                                 platform::UdpSocket::State NewState);
    void TimerTimer(QObject* Sender);
    void EnquiryFailed();

    platform::UdpSocket* FListenSocket;
    platform::UdpSocket* FBroadcastSocket;
    platform::Timer* FTimer;
    QString FDockName;
    TPDockType FDockType = tpArdentrix;
    QStringList FDockList;
    QStringList FAddressList;
    bool FListening = false;

    int FAnswerWindow = AnswerWindowMs;
    QString FLocalAddress = QString::fromLatin1(DefaultLocalAddress);
    QString FEnquiryAddress = QString::fromLatin1(DefaultEnquiryAddress);
};
