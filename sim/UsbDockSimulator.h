#pragma once

#include "sim/DockTransport.h"
#include "sim/SimulatedKv5Dock.h"

#include <QByteArray>
#include <QEvent>
#include <QObject>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace platform {
class VirtualUsbBus;
}

namespace sim {

// The simulated KV5 dock on the virtual USB bus: a device of the KV5 interface
// class whose pipes carry the dock's two channels, pipe 3 (control out) and
// pipe 2 (control in), pipe 0 (user data out) and pipe 1 (user data in).
//
// What the host writes reaches the dock model on the thread that owns this
// object (the host's polling thread only queues it); the dock's answers are
// queued on the IN pipes for the host to read. Losing the link (a fault the
// model injects, or unplug()) unplugs the device.
//
// Destroy it after the host has stopped polling the device.
class UsbDockSimulator : public QObject, private DockTransport {
    Q_OBJECT

public:
    UsbDockSimulator(platform::VirtualUsbBus& Bus, const QByteArray& Path, QObject* parent = nullptr);
    ~UsbDockSimulator() override;

    // Plugs the device in (with the standard four-pipe descriptor set unless
    // others are given). False when the path is taken.
    bool plug(const QByteArray& descriptors = {});
    void unplug();
    bool isPlugged() const;

    // Unplugs the device once n more bytes from the host have arrived on the
    // channel; exactly those n reach the dock, the rest of that write is lost
    // with the link. One-shot; n < 0 disarms, n = 0 unplugs at once.
    void dropAfterBytes(Channel channel, qint64 n);

    // How the dock acknowledges the image it takes, in packets of 8 bytes:
    // DockPace (the default) sends at most one packet every 10 ms, as the
    // dock writes its flash (about 0.8 bytes a millisecond); LineRate sends
    // each packet as soon as it is owed, so on the virtual bus, which moves
    // the image at memory speed, they follow each other as fast as the image
    // comes in. Applies from the next packet on.
    enum class AckPacing { DockPace, LineRate };
    void setAckPacing(AckPacing pacing);
    AckPacing ackPacing() const;
    static constexpr int kDockPaceGapMs = 10;

    QByteArray path() const { return m_path; }
    SimulatedKv5Dock& dock() { return m_dock; }

protected:
    bool event(QEvent* e) override;

private:
    static const QEvent::Type InboxEvent;

    // Host side (any thread): keeps what the host wrote and wakes our thread.
    void hostWrote(int pipe, const QByteArray& bytes);

    void write(Channel channel, const QByteArray& bytes) override;
    void resetChannel(Channel channel) override;

    platform::VirtualUsbBus& m_bus;
    QByteArray m_path;
    SimulatedKv5Dock m_dock;
    bool m_plugged = false;
    std::array<qint64, kChannelCount> m_dropAfterBytes{-1, -1};

    // What the host wrote, waiting for our thread. Shared with the host's
    // polling thread: guarded by the mutex, the wake-up by the flag.
    std::mutex m_inboxMutex;
    std::deque<std::pair<Channel, QByteArray>> m_inbox;
    std::atomic<bool> m_wakePosted{false};
    std::atomic<unsigned> m_eventsPosted{0};
};

}  // namespace sim
