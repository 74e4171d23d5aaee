/*
 * Tests Timer through a real event loop and a wall clock: its defaults, its Qt properties, when it
 * fires, and when a call restarts its countdown. A FireLog connected to the timer collects each
 * OnTimer, and the tests judge by its count, times and senders. Signals are gathered while
 * QTRY_VERIFY_WITH_TIMEOUT or qWait runs events. The three countdown tests start from RunningTimer
 * and compare the first firing with a moment measured in mid-countdown, so their margins must stay
 * smaller than the gap between a kept and a restarted countdown.
 */
#include "platform/Timer.h"

#include <QElapsedTimer>
#include <QtTest>

using platform::Timer;

namespace {

// Records when (ms after Start()) and from whom OnTimer arrived.
struct FireLog {
    explicit FireLog(Timer& timer)
    {
        // The lambda holds this log's address, so the log must stay where it was built while the
        // timer can fire. The timer is also the context object, which ends the connection when the
        // timer is destroyed.
        QObject::connect(&timer, &Timer::OnTimer, &timer, [this](QObject* sender) {
            times << clock.elapsed();
            senders << sender;
        });
    }
    void Start() { clock.start(); }
    int Count() const { return int(times.size()); }

    QElapsedTimer clock;
    // Filled together with senders: the same index in both is the same firing.
    QList<qint64> times;
    QList<QObject*> senders;
};

// A timer started with interval at 0 on its log's clock.
struct RunningTimer {
    explicit RunningTimer(int interval)
        : log(timer)
    {
        // The interval comes before enabling, so that no countdown begins with the default one,
        // and the clock starts just before the countdown it measures.
        timer.SetInterval(interval);
        log.Start();
        timer.SetEnabled(true);
    }

    // Must stay declared before log, whose constructor connects to it.
    Timer timer;
    FireLog log;
};

}  // namespace

class TestTimer : public QObject {
    Q_OBJECT

private slots:
    void defaults();
    void properties();
    void firesRepeatedly_data();
    void firesRepeatedly();
    void neverFires_data();
    void neverFires();
    void disableStops();
    void enableAgainKeepsCountdown();
    void differentIntervalRestartsCountdown();
    void sameIntervalKeepsCountdown();
};

void TestTimer::defaults()
{
    Timer timer;
    QCOMPARE(timer.Enabled(), false);
    QCOMPARE(timer.Interval(), 1000);

    QObject owner;
    // Not deleted here: owner deletes its child when it goes out of scope.
    auto* owned = new Timer(&owner);
    QCOMPARE(owned->parent(), &owner);
}

void TestTimer::properties()
{
    Timer timer;
    // setProperty returns true only for a property declared in the class; an unknown name would
    // become a dynamic property and return false.
    QVERIFY(timer.setProperty("Interval", 20));
    QVERIFY(timer.setProperty("Enabled", true));
    QCOMPARE(timer.Interval(), 20);
    QCOMPARE(timer.Enabled(), true);
    QCOMPARE(timer.property("Interval").toInt(), 20);
    QCOMPARE(timer.property("Enabled").toBool(), true);
}

void TestTimer::firesRepeatedly_data()
{
    // The string picks the branch in firesRepeatedly(); "from-zero" has no test of its own there
    // and takes the final else.
    QTest::addColumn<QString>("order");
    QTest::newRow("interval then enable") << "interval-enable";
    QTest::newRow("enable then interval") << "enable-interval";
    QTest::newRow("interval raised from 0 while enabled") << "from-zero";
}

void TestTimer::firesRepeatedly()
{
    QFETCH(QString, order);
    Timer timer;
    FireLog log(timer);
    log.Start();

    if (order == QLatin1String("interval-enable")) {
        timer.SetInterval(30);
        timer.SetEnabled(true);
    } else if (order == QLatin1String("enable-interval")) {
        timer.SetEnabled(true);
        timer.SetInterval(30);
    } else {
        timer.SetInterval(0);
        timer.SetEnabled(true);
        timer.SetInterval(30);
    }

    // Three firings show that the timer repeats. The wait ends as soon as they are in, about 90 ms
    // at interval 30; the 10 s only bound a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(log.Count() >= 3, 10000);
    for (QObject* sender : std::as_const(log.senders))
        QCOMPARE(sender, &timer);
}

void TestTimer::neverFires_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("never enabled") << "never-enabled";
    QTest::newRow("interval 0") << "zero";
    QTest::newRow("negative interval") << "negative";
    QTest::newRow("interval set to 0 while running") << "zero-while-running";
    QTest::newRow("interval changed while disabled") << "interval-while-disabled";
    QTest::newRow("enabled and disabled again") << "enable-disable";
}

void TestTimer::neverFires()
{
    QFETCH(QString, setup);
    Timer timer;
    FireLog log(timer);
    log.Start();

    if (setup == QLatin1String("never-enabled")) {
        timer.SetInterval(20);
    } else if (setup == QLatin1String("zero")) {
        timer.SetInterval(0);
        timer.SetEnabled(true);
    } else if (setup == QLatin1String("negative")) {
        timer.SetInterval(-20);
        timer.SetEnabled(true);
    } else if (setup == QLatin1String("zero-while-running")) {
        timer.SetInterval(20);
        timer.SetEnabled(true);
        timer.SetInterval(0);
    } else if (setup == QLatin1String("interval-while-disabled")) {
        timer.SetInterval(20);
        timer.SetEnabled(true);
        timer.SetEnabled(false);
        // A new interval given to a disabled timer must not set it going.
        timer.SetInterval(25);
    } else {
        timer.SetInterval(20);
        timer.SetEnabled(true);
        timer.SetEnabled(false);
    }

    // Long enough for about 15 firings at interval 20, so a timer that runs by mistake shows up.
    QTest::qWait(300);
    QCOMPARE(log.Count(), 0);
}

void TestTimer::disableStops()
{
    Timer timer;
    FireLog log(timer);
    timer.SetInterval(20);
    timer.SetEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(log.Count() >= 1, 10000);

    timer.SetEnabled(false);
    QCOMPARE(timer.Enabled(), false);
    // Several firings may be in by now, so the count is taken as it stands instead of assuming 1.
    const int fired = log.Count();
    QTest::qWait(300);
    QCOMPARE(log.Count(), fired);

    // Enabled again, it runs again.
    timer.SetEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(log.Count() > fired, 10000);
}

// Enabling a running timer must not start its countdown anew: with interval
// 800 enabled at 0 and enabled again at ~400, it fires at ~800, well before
// the ~1200 a restarted countdown would give.
void TestTimer::enableAgainKeepsCountdown()
{
    const int interval = 800;
    RunningTimer running(interval);
    Timer& timer = running.timer;
    FireLog& log = running.log;

    QTest::qWait(interval / 2);
    QVERIFY2(log.Count() == 0, "fired before it was enabled again; the machine is too slow for this test");
    // Measured, not assumed to be 400, because qWait may oversleep. At 450 the limit below is 450
    // + 800 - 100 = 1150: a kept countdown fires near 800, a restarted one near 1250.
    const qint64 again = log.clock.elapsed();
    timer.SetEnabled(true);
    QCOMPARE(timer.Enabled(), true);

    QTRY_VERIFY_WITH_TIMEOUT(log.Count() >= 1, 10000);
    QVERIFY2(log.times.first() < again + interval - 100,
             qPrintable(QStringLiteral("enabled again at %1 ms, fired at %2 ms").arg(again).arg(log.times.first())));
}

// A different interval restarts the countdown: interval 600 running ~300 ms,
// then 900, fires no sooner than ~900 after the change (not at 600 or 900
// counted from the start).
void TestTimer::differentIntervalRestartsCountdown()
{
    RunningTimer running(600);
    Timer& timer = running.timer;
    FireLog& log = running.log;

    QTest::qWait(300);
    QVERIFY2(log.Count() == 0, "fired before the interval was changed; the machine is too slow for this test");
    // Taken before the change, so a restarted countdown cannot begin earlier than this.
    const qint64 changed = log.clock.elapsed();
    timer.SetInterval(900);
    QCOMPARE(timer.Interval(), 900);

    QTRY_VERIFY_WITH_TIMEOUT(log.Count() >= 1, 10000);
    // Changed at 300, the limit is 1050, above both 600 and 900 counted from the start; the 150
    // allows for a timer that fires somewhat early.
    QVERIFY2(log.times.first() >= changed + 900 - 150,
             qPrintable(QStringLiteral("changed at %1 ms, fired at %2 ms").arg(changed).arg(log.times.first())));

    // And it keeps the new interval.
    QTRY_VERIFY_WITH_TIMEOUT(log.Count() >= 2, 10000);
    // At least 750 ms between firings rules out a return to the old 600.
    QVERIFY2(log.times.at(1) - log.times.at(0) >= 900 - 150,
             qPrintable(QStringLiteral("fired at %1 and %2 ms").arg(log.times.at(0)).arg(log.times.at(1))));
}

// The same interval again changes nothing: interval 800 running ~400 ms is
// given 800 again and still fires at ~800, before a restarted ~1200.
void TestTimer::sameIntervalKeepsCountdown()
{
    const int interval = 800;
    RunningTimer running(interval);
    Timer& timer = running.timer;
    FireLog& log = running.log;

    QTest::qWait(interval / 2);
    QVERIFY2(log.Count() == 0, "fired before the interval was set again; the machine is too slow for this test");
    const qint64 again = log.clock.elapsed();
    timer.SetInterval(interval);

    QTRY_VERIFY_WITH_TIMEOUT(log.Count() >= 1, 10000);
    // Set again at 400, the limit is 1100, between the kept 800 and the restarted 1200.
    QVERIFY2(log.times.first() < again + interval - 100,
             qPrintable(QStringLiteral("set again at %1 ms, fired at %2 ms").arg(again).arg(log.times.first())));
}

// Runs the tests under a QCoreApplication, which gives them an event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestTimer)
#include "tst_timer.moc"
