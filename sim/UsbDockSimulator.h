#pragma once

#include "sim/DockTransport.h"
#include "sim/SimulatedKv5Dock.h"
#include "sim/UsbDevicePort.h"

#include <QByteArray>
#include <QEvent>
#include <QObject>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace sim {

// The simulated KV5 dock as a USB device: a device of the KV5 interface class
// whose pipes carry the dock's two channels, pipe 3 (control out) and pipe 2
// (control in), pipe 0 (user data out) and pipe 1 (user data in). It sits on
// a UsbDevicePort: the in-process virtual USB bus, or sockets another process
// reaches (SocketUsbDevicePort).
//
// What the host writes reaches the dock model on the thread that owns this
// object (the thread that delivers it only queues it, with the time it came:
// the dock's flash pace counts from then, also when this thread gets to it
// late, busy with many docks); the dock's answers go out as one transfer per
// block on the IN pipes. Losing the link (a fault the model injects, or
// unplug()) unplugs the device; the model's closing it in good order unplugs
// it once the host has taken what was sent.
//
// A stall of the dock's user data (SimulatedKv5Dock::stallData()) stops the
// user-data OUT pipe: the port takes no more writes there (on the virtual bus
// they time out), counted exactly on the thread that delivers the host's
// writes. What had already come in beyond the stall waits here and reaches the
// dock, in order, when it takes data again; a stall holds across unplugging.
//
// On a port that reports the host's connections, a channel is open while the
// host holds one of its pipes: when the host closes both, the dock forgets
// what it still meant to send there and half a command, so the next session
// starts clean. On the virtual bus both channels are open while plugged.
//
// Destroy it after the host has stopped polling the device.
class UsbDockSimulator : public QObject, private DockTransport {
    Q_OBJECT

public:
    // On Port (not owned; it must outlive this object). path() is its location().
    explicit UsbDockSimulator(UsbDevicePort& Port, QObject* parent = nullptr);
    ~UsbDockSimulator() override;

    // Plugs the device in (with the standard four-pipe descriptor set unless
    // others are given). False when the path is taken (see errorString()).
    bool plug(const QByteArray& descriptors = {});
    void unplug();
    bool isPlugged() const;
    // Why the last plug() failed.
    QString errorString() const;

    // Unplugs the device once n more bytes from the host have arrived on the
    // channel; exactly those n reach the dock, the rest of that write is lost
    // with the link. One-shot; n < 0 disarms, n = 0 unplugs at once.
    void dropAfterBytes(Channel channel, qint64 n);

    // How the dock acknowledges the image it takes, in packets of 8 bytes:
    // DockPace (the default) sends one packet every 10 ms, as the dock writes
    // its flash (about 0.8 bytes a millisecond), on the flash's own schedule
    // (SimulatedKv5Dock::AckGap::OnSchedule: this thread coming late does not
    // slow the dock down); LineRate sends each packet as soon as it is owed,
    // so on the virtual bus, which moves the image at memory speed, they
    // follow each other as fast as the image comes in. Applies from the next
    // packet on.
    enum class AckPacing { DockPace, LineRate };
    void setAckPacing(AckPacing pacing);
    AckPacing ackPacing() const;
    static constexpr int kDockPaceGapMs = 10;

    QByteArray path() const { return m_path; }
    SimulatedKv5Dock& dock() { return m_dock; }
    const SimulatedKv5Dock& dock() const { return m_dock; }
    UsbDevicePort& port() { return m_port; }

signals:
    // The device went off the bus (unplug(), or the link lost to a fault).
    void unplugged();

protected:
    // On Port, or on Owned when Port is null; path() is Path.
    UsbDockSimulator(std::unique_ptr<UsbDevicePort> Owned, UsbDevicePort* Port, const QByteArray& Path,
                     QObject* parent);

    bool event(QEvent* e) override;

private:
    static const QEvent::Type InboxEvent;

    // What the host did, waiting for our thread.
    struct HostEvent {
        bool connection = false;  // a pipe opened or closed (else bytes written)
        int pipe = -1;
        bool connected = false;
        QByteArray bytes;
        // When the device took the bytes in: the dock's pace counts from
        // then, however long our thread takes to get to them.
        SimulatedKv5Dock::TimePoint arrived = std::chrono::steady_clock::now();
    };

    // Host side (any thread): keeps what the host did and wakes our thread.
    void hostWrote(int pipe, const QByteArray& bytes);
    void hostConnection(int pipe, bool connected);
    void post(HostEvent&& hostEvent);
    void wakeOwner();
    void hostPipeChanged(int pipe, bool connected);

    void write(Channel channel, const QByteArray& bytes) override;
    void resetChannel(Channel channel) override;
    void closeChannel(Channel channel) override;
    void stopTakingAfter(Channel channel, qint64 n) override;
    // Takes the device off the bus; Gracefully: once the host has its transfers.
    void leaveBus(bool gracefully);

    std::unique_ptr<UsbDevicePort> m_ownedPort;
    UsbDevicePort& m_port;
    QByteArray m_path;
    SimulatedKv5Dock m_dock;
    bool m_plugged = false;
    std::array<qint64, kChannelCount> m_dropAfterBytes{-1, -1};
    // Pipes of each channel the host holds (ports that report connections).
    std::array<int, kChannelCount> m_hostPipes{0, 0};
    std::array<bool, 4> m_pipeHeld{false, false, false, false};

    // What the host did, waiting for our thread. Shared with the thread that
    // delivers it: guarded by the mutex, the wake-up by the flag.
    std::mutex m_inboxMutex;
    std::deque<HostEvent> m_inbox;
    // User data: bytes still to take before the stall (-1: no limit), whether
    // the port is stopped, and what came in after the stall began.
    qint64 m_dataBudget = -1;
    bool m_dataStopped = false;
    QByteArray m_dataHeld;
    std::atomic<bool> m_wakePosted{false};
    std::atomic<unsigned> m_eventsPosted{0};
};

}  // namespace sim
