/*
 * Checks that a Qt signal set through platform::AssignHandler keeps just the handler assigned
 * last, and none after platform::ClearHandler. The tests emit the signal themselves and compare
 * what ran right after the emit, so they count on handlers running inside it; no event loop is
 * involved. Lambdas log into locals of the test, with a QObject as context, and one test uses a
 * member slot whose receiver dies first.
 */
#include "platform/Events.h"
#include "platform/Timer.h"

#include <QtTest>

#include <memory>

namespace {

class Emitter : public QObject {
    Q_OBJECT
signals:
    // Ping and Pong differ in their parameters and are assigned side by side, so a test can see
    // whether replacing or clearing one disturbs the other.
    void Ping(int value);
    void Pong();
};

class Receiver : public QObject {
    Q_OBJECT
public:
    // Filled by Take() in order of arrival, so a test can compare the whole history and not just
    // the last value.
    QList<int> values;
    void Take(int value) { values << value; }
};

}  // namespace

class TestEvents : public QObject {
    Q_OBJECT

private slots:
    void assignReplacesPreviousHandler();
    void assignReplacesPlainConnection();
    void assignLeavesOtherEventsAlone();
    void clearRemovesHandler();
    void clearWithoutHandlerIsHarmless();
    void memberSlotOfDestroyedReceiverIsNotCalled();
    void componentEvent();
};

void TestEvents::assignReplacesPreviousHandler()
{
    Emitter emitter;
    QObject context;
    QStringList ran;

    platform::AssignHandler(&emitter, &Emitter::Ping, &context,
                            [&](int v) { ran << QStringLiteral("first %1").arg(v); });
    platform::AssignHandler(&emitter, &Emitter::Ping, &context,
                            [&](int v) { ran << QStringLiteral("second %1").arg(v); });
    emit emitter.Ping(7);

    // Comparing the whole list also catches a surviving first handler, which would give "first 7",
    // "second 7".
    QCOMPARE(ran, QStringList{QStringLiteral("second 7")});

    // Assigning the same kind of handler again still leaves exactly one.
    platform::AssignHandler(&emitter, &Emitter::Ping, &context,
                            [&](int v) { ran << QStringLiteral("third %1").arg(v); });
    // Without this the list would still start with "second 7" from the emit before.
    ran.clear();
    emit emitter.Ping(8);
    QCOMPARE(ran, QStringList{QStringLiteral("third 8")});
}

void TestEvents::assignReplacesPlainConnection()
{
    Emitter emitter;
    QObject context;
    QStringList ran;

    // Made with plain connect(), so AssignHandler must drop connections it did not make itself.
    QObject::connect(&emitter, &Emitter::Ping, &context, [&] { ran << QStringLiteral("plain"); });
    platform::AssignHandler(&emitter, &Emitter::Ping, &context, [&] { ran << QStringLiteral("assigned"); });
    emit emitter.Ping(1);

    QCOMPARE(ran, QStringList{QStringLiteral("assigned")});
}

void TestEvents::assignLeavesOtherEventsAlone()
{
    Emitter emitter;
    QObject context;
    int pings = 0;
    int pongs = 0;

    // Pong is assigned before both Ping assignments; a replacement that disconnected the whole
    // emitter would leave pongs at 0.
    platform::AssignHandler(&emitter, &Emitter::Pong, &context, [&] { ++pongs; });
    platform::AssignHandler(&emitter, &Emitter::Ping, &context, [&] { ++pings; });
    platform::AssignHandler(&emitter, &Emitter::Ping, &context, [&] { ++pings; });
    emit emitter.Ping(1);
    emit emitter.Pong();

    QCOMPARE(pings, 1);
    QCOMPARE(pongs, 1);
}

void TestEvents::clearRemovesHandler()
{
    Emitter emitter;
    QObject context;
    int pings = 0;
    int pongs = 0;

    platform::AssignHandler(&emitter, &Emitter::Ping, &context, [&] { ++pings; });
    platform::AssignHandler(&emitter, &Emitter::Pong, &context, [&] { ++pongs; });
    platform::ClearHandler(&emitter, &Emitter::Ping);
    emit emitter.Ping(1);
    emit emitter.Pong();

    QCOMPARE(pings, 0);
    QCOMPARE(pongs, 1);

    // A cleared event takes a new handler.
    platform::AssignHandler(&emitter, &Emitter::Ping, &context, [&] { ++pings; });
    emit emitter.Ping(2);
    QCOMPARE(pings, 1);
}

void TestEvents::clearWithoutHandlerIsHarmless()
{
    Emitter emitter;
    platform::ClearHandler(&emitter, &Emitter::Ping);
    platform::ClearHandler(&emitter, &Emitter::Ping);
    // Nothing to compare here: the test passes if two clears and an emit without a handler run
    // through.
    emit emitter.Ping(1);
}

void TestEvents::memberSlotOfDestroyedReceiverIsNotCalled()
{
    Emitter emitter;
    auto receiver = std::make_unique<Receiver>();

    platform::AssignHandler(&emitter, &Emitter::Ping, receiver.get(), &Receiver::Take);
    emit emitter.Ping(3);
    QCOMPARE(receiver->values, QList<int>{3});

    // The QObject destructor drops the connection, so the next emit finds no slot to call.
    receiver.reset();
    emit emitter.Ping(4);  // must not reach the destroyed receiver

    Receiver other;
    platform::AssignHandler(&emitter, &Emitter::Ping, &other, &Receiver::Take);
    emit emitter.Ping(5);
    QCOMPARE(other.values, QList<int>{5});
}

void TestEvents::componentEvent()
{
    // The components' own events work the same way.
    platform::Timer timer;
    QObject context;
    QList<QObject*> first;
    QList<QObject*> second;

    platform::AssignHandler(&timer, &platform::Timer::OnTimer, &context, [&](QObject* sender) { first << sender; });
    platform::AssignHandler(&timer, &platform::Timer::OnTimer, &context, [&](QObject* sender) { second << sender; });
    // The timer is not started; its signal is emitted by hand, with the timer as the sender
    // argument.
    emit timer.OnTimer(&timer);

    QVERIFY(first.isEmpty());
    QCOMPARE(second, QList<QObject*>{&timer});

    platform::ClearHandler(&timer, &platform::Timer::OnTimer);
    emit timer.OnTimer(&timer);
    // Still the one entry from the first emit, so the second found no handler.
    QCOMPARE(second.size(), 1);
}

QTEST_GUILESS_MAIN(TestEvents)
#include "tst_events.moc"
