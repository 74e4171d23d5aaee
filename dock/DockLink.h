#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// One link to a dock: its control channel and its user-data channel, whatever
// carries them. Everything runs on the component's thread; a call may run the event
// loop, so notifications may come nested inside any call.
class DockLink {
public:
    // What the link reports. Each is called only when set.
    struct Notifications {
        // One block received on the control channel.
        std::function<void(const QByteArray& Data)> ControlBytes;
        // Every user-data block exactly as received, before the transport's own
        // rule drops any (a transport that has no such view leaves it out).
        std::function<void(const QByteArray& Data)> UserBytesSeen;
        // One user-data block for the application or the flash acknowledgements.
        std::function<void(const QByteArray& Data)> UserBytes;
        // After each piece of user data the link sends out itself.
        std::function<void(int Total, int Remain)> Progress;
        // The link came up, or went down, by its own notifications.
        std::function<void()> Opened;
        std::function<void()> Closed;
        // A failure of one channel (ControlChannel or UserDataChannel).
        std::function<void(int Channel, int Error, const QString& Description)> Error;
    };

    static constexpr int ControlChannel = 0;
    static constexpr int UserDataChannel = 1;

    virtual ~DockLink() = default;

    void SetNotifications(Notifications Value) { FNotify = std::move(Value); }

    // Opens the link and waits for it as the transport needs; reports its own failures.
    virtual void Open() = 0;
    virtual void Close() = 0;
    // Ends an Open() still waiting (it returns at once, not open) and closes
    // whatever is open or still opening.
    virtual void AbortOpen() { Close(); }
    virtual bool IsOpen() const = 0;
    // Hands one whole command to the control channel; false when the link
    // refused it (the link has reported why).
    virtual bool SendControl(const QByteArray& Data) = 0;
    // Hands Data to the user-data channel: a queueing transport returns at once,
    // one that sends in pieces returns when they are out (raising Progress), or
    // when its own stall rule gives up.
    virtual void SendUserData(const QByteArray& Data) = 0;
    // User data handed over and not yet written to the dock.
    virtual int QueuedUserBytes() const = 0;
    // Gives up on the user data still queued (a transfer that stalled): none of
    // it goes out later. A link that queues nothing has nothing to drop.
    virtual void DiscardUserData() = 0;
    // Whether the dock is reached over USB (it then needs the USB boot kernel).
    virtual bool IsUsb() const = 0;
    // Whether the dock is the program's simulated dock, shown in a way a real
    // dock cannot (not even behind a relay): the only dock a stand-in boot
    // kernel may go to. Asked while the link is open; a closed link proves nothing.
    virtual bool IsSimulatedDock() const = 0;

protected:
    DockLink() = default;
    DockLink(const DockLink&) = delete;
    DockLink& operator=(const DockLink&) = delete;

    template <typename Notification, typename... Args>
    static void Raise(const Notification& N, Args&&... A)
    {
        if (N)
            N(std::forward<Args>(A)...);
    }

    Notifications FNotify;
};
