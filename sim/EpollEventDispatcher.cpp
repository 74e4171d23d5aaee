#include "sim/EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace sim {

namespace {

// The wake-up descriptor's mark in the ready list (a socket's mark is its descriptor).
constexpr std::uint64_t kWakeMark = ~std::uint64_t{0};

// Descriptors handed out a round at most; the rest stay ready for the next
// round (level-triggered).
constexpr int kReadyPerRound = 256;

std::uint32_t eventsOf(QSocketNotifier* read, QSocketNotifier* write, QSocketNotifier* exception)
{
    std::uint32_t events = 0;
    if (read != nullptr)
        events |= EPOLLIN;
    if (write != nullptr)
        events |= EPOLLOUT;
    if (exception != nullptr)
        events |= EPOLLPRI;
    return events;
}

// The notifiers a round found ready and has not activated yet, for every
// round under way (a handler may run a round of its own): a notifier that is
// unregistered meanwhile is struck from them.
thread_local std::vector<std::vector<QSocketNotifier*>*> pendingLists;

}  // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent)
    , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    , m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_epoll < 0 || m_wakeFd < 0)
        qFatal("EpollEventDispatcher: cannot make an epoll set or an eventfd (errno %d)", errno);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeMark;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &wake) != 0)
        qFatal("EpollEventDispatcher: cannot watch the eventfd (errno %d)", errno);
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(m_wakeFd);
    ::close(m_epoll);
}

// --- socket notifiers -------------------------------------------------------------

void EpollEventDispatcher::rewatch(int fd, const Watch& watch, bool known)
{
    epoll_event event{};
    event.events = eventsOf(watch.read, watch.write, watch.exception);
    event.data.u64 = static_cast<std::uint64_t>(fd);
    if (event.events == 0) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &event);
        return;
    }
    // The set forgets a descriptor that was closed while watched; one it still
    // holds under a number we had let go of is taken over.
    if (::epoll_ctl(m_epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0)
        return;
    if (errno == ENOENT)
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    else if (errno == EEXIST)
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    const auto found = m_watches.find(fd);
    const bool known = found != m_watches.end();
    Watch& watch = known ? found->second : m_watches[fd];
    switch (notifier->type()) {
    case QSocketNotifier::Read:
        watch.read = notifier;
        break;
    case QSocketNotifier::Write:
        watch.write = notifier;
        break;
    case QSocketNotifier::Exception:
        watch.exception = notifier;
        break;
    }
    rewatch(fd, watch, known);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    for (std::vector<QSocketNotifier*>* pending : pendingLists)
        std::replace(pending->begin(), pending->end(), notifier, static_cast<QSocketNotifier*>(nullptr));
    const int fd = static_cast<int>(notifier->socket());
    const auto found = m_watches.find(fd);
    if (found == m_watches.end())
        return;
    Watch& watch = found->second;
    for (QSocketNotifier** slot : {&watch.read, &watch.write, &watch.exception}) {
        if (*slot == notifier)
            *slot = nullptr;
    }
    rewatch(fd, watch, true);
    if (watch.read == nullptr && watch.write == nullptr && watch.exception == nullptr)
        m_watches.erase(found);
}

// --- timers -----------------------------------------------------------------------

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    unregisterTimer(timerId);
    Timer& timer = m_timers[timerId];
    timer.interval = std::max<qint64>(0, interval);
    timer.type = timerType;
    timer.object = object;
    timer.due = m_due.emplace(Clock::now() + std::chrono::milliseconds(timer.interval), timerId);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return false;
    m_due.erase(found->second.due);
    m_timers.erase(found);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    bool any = false;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (it->second.object == object) {
            m_due.erase(it->second.due);
            it = m_timers.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (const auto& [id, timer] : m_timers) {
        if (timer.object == object)
            list.append(TimerInfo(id, static_cast<int>(timer.interval), timer.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(found->second.due->first - Clock::now());
    return static_cast<int>(std::max<qint64>(0, left.count()));
}

int EpollEventDispatcher::msToNextTimer() const
{
    if (m_due.empty())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_due.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<qint64>(left.count(), 0, std::numeric_limits<int>::max()));
}

// Each timer due when the round began fires once (a zero timer that starts
// itself again fires in the next round, not in a loop here). The next due
// time follows the last one by the interval, or now when the thread fell
// behind by more than that.
int EpollEventDispatcher::runDueTimers()
{
    const Clock::time_point now = Clock::now();
    std::vector<int> due;
    for (auto it = m_due.begin(); it != m_due.end() && it->first <= now; ++it)
        due.push_back(it->second);
    int fired = 0;
    for (const int id : due) {
        const auto found = m_timers.find(id);
        if (found == m_timers.end() || found->second.due->first > now)
            continue;  // stopped or started again by a handler before it
        Timer& timer = found->second;
        Clock::time_point next = timer.due->first + std::chrono::milliseconds(timer.interval);
        if (next < now)
            next = now + std::chrono::milliseconds(timer.interval);
        m_due.erase(timer.due);
        timer.due = m_due.emplace(next, id);
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer.object, &event);
        ++fired;
    }
    return fired;
}

// --- rounds -----------------------------------------------------------------------

// The notifiers the ready list names, in its order, as they stand now (the
// wake-up is taken here too: 1 when it was among them).
int EpollEventDispatcher::collect(const epoll_event* ready, int count, std::vector<QSocketNotifier*>& pending)
{
    int woken = 0;
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.u64 == kWakeMark) {
            // Read before the flag is cleared: a wake-up that comes between
            // the two writes nothing (the flag is still set), and the posted
            // events it stands for are handed out in this round. Cleared
            // first, a wake-up in between would write a count that the read
            // then takes, and leave the flag set with nothing to read: no
            // later wake-up would write again.
            std::uint64_t counter = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &counter, sizeof counter);
            m_wakePending.store(false);
            woken = 1;
            continue;
        }
        const auto found = m_watches.find(static_cast<int>(ready[i].data.u64));
        if (found == m_watches.end())
            continue;
        const std::uint32_t events = ready[i].events;
        const Watch& watch = found->second;
        // As Qt's own dispatcher: a hang-up or an error wakes the reader and the writer.
        if (watch.read != nullptr && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
            pending.push_back(watch.read);
        if (watch.write != nullptr && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0)
            pending.push_back(watch.write);
        if (watch.exception != nullptr && (events & EPOLLPRI) != 0)
            pending.push_back(watch.exception);
    }
    return woken;
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool timers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    const bool notifiers = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    // Without its notifiers a round does not wait: a ready socket would end
    // every wait at once.
    int timeout = 0;
    if (flags.testFlag(QEventLoop::WaitForMoreEvents) && notifiers && !m_interrupted.load())
        timeout = timers ? msToNextTimer() : -1;
    if (timeout != 0)
        emit aboutToBlock();

    std::array<epoll_event, kReadyPerRound> ready{};
    int count = 0;
    do
        count = ::epoll_wait(m_epoll, ready.data(), kReadyPerRound, timeout);
    while (count < 0 && errno == EINTR);
    if (timeout != 0)
        emit awake();

    // The ready notifiers are noted before any handler runs (as Qt's own
    // dispatcher does): a descriptor that a timer's handler closes, and that
    // a new socket takes, is not reported ready for what the old one was.
    std::vector<QSocketNotifier*> pending;
    const int woken = count > 0 ? collect(ready.data(), count, pending) : 0;
    if (!notifiers)
        pending.clear();  // only the wake-up is taken; the sockets stay ready for a later round
    int handled = woken;
    pendingLists.push_back(&pending);
    if (timers)
        handled += runDueTimers();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        QSocketNotifier* notifier = pending[i];
        if (notifier == nullptr)
            continue;  // unregistered by a handler before its turn
        pending[i] = nullptr;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++handled;
    }
    pendingLists.pop_back();
    // What woke the round is handed out in it, not at the next one: a loop
    // that waits for a posted call to change something sees it at once.
    if (woken)
        QCoreApplication::sendPostedEvents();
    return handled > 0;
}

void EpollEventDispatcher::wakeUp()
{
    if (m_wakePending.exchange(true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.store(true);
    wakeUp();
}

}  // namespace sim
