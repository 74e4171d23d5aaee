#pragma once

#include "dock/DockLink.h"

#include <QObject>
#include <QString>

#include <functional>

namespace platform {
class TcpClientSocket;
}

// The dock over Ethernet: the control connection (port 5004) and the
// user-data connection (port 5005) to the same address. The two sockets, the
// address and the data-sent flag belong to the component and are borrowed.
class TcpDockLink final : public DockLink {
public:
    // StallLimitMs: how long a piece of user data may wait to go out before the
    // link gives up on it (0 or less: no limit).
    TcpDockLink(platform::TcpClientSocket* Control, platform::TcpClientSocket* Data, const QString& Address,
                bool& DataSent, std::function<int()> StallLimitMs);
    ~TcpDockLink() override = default;

    void Open() override;
    void Close() override;
    void AbortOpen() override;
    bool IsOpen() const override;
    bool SendControl(const QByteArray& Data) override;
    void SendUserData(const QByteArray& Data) override;
    int QueuedUserBytes() const override { return 0; }  // the sockets take everything at once
    void DiscardUserData() override { }
    bool IsUsb() const override { return false; }
    // Both connections go to loopback and end in this process (a simulated
    // dock of its own) or in the kv5-dock-sim program: a relay or port forward
    // on loopback ends in the relay, so what stands behind it never counts.
    bool IsSimulatedDock() const override;

    // The sockets' notifications.
    void ControlDataAvailable();
    void UserDataAvailable();
    void ControlError();
    void DataError();
    void SessionConnected();
    void SessionClosed();
    void DataSentReported();

    // Over Ethernet user data goes out in pieces of this size.
    static constexpr int PieceSize = 1024;
    static constexpr const char* ControlPort = "5004";
    static constexpr const char* DataPort = "5005";

private:
    // Waits until the data connection reports everything sent; false when it
    // stalled for the whole stall limit and was dropped.
    bool WaitDataSent();
    void ReportError(int Channel, const platform::TcpClientSocket* Socket);
    void DeliverUserData(const QByteArray& Data);
    // Hands on what already arrived on the connections that are still up.
    void DeliverWhatArrived();

    platform::TcpClientSocket* FControl;
    platform::TcpClientSocket* FData;
    const QString& FAddress;
    bool& FDataSent;
    std::function<int()> FStallLimitMs;
    // Set while the link closes connections itself; a close it did not do came from the dock.
    bool FClosingLocally = false;
    // Set by AbortOpen: ends the connect wait of Open().
    bool FOpenAborted = false;
    // The connections up now were seen to end in the simulated dock's
    // program: they stay so while they last (many docks asking at once each
    // cost a look at the simulator's sockets). Not seen yet may still change:
    // the simulator may not have taken a connection from its queue.
    mutable bool FSimulated = false;
    // Counts the times Closed was raised, so that a close handled inside a
    // nested notification is not reported twice.
    unsigned FClosedRaised = 0;
    // Receiver of the sockets' notifications: they end with the link.
    QObject FContext;
};
