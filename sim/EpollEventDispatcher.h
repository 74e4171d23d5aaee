#pragma once

#include <QAbstractEventDispatcher>
#include <QList>

#include <atomic>
#include <chrono>
#include <map>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
struct epoll_event;

namespace sim {

// An event dispatcher for a thread that serves many docks' sockets at once.
// Qt's own dispatcher hands the system every watched descriptor on every
// wake-up (poll()), which for a thread with five hundred sockets costs some
// 30 µs a wake-up however few of them have something to say. Here the
// system keeps the set (epoll) and names only the ready ones. Socket
// notifiers are level-triggered as with poll(); timers, posted events,
// wake-ups and interrupts behave as with Qt's dispatcher: a round hands out
// the posted events, waits (when asked to) for a descriptor, a wake-up or the
// next timer, then runs the due timers and the ready notifiers. Unlike Qt's,
// a round that a posted event woke also hands that event out. Timers keep
// millisecond time whatever their type.
//
// Thread rules: wakeUp() and interrupt() may be called from any thread;
// everything else runs on the thread the dispatcher serves.
class EpollEventDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT

public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    using Clock = std::chrono::steady_clock;

    // The notifiers of one descriptor, one of each kind at most.
    struct Watch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        QSocketNotifier* exception = nullptr;
    };
    struct Timer {
        qint64 interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        std::multimap<Clock::time_point, int>::iterator due;
    };

    void rewatch(int fd, const Watch& watch, bool known);
    int collect(const epoll_event* ready, int count, std::vector<QSocketNotifier*>& pending);
    int runDueTimers();
    int msToNextTimer() const;

    int m_epoll = -1;
    int m_wakeFd = -1;  // an eventfd: wakeUp() from any thread
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_interrupted{false};
    std::unordered_map<int, Watch> m_watches;
    std::unordered_map<int, Timer> m_timers;
    std::multimap<Clock::time_point, int> m_due;  // when each timer is due next
};

}  // namespace sim
