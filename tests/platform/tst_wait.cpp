#include "platform/Wait.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class TestWait : public QObject {
    Q_OBJECT

private slots:
    void waitForEventsRunsArrivingEvent_data();
    void waitForEventsRunsArrivingEvent();
    void waitForEventsZeroRunsPendingEvents();
    void processMessagesRunsPendingEvents();
    void waitForEventsWithoutEventLoop();
    void waitUntil_data();
    void waitUntil();
    void waitUntilWithoutClockEndsOnAnEvent();
    void postedEventIsHandledBeforeTheWaitReturns();
    void zeroTimerThatMeetsTheConditionEndsTheWait_data();
    void zeroTimerThatMeetsTheConditionEndsTheWait();

private:
    // Calls posted from other threads are handed over under this lock.
    std::mutex FHandOver;
};

void TestWait::waitForEventsRunsArrivingEvent_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("queued call posted before") << "queued";
    QTest::newRow("5 ms single-shot timer") << "timer";
    QTest::newRow("queued call from another thread") << "thread";
}

// The wait is long (1 s); the event arriving early must have been run by the
// time WaitForEvents returns.
void TestWait::waitForEventsRunsArrivingEvent()
{
    QFETCH(QString, source);
    QObject context;
    bool ran = false;
    std::thread poster;

    if (source == QLatin1String("queued")) {
        QMetaObject::invokeMethod(
            &context, [&] { ran = true; }, Qt::QueuedConnection);
    } else if (source == QLatin1String("timer")) {
        QTimer::singleShot(5, &context, [&] { ran = true; });
    } else {
        // The call is posted under a lock that the call takes too: the thread
        // checker sees the hand-over, which goes through Qt's own locks.
        poster = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::lock_guard<std::mutex> guard(FHandOver);
            QMetaObject::invokeMethod(
                &context,
                [&] {
                    const std::lock_guard<std::mutex> taken(FHandOver);
                    ran = true;
                },
                Qt::QueuedConnection);
        });
    }

    platform::WaitForEvents(1000);
    if (poster.joinable())
        poster.join();
    QVERIFY(ran);
}

void TestWait::waitForEventsZeroRunsPendingEvents()
{
    QObject context;
    int ran = 0;
    QMetaObject::invokeMethod(
        &context, [&] { ++ran; }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        &context, [&] { ++ran; }, Qt::QueuedConnection);
    platform::WaitForEvents(0);
    QCOMPARE(ran, 2);
}

void TestWait::processMessagesRunsPendingEvents()
{
    QObject context;
    int ran = 0;
    QMetaObject::invokeMethod(
        &context, [&] { ++ran; }, Qt::QueuedConnection);
    platform::ProcessMessages();
    QCOMPARE(ran, 1);
}

void TestWait::waitForEventsWithoutEventLoop()
{
    // A thread without an event dispatcher only sleeps.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        platform::WaitForEvents(10);
        platform::WaitForEvents(0);
        done = true;
    });
    worker.join();
    QVERIFY(done);
}

void TestWait::waitUntil_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("eventAfterMs");  // -1: no event
    QTest::addColumn<bool>("done");
    QTest::newRow("event within the time") << 2000 << 5 << true;
    QTest::newRow("no bound, event comes") << -1 << 5 << true;
    QTest::newRow("time runs out") << 30 << -1 << false;
    QTest::newRow("already done") << 0 << 0 << true;
}

// The condition is tested after every event, and the wait ends only by it or
// by the time.
void TestWait::waitUntil()
{
    QFETCH(int, timeoutMs);
    QFETCH(int, eventAfterMs);
    QFETCH(bool, done);
    bool flag = eventAfterMs == 0;
    QTimer timer;
    if (eventAfterMs > 0) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&flag] { flag = true; });
        timer.start(eventAfterMs);
    }
    QCOMPARE(platform::WaitUntil(timeoutMs, 10, [&flag] { return flag; }), done);
    QCOMPARE(flag, done);
}

// A wait with neither time-out nor slice sleeps until an event makes its
// condition true: a call posted from another thread, and also a condition
// that became true while the thread was busy (looked at before blocking).
void TestWait::waitUntilWithoutClockEndsOnAnEvent()
{
    QObject context;
    std::atomic<bool> done{false};
    std::atomic<int> looks{0};
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = true;
        const std::lock_guard<std::mutex> guard(FHandOver);
        QMetaObject::invokeMethod(
            &context, [this] { const std::lock_guard<std::mutex> taken(FHandOver); }, Qt::QueuedConnection);
    });
    QVERIFY(platform::WaitUntil(-1, -1, [&] {
        ++looks;
        return done.load();
    }));
    poster.join();
    // One look before the wait, one after the posted call (no clock woke it
    // in between; a stray event may add one).
    QVERIFY2(looks.load() <= 3, qPrintable(QString::number(looks.load())));

    done = true;
    QVERIFY(platform::WaitUntil(-1, -1, [&] { return done.load(); }));
}

// An event posted to a waiting thread wakes Qt's own dispatcher (the one the
// command line runs on), which hands such events out only at its next round.
// The wait hands it out before it returns, so that its caller sees what the
// event did: a reply the USB polling thread posts ends a command's wait at
// once, not a slice later.
void TestWait::postedEventIsHandledBeforeTheWaitReturns()
{
    // A thread's dispatcher is chosen as the thread starts.
    const QByteArray saved = qgetenv("QT_NO_GLIB");
    qputenv("QT_NO_GLIB", "1");
    std::mutex lock;
    std::condition_variable changed;
    QObject* context = nullptr;  // under lock: the waiting thread's, while it waits
    bool handled = false;        // under lock
    bool seen = false;
    QByteArray dispatcher;
    std::unique_ptr<QThread> waiter(QThread::create([&] {
        auto own = std::make_unique<QObject>();
        {
            const std::lock_guard<std::mutex> guard(lock);
            context = own.get();
            dispatcher = QAbstractEventDispatcher::instance()->metaObject()->className();
        }
        changed.notify_all();
        platform::WaitForEvents(60000);
        const std::lock_guard<std::mutex> guard(lock);
        seen = handled;
        context = nullptr;
        own.reset();  // a call still posted to it goes with it, under the lock it was posted under
    }));
    waiter->start();
    bool started = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        started = changed.wait_for(guard, std::chrono::seconds(60), [&] { return context != nullptr; });
    }
    if (saved.isNull())
        qunsetenv("QT_NO_GLIB");
    else
        qputenv("QT_NO_GLIB", saved);
    // Posted once the thread is (very likely) blocked; one posted earlier is
    // handed out before the wait blocks, which passes too.
    QThread::msleep(50);
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (context != nullptr)
            QMetaObject::invokeMethod(
                context,
                [&] {
                    const std::lock_guard<std::mutex> taken(lock);
                    handled = true;
                },
                Qt::QueuedConnection);
    }
    QVERIFY(waiter->wait(QDeadlineTimer(120000)));
    QVERIFY(started);
    // Read under the lock the thread wrote them under: the thread checker
    // does not see the ordering QThread::wait() gives.
    const std::lock_guard<std::mutex> guard(lock);
    QVERIFY2(dispatcher.contains("UNIX"), dispatcher.constData());
    QVERIFY(seen);
}

void TestWait::zeroTimerThatMeetsTheConditionEndsTheWait_data()
{
    QTest::addColumn<bool>("plain");
    QTest::newRow("Qt's own dispatcher") << true;
    QTest::newRow("GLib dispatcher") << false;
}

// A zero timer's timeout is not counted as an event by Qt's own dispatcher.
// A wait whose condition such a timer meets (the TCP socket's "all sent"
// comes so) must still end at once, not sleep out its slice, or here, with
// no clock at all, for ever: a nudge after 30 s ends that wait and fails it.
void TestWait::zeroTimerThatMeetsTheConditionEndsTheWait()
{
    QFETCH(bool, plain);
    const QByteArray saved = qgetenv("QT_NO_GLIB");
    if (plain)
        qputenv("QT_NO_GLIB", "1");
    else
        qunsetenv("QT_NO_GLIB");
    std::mutex lock;
    std::condition_variable changed;
    QObject* context = nullptr;  // under lock: the waiting thread's, while it waits
    bool ended = false;          // under lock
    bool done = false;
    std::unique_ptr<QThread> waiter(QThread::create([&] {
        auto own = std::make_unique<QObject>();
        QTimer zero;
        zero.setSingleShot(true);
        zero.setInterval(0);
        QObject::connect(&zero, &QTimer::timeout, own.get(), [&done] { done = true; });
        zero.start();
        {
            const std::lock_guard<std::mutex> guard(lock);
            context = own.get();
        }
        const bool met = platform::WaitUntil(-1, -1, [&done] { return done; });
        const std::lock_guard<std::mutex> guard(lock);
        ended = met;
        context = nullptr;
        changed.notify_all();
        own.reset();
    }));
    waiter->start();
    bool nudged = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(30), [&] { return ended; }) && context != nullptr) {
            nudged = true;
            QMetaObject::invokeMethod(
                context, [] {}, Qt::QueuedConnection);
        }
    }
    if (saved.isNull())
        qunsetenv("QT_NO_GLIB");
    else
        qputenv("QT_NO_GLIB", saved);
    QVERIFY(waiter->wait(QDeadlineTimer(120000)));
    const std::lock_guard<std::mutex> guard(lock);
    QVERIFY(ended);
    QVERIFY2(!nudged, "the wait slept on with its condition met");
}

QTEST_GUILESS_MAIN(TestWait)
#include "tst_wait.moc"
