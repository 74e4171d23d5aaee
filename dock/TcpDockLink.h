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
    bool IsOpen() const override;
    bool SendControl(const QByteArray& Data) override;
    void SendUserData(const QByteArray& Data) override;
    int QueuedUserBytes() const override { return 0; }  // the sockets take everything at once
    bool IsUsb() const override { return false; }

    // The sockets' notifications.
    void ControlDataAvailable();
    void UserDataAvailable();
    void ControlError();
    void DataError();
    void SessionConnected();
    void SessionClosed();
    void DataSentReported();

    static constexpr const char* ControlPort = "5004";
    static constexpr const char* DataPort = "5005";

private:
    // Waits until the data connection reports everything sent; false when it
    // stalled for the whole stall limit and was dropped.
    bool WaitDataSent();
    void ReportError(int Channel, const platform::TcpClientSocket* Socket);

    platform::TcpClientSocket* FControl;
    platform::TcpClientSocket* FData;
    const QString& FAddress;
    bool& FDataSent;
    std::function<int()> FStallLimitMs;
    // Receiver of the sockets' notifications: they end with the link.
    QObject FContext;
};
