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

namespace {

// The wake-up descriptor's mark in the ready list (a socket's mark is its descriptor).
constexpr std::uint64_t WakeMark = ~std::uint64_t{0};

// Descriptors handed out a round at most; the rest stay ready for the next
// round (level-triggered).
constexpr int ReadyPerRound = 256;

std::uint32_t EventsOf(QSocketNotifier* read, QSocketNotifier* write, QSocketNotifier* exception)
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
thread_local std::vector<std::vector<QSocketNotifier*>*> PendingLists;

}  // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent)
    , FEpoll(::epoll_create1(EPOLL_CLOEXEC))
    , FWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (FEpoll < 0 || FWakeFd < 0)
        qFatal("EpollEventDispatcher: cannot make an epoll set or an eventfd (errno %d)", errno);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = WakeMark;
    if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &wake) != 0)
        qFatal("EpollEventDispatcher: cannot watch the eventfd (errno %d)", errno);
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(FWakeFd);
    ::close(FEpoll);
}

// --- socket notifiers -------------------------------------------------------------

void EpollEventDispatcher::Rewatch(int fd, const Watch& watch, bool known)
{
    epoll_event event{};
    event.events = EventsOf(watch.read, watch.write, watch.exception);
    event.data.u64 = static_cast<std::uint64_t>(fd);
    if (event.events == 0) {
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, fd, &event);
        return;
    }
    // The set forgets a descriptor that was closed while watched; one it still
    // holds under a number we had let go of is taken over.
    if (::epoll_ctl(FEpoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0)
        return;
    if (errno == ENOENT)
        ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &event);
    else if (errno == EEXIST)
        ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, fd, &event);
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    const int fd = static_cast<int>(notifier->socket());
    const auto found = FWatches.find(fd);
    const bool known = found != FWatches.end();
    Watch& watch = known ? found->second : FWatches[fd];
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
    Rewatch(fd, watch, known);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    for (std::vector<QSocketNotifier*>* pending : PendingLists)
        std::replace(pending->begin(), pending->end(), notifier, static_cast<QSocketNotifier*>(nullptr));
    const int fd = static_cast<int>(notifier->socket());
    const auto found = FWatches.find(fd);
    if (found == FWatches.end())
        return;
    Watch& watch = found->second;
    for (QSocketNotifier** slot : {&watch.read, &watch.write, &watch.exception}) {
        if (*slot == notifier)
            *slot = nullptr;
    }
    Rewatch(fd, watch, true);
    if (watch.read == nullptr && watch.write == nullptr && watch.exception == nullptr)
        FWatches.erase(found);
}

// --- timers -----------------------------------------------------------------------

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object)
{
    unregisterTimer(timerId);
    Timer& timer = FTimers[timerId];
    timer.interval = std::max<qint64>(0, interval);
    timer.type = timerType;
    timer.object = object;
    timer.due = FDue.emplace(Clock::now() + std::chrono::milliseconds(timer.interval), timerId);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto found = FTimers.find(timerId);
    if (found == FTimers.end())
        return false;
    FDue.erase(found->second.due);
    FTimers.erase(found);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    bool any = false;
    for (auto it = FTimers.begin(); it != FTimers.end();) {
        if (it->second.object == object) {
            FDue.erase(it->second.due);
            it = FTimers.erase(it);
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
    for (const auto& [id, timer] : FTimers) {
        if (timer.object == object)
            list.append(TimerInfo(id, static_cast<int>(timer.interval), timer.type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto found = FTimers.find(timerId);
    if (found == FTimers.end())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(found->second.due->first - Clock::now());
    return static_cast<int>(std::max<qint64>(0, left.count()));
}

int EpollEventDispatcher::MsToNextTimer() const
{
    if (FDue.empty())
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(FDue.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<qint64>(left.count(), 0, std::numeric_limits<int>::max()));
}

// Each timer due when the round began fires once (a zero timer that starts
// itself again fires in the next round, not in a loop here). The next due
// time follows the last one by the interval, or now when the thread fell
// behind by more than that.
int EpollEventDispatcher::RunDueTimers()
{
    const Clock::time_point now = Clock::now();
    std::vector<int> due;
    for (auto it = FDue.begin(); it != FDue.end() && it->first <= now; ++it)
        due.push_back(it->second);
    int fired = 0;
    for (const int id : due) {
        const auto found = FTimers.find(id);
        if (found == FTimers.end() || found->second.due->first > now)
            continue;  // stopped or started again by a handler before it
        Timer& timer = found->second;
        Clock::time_point next = timer.due->first + std::chrono::milliseconds(timer.interval);
        if (next < now)
            next = now + std::chrono::milliseconds(timer.interval);
        FDue.erase(timer.due);
        timer.due = FDue.emplace(next, id);
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer.object, &event);
        ++fired;
    }
    return fired;
}

// --- rounds -----------------------------------------------------------------------

// The notifiers the ready list names, in its order, as they stand now (the
// wake-up is taken here too: 1 when it was among them).
int EpollEventDispatcher::Collect(const epoll_event* ready, int count, std::vector<QSocketNotifier*>& pending)
{
    int woken = 0;
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.u64 == WakeMark) {
            // Cleared before the read: a wake-up from now on writes again.
            FWakePending.store(false);
            std::uint64_t counter = 0;
            [[maybe_unused]] const ssize_t n = ::read(FWakeFd, &counter, sizeof counter);
            woken = 1;
            continue;
        }
        const auto found = FWatches.find(static_cast<int>(ready[i].data.u64));
        if (found == FWatches.end())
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
    FInterrupted.store(false);
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool timers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    const bool notifiers = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    // Without its notifiers a round does not wait: a ready socket would end
    // every wait at once.
    int timeout = 0;
    if (flags.testFlag(QEventLoop::WaitForMoreEvents) && notifiers && !FInterrupted.load())
        timeout = timers ? MsToNextTimer() : -1;
    if (timeout != 0)
        emit aboutToBlock();

    std::array<epoll_event, ReadyPerRound> ready{};
    int count = 0;
    do
        count = ::epoll_wait(FEpoll, ready.data(), ReadyPerRound, timeout);
    while (count < 0 && errno == EINTR);
    if (timeout != 0)
        emit awake();

    // The ready notifiers are noted before any handler runs (as Qt's own
    // dispatcher does): a descriptor that a timer's handler closes, and that
    // a new socket takes, is not reported ready for what the old one was.
    std::vector<QSocketNotifier*> pending;
    int woken = 0;
    if (count > 0) {
        if (notifiers) {
            woken = Collect(ready.data(), count, pending);
        } else {
            // Only the wake-up is taken; the sockets stay ready for a later round.
            std::vector<QSocketNotifier*> none;
            for (int i = 0; i < count; ++i) {
                if (ready[static_cast<std::size_t>(i)].data.u64 == WakeMark)
                    woken = Collect(&ready[static_cast<std::size_t>(i)], 1, none);
            }
        }
    }
    int handled = woken;
    PendingLists.push_back(&pending);
    if (timers)
        handled += RunDueTimers();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        QSocketNotifier* notifier = pending[i];
        if (notifier == nullptr)
            continue;  // unregistered by a handler before its turn
        pending[i] = nullptr;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        ++handled;
    }
    PendingLists.pop_back();
    // What woke the round is handed out in it, not at the next one: a loop
    // that waits for a posted call to change something sees it at once.
    if (woken)
        QCoreApplication::sendPostedEvents();
    return handled > 0;
}

void EpollEventDispatcher::wakeUp()
{
    if (FWakePending.exchange(true))
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof one);
}

void EpollEventDispatcher::interrupt()
{
    FInterrupted.store(true);
    wakeUp();
}
