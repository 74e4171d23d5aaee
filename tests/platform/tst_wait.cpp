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
        QMetaObject::invokeMethod(&context, [&] { ran = true; }, Qt::QueuedConnection);
    } else if (source == QLatin1String("timer")) {
        QTimer::singleShot(5, &context, [&] { ran = true; });
    } else {
        poster = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            QMetaObject::invokeMethod(&context, [&] { ran = true; }, Qt::QueuedConnection);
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
    QMetaObject::invokeMethod(&context, [&] { ++ran; }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(&context, [&] { ++ran; }, Qt::QueuedConnection);
    platform::WaitForEvents(0);
    QCOMPARE(ran, 2);
}

void TestWait::processMessagesRunsPendingEvents()
{
    QObject context;
    int ran = 0;
    QMetaObject::invokeMethod(&context, [&] { ++ran; }, Qt::QueuedConnection);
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

QTEST_GUILESS_MAIN(TestWait)
#include "tst_wait.moc"
