#include "sim/UsbDockSimulator.h"

#include "usb/DockDescriptors.h"
#include "usb/USB.h"

#include <QCoreApplication>

#include <algorithm>

namespace sim {

namespace {

constexpr int kUserDataOut = 0;
constexpr int kUserDataIn = 1;
constexpr int kControlIn = 2;
constexpr int kControlOut = 3;
constexpr int kAckPacketBytes = 8;
// The most user data one event hands the dock at once.
constexpr qsizetype kMaxJoinedBytes = 64 * 1024;

Channel channelOfPipe(int pipe)
{
    return pipe == kControlOut || pipe == kControlIn ? Channel::Control : Channel::Data;
}

}  // namespace

const QEvent::Type UsbDockSimulator::InboxEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

UsbDockSimulator::UsbDockSimulator(UsbDevicePort& Port, QObject* parent)
    : UsbDockSimulator(nullptr, &Port, Port.location().toUtf8(), parent)
{ }

UsbDockSimulator::UsbDockSimulator(std::unique_ptr<UsbDevicePort> Owned, UsbDevicePort* Port, const QByteArray& Path,
                                   QObject* parent)
    : QObject(parent)
    , m_ownedPort(std::move(Owned))
    , m_port(Port != nullptr ? *Port : *m_ownedPort)
    , m_path(Path)
    , m_dock(this)
{
    m_dock.setTransport(this);
    m_dock.setAckPacketSize(kAckPacketBytes);
    setAckPacing(AckPacing::DockPace);
}

void UsbDockSimulator::setAckPacing(AckPacing pacing)
{
    if (pacing == AckPacing::DockPace)
        m_dock.setAckPacketGap(kDockPaceGapMs, SimulatedKv5Dock::AckGap::OnSchedule);
    else
        m_dock.setAckPacketGap(0);
}

UsbDockSimulator::AckPacing UsbDockSimulator::ackPacing() const
{
    return m_dock.ackPacketGap() > 0 ? AckPacing::DockPace : AckPacing::LineRate;
}

UsbDockSimulator::~UsbDockSimulator()
{
    m_dock.setTransport(nullptr);
    if (m_plugged) {
        m_port.setOutHandler({});
        m_port.setConnectionHandler({});
        m_port.unplug();
    }
}

bool UsbDockSimulator::plug(const QByteArray& descriptors)
{
    if (m_plugged)
        return false;
    const QByteArray set = descriptors.isEmpty() ? Kv5DockDescriptorSet() : descriptors;
    m_port.setOutHandler([this](int pipe, const QByteArray& bytes) { hostWrote(pipe, bytes); });
    m_port.setConnectionHandler([this](int pipe, bool connected) { hostConnection(pipe, connected); });
    if (!m_port.plug(VeltronaKV5InterfaceGuid, set)) {
        m_port.setOutHandler({});
        m_port.setConnectionHandler({});
        return false;
    }
    m_plugged = true;
    m_hostPipes.fill(0);
    m_pipeHeld.fill(false);
    {
        std::lock_guard lock(m_inboxMutex);
        m_port.setReading(kUserDataOut, !m_dataStopped);
    }
    if (!m_port.reportsHostConnections()) {
        m_dock.channelOpened(Channel::Control);
        m_dock.channelOpened(Channel::Data);
    }
    return true;
}

QString UsbDockSimulator::errorString() const
{
    return m_port.errorString();
}

void UsbDockSimulator::hostWrote(int pipe, const QByteArray& bytes)
{
    if (pipe != kControlOut && pipe != kUserDataOut)
        return;
    // A copy of our own: the host's buffer stays with the host's thread.
    QByteArray copy(bytes.constData(), bytes.size());
    if (pipe == kControlOut) {
        post(HostEvent{false, pipe, false, std::move(copy)});
        return;
    }
    {
        std::lock_guard lock(m_inboxMutex);
        if (m_dataStopped) {
            m_dataHeld.append(copy);  // was on its way when the pipe stopped
            return;
        }
        if (m_dataBudget >= 0) {
            const qint64 taken = std::min<qint64>(m_dataBudget, copy.size());
            m_dataBudget -= taken;
            if (m_dataBudget == 0) {
                // The pipe stops before the host's next write.
                m_dataBudget = -1;
                m_dataStopped = true;
                m_dataHeld = copy.mid(taken);
                copy.truncate(taken);
                m_port.setReading(kUserDataOut, false);
            }
        }
        if (copy.isEmpty())
            return;
        // Joined to the user data still waiting for our thread, if that is
        // what came last: a thread with many docks takes what piled up in one
        // go, and the time of its first bytes stands for all of it.
        if (!m_inbox.empty() && !m_inbox.back().connection && m_inbox.back().pipe == pipe
            && m_inbox.back().bytes.size() + copy.size() <= kMaxJoinedBytes) {
            m_inbox.back().bytes.append(copy);
            return;  // the wake-up for it is on its way
        }
        m_inbox.push_back(HostEvent{false, pipe, false, std::move(copy)});
    }
    wakeOwner();
}

void UsbDockSimulator::hostConnection(int pipe, bool connected)
{
    if (pipe < kUserDataOut || pipe > kControlOut)
        return;
    post(HostEvent{true, pipe, connected, {}});
}

void UsbDockSimulator::post(HostEvent&& hostEvent)
{
    {
        std::lock_guard lock(m_inboxMutex);
        m_inbox.push_back(std::move(hostEvent));
    }
    wakeOwner();
}

void UsbDockSimulator::wakeOwner()
{
    if (!m_wakePosted.exchange(true)) {
        auto* wake = new QEvent(InboxEvent);
        // Publishes the event object to our thread (Qt's own queue does that too,
        // but in a way the thread checker cannot see).
        m_eventsPosted.fetch_add(1, std::memory_order_release);
        QCoreApplication::postEvent(this, wake);
    }
}

bool UsbDockSimulator::event(QEvent* e)
{
    m_eventsPosted.load(std::memory_order_acquire);
    if (e->type() != InboxEvent)
        return QObject::event(e);
    m_wakePosted.store(false);
    std::deque<HostEvent> arrived;
    {
        std::lock_guard lock(m_inboxMutex);
        arrived.swap(m_inbox);
    }
    for (const HostEvent& hostEvent : arrived) {
        if (!m_plugged)
            break;
        if (hostEvent.connection) {
            hostPipeChanged(hostEvent.pipe, hostEvent.connected);
            continue;
        }
        const Channel channel = hostEvent.pipe == kControlOut ? Channel::Control : Channel::Data;
        const QByteArray& bytes = hostEvent.bytes;
        qint64& drop = m_dropAfterBytes[channelIndex(channel)];
        if (drop < 0) {
            m_dock.receiveAt(channel, bytes, hostEvent.arrived);
            continue;
        }
        const qint64 taken = std::min<qint64>(drop, bytes.size());
        drop -= taken;
        m_dock.receiveAt(channel, bytes.left(taken), hostEvent.arrived);
        if (drop == 0) {
            drop = -1;
            unplug();
        }
    }
    return true;
}

// A channel is open while the host holds one of its two pipes.
void UsbDockSimulator::hostPipeChanged(int pipe, bool connected)
{
    bool& held = m_pipeHeld[std::size_t(pipe)];
    if (held == connected)
        return;
    held = connected;
    const Channel channel = channelOfPipe(pipe);
    int& count = m_hostPipes[channelIndex(channel)];
    if (connected) {
        if (count++ == 0)
            m_dock.channelOpened(channel);
    } else if (--count == 0) {
        m_dock.channelClosed(channel);
    }
}

void UsbDockSimulator::dropAfterBytes(Channel channel, qint64 n)
{
    m_dropAfterBytes[channelIndex(channel)] = n < 0 ? -1 : n;
    if (n == 0) {
        m_dropAfterBytes[channelIndex(channel)] = -1;
        unplug();
    }
}

void UsbDockSimulator::unplug()
{
    leaveBus(false);
}

void UsbDockSimulator::leaveBus(bool gracefully)
{
    if (!m_plugged)
        return;
    m_plugged = false;
    m_port.setOutHandler({});
    m_port.setConnectionHandler({});
    if (gracefully)
        m_port.unplugOnceSent();
    else
        m_port.unplug();
    {
        // What the host did in this session is not for the next one.
        std::lock_guard lock(m_inboxMutex);
        m_inbox.clear();
        m_dataHeld.clear();
    }
    m_hostPipes.fill(0);
    m_pipeHeld.fill(false);
    m_dock.channelClosed(Channel::Control);
    m_dock.channelClosed(Channel::Data);
    emit unplugged();
}

bool UsbDockSimulator::isPlugged() const
{
    return m_plugged;
}

void UsbDockSimulator::write(Channel channel, const QByteArray& bytes)
{
    // Each write of the dock is one transfer: the host sees where it ends.
    if (m_plugged)
        m_port.sendTransfer(channel == Channel::Control ? kControlIn : kUserDataIn, bytes);
}

void UsbDockSimulator::resetChannel(Channel /*channel*/)
{
    // A dock that loses its USB link is gone from the bus altogether.
    leaveBus(false);
}

void UsbDockSimulator::closeChannel(Channel /*channel*/)
{
    leaveBus(true);
}

void UsbDockSimulator::stopTakingAfter(Channel channel, qint64 n)
{
    if (channel != Channel::Data)
        return;
    bool wake = false;
    {
        std::lock_guard lock(m_inboxMutex);
        if (n < 0) {
            m_dataBudget = -1;
            if (m_dataStopped) {
                m_dataStopped = false;
                // After what was already waiting for our thread: it came first.
                if (!m_dataHeld.isEmpty())
                    m_inbox.push_back(HostEvent{false, kUserDataOut, false, std::exchange(m_dataHeld, {})});
                wake = !m_inbox.empty();
            }
            m_port.setReading(kUserDataOut, true);
        } else if (n == 0) {
            m_dataBudget = -1;
            m_dataStopped = true;
            m_port.setReading(kUserDataOut, false);
        } else if (!m_dataStopped) {
            m_dataBudget = n;
        }
    }
    if (wake)
        wakeOwner();
}

}  // namespace sim
