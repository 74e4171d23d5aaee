#include "platform/Wait.h"

#include <QTimer>
#include <QtTest>

#include <atomic>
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
        poster = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            QMetaObject::invokeMethod(
                &context, [&] { ran = true; }, Qt::QueuedConnection);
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

QTEST_GUILESS_MAIN(TestWait)
#include "tst_wait.moc"
