// The simulator's event dispatcher: sockets, timers, posted events and
// wake-ups as Qt's own dispatcher hands them out, each case on a thread of
// its own that runs on it.
#include "sim/EpollEventDispatcher.h"

#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs Body on a new thread whose event dispatcher is an EpollEventDispatcher;
// what Body finds is handed back under a lock of ours (the thread checker
// does not see the ordering QThread::wait() gives).
class EpollThread {
public:
    explicit EpollThread(std::function<void()> body)
        : FThread(QThread::create([this, body = std::move(body)] {
            FDispatcher = QAbstractEventDispatcher::instance()->metaObject()->className();
            body();
            const std::lock_guard<std::mutex> guard(FLock);
            FDone = true;
        }))
    {
        FThread->setEventDispatcher(new sim::EpollEventDispatcher);
        FThread->start();
    }
    bool Finish()
    {
        const bool ended = FThread->wait(QDeadlineTimer(60000));
        const std::lock_guard<std::mutex> guard(FLock);
        return ended && FDone && FDispatcher == "sim::EpollEventDispatcher";
    }
    QThread* Thread() const { return FThread.get(); }

private:
    std::mutex FLock;
    QByteArray FDispatcher;  // under FLock once the thread ended
    bool FDone = false;      // under FLock
    std::unique_ptr<QThread> FThread;
};

// A connected pair of stream sockets, closed with the object.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fd); }
    ~SocketPair()
    {
        for (const int f : fd) {
            if (f >= 0)
                ::close(f);
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Rounds of the thread's event loop, each waiting at most Ms for something.
void Rounds(int count, int ms = 20)
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    for (int i = 0; i < count; ++i) {
        QTimer guard;
        guard.setSingleShot(true);
        guard.start(ms);
        dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

// Calls posted from one thread to another are posted under this lock, which
// the call takes too, before it reads anything of its own: the thread checker
// does not see a call's hand-over through Qt's queue, and a lock the call
// reached through its captures would be read unordered.
std::mutex HandOver;

// Posts Call to Context's thread under HandOver.
template <typename F>
void PostHandedOver(QObject* context, F call)
{
    const std::lock_guard<std::mutex> guard(HandOver);
    QMetaObject::invokeMethod(
        context,
        [call = std::move(call)] {
            const std::lock_guard<std::mutex> taken(HandOver);
            call();
        },
        Qt::QueuedConnection);
}

// Rounds of the thread's event loop, each waiting with no bound, until Stop is set.
void RoundsUntil(const std::atomic<bool>& stop)
{
    while (!stop.load())
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// The object another thread publishes in Context, waited for at most 30 s.
QObject* Published(const std::atomic<QObject*>& context)
{
    QDeadlineTimer until(30000);
    while (context.load() == nullptr && !until.hasExpired())
        QThread::msleep(1);
    return context.load();
}

}  // namespace

class TestEpollEventDispatcher : public QObject {
    Q_OBJECT

private slots:
    void readNotifierIsLevelTriggered();
    void notifierGoneBeforeItsTurnIsNotActivated_data();
    void notifierGoneBeforeItsTurnIsNotActivated();
    void writeNotifierAndHangUp();
    void timers();
    void zeroTimerFiresOncePerRound();
    void callPostedFromAnotherThreadWakesTheWait();
    void wakeUpsDuringARoundAreNotLost();
    void interruptEndsTheWait();
    void tcpRoundTrip();
    void timerMovesWithItsObject();
};

// Data left unread is reported again in the next round, as poll() would; a
// disabled notifier is not.
void TestEpollEventDispatcher::readNotifierIsLevelTriggered()
{
    SocketPair pair;
    int before = 0;
    int afterDisable = 0;
    EpollThread thread([&] {
        QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
        int activations = 0;
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] { ++activations; });
        Rounds(2);
        const int idle = activations;
        [[maybe_unused]] const ssize_t n = ::write(pair.fd[1], "x", 1);
        Rounds(3);
        before = activations - idle;
        notifier.setEnabled(false);
        Rounds(2);
        afterDisable = activations - idle - before;
    });
    QVERIFY(thread.Finish());
    QCOMPARE(before, 3);
    QCOMPARE(afterDisable, 0);
}

void TestEpollEventDispatcher::notifierGoneBeforeItsTurnIsNotActivated_data()
{
    QTest::addColumn<bool>("deleteIt");
    QTest::newRow("disabled by an earlier handler") << false;
    QTest::newRow("deleted by an earlier handler") << true;
}

// Two sockets ready in one round: whichever handler runs first ends the other
// notifier, which must then not be activated (the round found it ready).
void TestEpollEventDispatcher::notifierGoneBeforeItsTurnIsNotActivated()
{
    QFETCH(bool, deleteIt);
    SocketPair a;
    SocketPair b;
    int late = 0;
    bool endedOnce = false;
    EpollThread thread([&] {
        auto first = std::make_unique<QSocketNotifier>(a.fd[0], QSocketNotifier::Read);
        auto second = std::make_unique<QSocketNotifier>(b.fd[0], QSocketNotifier::Read);
        bool ended = false;
        auto endOther = [&](std::unique_ptr<QSocketNotifier>& other) {
            if (ended)
                return;
            ended = true;
            if (deleteIt)
                other.reset();
            else
                other->setEnabled(false);
        };
        QObject::connect(first.get(), &QSocketNotifier::activated, [&] {
            if (ended)
                ++late;
            endOther(second);
        });
        QObject::connect(second.get(), &QSocketNotifier::activated, [&] {
            if (ended)
                ++late;
            endOther(first);
        });
        [[maybe_unused]] ssize_t n = ::write(a.fd[1], "x", 1);
        n = ::write(b.fd[1], "x", 1);
        Rounds(1, 1000);
        endedOnce = ended;
    });
    QVERIFY(thread.Finish());
    QVERIFY(endedOnce);
    QCOMPARE(late, 0);
}

// A socket that can take data is writable; a peer that hangs up wakes the
// reader (which then reads the end of the stream).
void TestEpollEventDispatcher::writeNotifierAndHangUp()
{
    SocketPair pair;
    bool writable = false;
    bool hungUp = false;
    EpollThread thread([&] {
        QSocketNotifier write(pair.fd[0], QSocketNotifier::Write);
        QObject::connect(&write, &QSocketNotifier::activated, [&] {
            writable = true;
            write.setEnabled(false);
        });
        QSocketNotifier read(pair.fd[0], QSocketNotifier::Read);
        QObject::connect(&read, &QSocketNotifier::activated, [&] {
            char byte = 0;
            hungUp = ::read(pair.fd[0], &byte, 1) == 0;
        });
        Rounds(1, 1000);
        ::close(pair.fd[1]);
        pair.fd[1] = -1;
        Rounds(1, 1000);
    });
    QVERIFY(thread.Finish());
    QVERIFY(writable);
    QVERIFY(hungUp);
}

// A single shot fires once, a repeating timer again and again, and a timer
// stopped by a handler that runs before it in the same round does not fire;
// remainingTime() and registeredTimers() tell what is set.
void TestEpollEventDispatcher::timers()
{
    int single = 0;
    int repeating = 0;
    int stopped = 0;
    int remaining = -2;
    int listed = -1;
    EpollThread thread([&] {
        QTimer once;
        once.setSingleShot(true);
        QObject::connect(&once, &QTimer::timeout, [&] { ++single; });
        once.start(5);
        QTimer again;
        QObject::connect(&again, &QTimer::timeout, [&] { ++repeating; });
        again.start(5);
        // Both due in the same round: the first one stops the second.
        QTimer victim;
        victim.setSingleShot(true);
        QObject::connect(&victim, &QTimer::timeout, [&] { ++stopped; });
        QTimer killer;
        killer.setSingleShot(true);
        QObject::connect(&killer, &QTimer::timeout, [&] { victim.stop(); });
        killer.start(1);
        victim.start(1);
        QThread::msleep(5);  // both are due before the next round
        QTimer far;
        far.start(60000);
        remaining = QAbstractEventDispatcher::instance()->remainingTime(far.timerId());
        listed = int(QAbstractEventDispatcher::instance()->registeredTimers(&far).size());
        QDeadlineTimer until(5000);
        while (repeating < 3 && !until.hasExpired())
            Rounds(1);
    });
    QVERIFY(thread.Finish());
    QCOMPARE(single, 1);
    QVERIFY(repeating >= 3);
    QCOMPARE(stopped, 0);
    QVERIFY2(remaining > 50000 && remaining <= 60000, qPrintable(QString::number(remaining)));
    QCOMPARE(listed, 1);
}

// A zero timer that starts itself again fires once a round, and the round
// still hands out the sockets that are ready.
void TestEpollEventDispatcher::zeroTimerFiresOncePerRound()
{
    SocketPair pair;
    int fired = 0;
    bool read = false;
    EpollThread thread([&] {
        QTimer zero;
        zero.setInterval(0);
        QObject::connect(&zero, &QTimer::timeout, [&] { ++fired; });
        zero.start();
        QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
            char byte = 0;
            read = ::read(pair.fd[0], &byte, 1) == 1;
        });
        [[maybe_unused]] const ssize_t n = ::write(pair.fd[1], "x", 1);
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        for (int i = 0; i < 5; ++i)
            dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    });
    QVERIFY(thread.Finish());
    QCOMPARE(fired, 5);
    QVERIFY(read);
}

// A thread blocked with nothing to wait for (no timer, no socket) is woken
// by a call posted from another thread, and runs it.
void TestEpollEventDispatcher::callPostedFromAnotherThreadWakesTheWait()
{
    std::atomic<QObject*> context{nullptr};
    std::atomic<bool> ran{false};
    EpollThread thread([&] {
        QObject own;
        context = &own;
        RoundsUntil(ran);
        context = nullptr;
    });
    QVERIFY(Published(context) != nullptr);
    QThread::msleep(20);  // very likely blocked by now
    PostHandedOver(context.load(), [&ran] { ran = true; });
    QVERIFY(thread.Finish());
    QVERIFY(ran.load());
}

// Calls that other threads post while a round takes the wake-up in are never
// left without one: after storms of them, a call posted to a thread that has
// nothing else to wake it (no timer, no socket) still ends its wait.
void TestEpollEventDispatcher::wakeUpsDuringARoundAreNotLost()
{
    constexpr int Storms = 300;
    constexpr int Posters = 4;
    constexpr int PostsEach = 100;
    SocketPair kick;  // only to end the thread should a wake-up be lost
    std::atomic<QObject*> context{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<long> ran{0};
    EpollThread thread([&] {
        QObject own;
        QSocketNotifier kicked(kick.fd[1], QSocketNotifier::Read);
        QObject::connect(&kicked, &QSocketNotifier::activated, [&] {
            char byte = 0;
            [[maybe_unused]] const ssize_t n = ::read(kick.fd[1], &byte, 1);
        });
        context = &own;
        RoundsUntil(stop);
        context = nullptr;
    });
    QVERIFY(Published(context) != nullptr);

    auto post = [&] { PostHandedOver(context.load(), [&ran] { ++ran; }); };
    // True once every call posted so far has run (a lost wake-up leaves them
    // waiting for good; the bound only keeps a failing run finite).
    auto allRan = [&](long posted) {
        QDeadlineTimer until(10000);
        while (ran.load() < posted && !until.hasExpired())
            QThread::yieldCurrentThread();
        return ran.load() == posted;
    };

    long posted = 0;
    int lostAfterStorm = -1;
    for (int storm = 0; storm < Storms && lostAfterStorm < 0; ++storm) {
        std::vector<std::thread> posters;
        for (int p = 0; p < Posters; ++p)
            posters.emplace_back([&] {
                for (int i = 0; i < PostsEach; ++i)
                    post();
            });
        for (std::thread& poster : posters)
            poster.join();
        posted += Posters * PostsEach;
        // The storm's calls, then one more to a thread that sleeps by now.
        if (allRan(posted)) {
            post();
            ++posted;
        }
        if (!allRan(posted))
            lostAfterStorm = storm;
    }
    stop = true;
    [[maybe_unused]] const ssize_t n = ::write(kick.fd[0], "x", 1);
    QVERIFY(thread.Finish());
    QCOMPARE(lostAfterStorm, -1);
    QCOMPARE(ran.load(), posted);
}

// interrupt() from another thread ends a blocking round that has nothing
// else to wait for.
void TestEpollEventDispatcher::interruptEndsTheWait()
{
    std::atomic<QAbstractEventDispatcher*> dispatcher{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    EpollThread thread([&] {
        dispatcher = QAbstractEventDispatcher::instance();
        while (!stop.load()) {
            QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            ++rounds;
        }
    });
    QDeadlineTimer until(30000);
    while (dispatcher.load() == nullptr && !until.hasExpired())
        QThread::msleep(1);
    QVERIFY(dispatcher.load() != nullptr);
    QThread::msleep(20);
    stop = true;
    dispatcher.load()->interrupt();
    QVERIFY(thread.Finish());
    QVERIFY(rounds.load() >= 1);
}

// Qt's sockets run on it: a client and a server of one thread exchange a
// message over loopback (an address and port of the system's choosing).
void TestEpollEventDispatcher::tcpRoundTrip()
{
    QByteArray echoed;
    bool listening = false;
    EpollThread thread([&] {
        QTcpServer server;
        listening = server.listen(QHostAddress::LocalHost, 0);
        if (!listening)
            return;
        QTcpSocket* accepted = nullptr;
        QObject::connect(&server, &QTcpServer::newConnection, [&] {
            accepted = server.nextPendingConnection();
            QObject::connect(accepted, &QTcpSocket::readyRead, [&] { accepted->write(accepted->readAll()); });
        });
        QTcpSocket client;
        QObject::connect(&client, &QTcpSocket::connected, [&] { client.write("hello"); });
        QObject::connect(&client, &QTcpSocket::readyRead, [&] { echoed += client.readAll(); });
        client.connectToHost(server.serverAddress(), server.serverPort());
        QDeadlineTimer until(30000);
        while (echoed.size() < 5 && !until.hasExpired())
            Rounds(1, 100);
    });
    QVERIFY(thread.Finish());
    QVERIFY(listening);
    QCOMPARE(echoed, QByteArray("hello"));
}

// An object that moves to another thread takes its running timer along:
// the dispatcher tells what is set, and the timer fires over there (where
// it ends itself after two shots).
void TestEpollEventDispatcher::timerMovesWithItsObject()
{
    QThread target;
    QObject anchor;  // of the target thread, for the hand-over below
    anchor.moveToThread(&target);
    target.start();
    std::atomic<int> fired{0};
    EpollThread thread([&] {
        auto* moved = new QTimer;
        QObject::connect(moved, &QTimer::timeout, moved, [moved, &fired] {
            if (++fired == 2) {
                moved->stop();
                moved->deleteLater();
            }
        });
        moved->start(5);
        // The target thread takes the timer over through Qt's queue, which
        // the thread checker does not see through: it first waits here for
        // the move to be done, under a lock the mover holds.
        const std::lock_guard<std::mutex> guard(HandOver);
        QMetaObject::invokeMethod(
            &anchor, [] { const std::lock_guard<std::mutex> taken(HandOver); }, Qt::QueuedConnection);
        moved->moveToThread(&target);
    });
    QVERIFY(thread.Finish());
    QDeadlineTimer until(30000);
    while (fired.load() < 2 && !until.hasExpired())
        QThread::msleep(5);
    target.quit();
    QVERIFY(target.wait(QDeadlineTimer(30000)));
    QCOMPARE(fired.load(), 2);
}

QTEST_GUILESS_MAIN(TestEpollEventDispatcher)
#include "test_epoll_event_dispatcher.moc"
