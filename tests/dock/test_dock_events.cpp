// Event messages ("EVT" + type + payload) in control-channel blocks.

#include "testing/Bytes.h"
#include "testing/DockEventLog.h"

#include "dock/TVeltronaKV5Dock.h"
#include "platform/Timer.h"
#include "testing/RecordingMessageSink.h"

#include <QMetaObject>
#include <QTest>

namespace {

// Builds the log expected when one event is raised several times in a row; with times 0 the list
// is empty.
QStringList Lines(const QString& line, int times)
{
    QStringList out;
    for (int i = 0; i < times; ++i)
        out << line;
    return out;
}

QString ReversedGasLine()
{
    // The component hands a gas reading on with its bytes in reverse order, so the expected log
    // line is made from the reversed sample.
    QByteArray reversed = GasBytes();
    std::reverse(reversed.begin(), reversed.end());
    return QStringLiteral("GotGasReading ") + DockEventLog::Hex(reversed);
}

}  // namespace

// Feeds control-channel blocks to OnControlData and compares the events raised, the values stored
// and the command status that results. DockEventLog turns the raised events into text lines in the
// order they arrive, and most tests compare that list. A command is often set to pending by hand
// first, so that an ACK or NAK handled after the events can be told from a block without one. No
// link is opened: the blocks go straight into the parser.
class TestDockEvents : public QObject {
    Q_OBJECT

private slots:
    void emptyBlockRaisesNothing();
    void eventsInBlock_data();
    void eventsInBlock();
    void batteryStatus_data();
    void batteryStatus();
    void batteryEventWithoutHandlerLeavesRestOfBlock();
    void testResultStoredWithoutHandler_data();
    void testResultStoredWithoutHandler();
    void dockStateStoredWithoutHandler_data();
    void dockStateStoredWithoutHandler();
    void spanCalibrationStoresCauseAndSensors_data();
    void spanCalibrationStoresCauseAndSensors();
    void cutShortEventsStoreNothing();
    void gasReadingLeavesCallersBlockUnchanged();
    void shortGasReadingIsNotReversed();
    void onlyTenEventsPerBlock_data();
    void onlyTenEventsPerBlock();
    void pendingEventsRunBetweenEvents();
};

void TestDockEvents::emptyBlockRaisesNothing()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    DockEventLog log(&dock);
    dock.CommandStatus = csPending;

    // A null and an empty array are both passed. Neither is reported as received, while a block
    // with content is, even if it holds no event.
    dock.OnControlData(QByteArray());
    dock.OnControlData(QByteArray(""));

    QVERIFY(log.Lines.isEmpty());
    QVERIFY(log.Received.isEmpty());
    QCOMPARE(dock.CommandStatus, csPending);
    QVERIFY(sink.Messages().isEmpty());
}

// Each row starts with a pending command, so that the row's ACK or NAK (or
// their absence) shows in the final status.
void TestDockEvents::eventsInBlock_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("status");

    const int pending = csPending;
    const int acked = csAcknowledged;
    const int failed = csFailed;

    // One row per event type.
    QTest::newRow("0 pump low flow") << QByteArray("EVT0") << QStringList{"PumpLowFlow"} << pending;
    QTest::newRow("1 instrument connected") << QByteArray("EVT1") << QStringList{"InstrumentConnected"} << pending;
    QTest::newRow("2 instrument disconnected")
        << QByteArray("EVT2") << QStringList{"InstrumentDisconnected"} << pending;
    // The test result is a raw byte of value 5, not the character '5'; the types A and D below use
    // characters instead.
    QTest::newRow("3 test completed") << QByteArray("EVT3") + Bytes({5}) << QStringList{"TestCompleted 5"} << pending;
    QTest::newRow("4 in range") << QByteArray("EVT4") << QStringList{"DeviceInRange"} << pending;
    QTest::newRow("5 removed") << QByteArray("EVT5") << QStringList{"DeviceRemoved"} << pending;
    QTest::newRow("6 failed to connect") << QByteArray("EVT6") << QStringList{"FailedToConnect"} << pending;
    QTest::newRow("7 state change") << QByteArray("EVT7") + Bytes({21}) << QStringList{"StateChange 21"} << pending;
    // A state number outside the known values is passed on as it is, so handlers must cope with
    // numbers such as 200.
    QTest::newRow("7 state beyond last value")
        << QByteArray("EVT7") + Bytes({200}) << QStringList{"StateChange 200"} << pending;
    QTest::newRow("8 debug message exact length")
        << QByteArray("EVT8") + Bytes({5}) + "hello" << QStringList{"DebugMessage " + DockEventLog::Hex("hello")}
        << pending;
    // The length byte promises 9 bytes but 5 are left, so the message is cut to what the block
    // holds.
    QTest::newRow("8 debug message longer than block")
        << QByteArray("EVT8") + Bytes({9}) + "hello" << QStringList{"DebugMessage " + DockEventLog::Hex("hello")}
        << pending;
    // Here the length byte is the smaller one: 3 of the 5 bytes are taken and "lo" is left out of
    // the message.
    QTest::newRow("8 debug message shorter than rest")
        << QByteArray("EVT8") + Bytes({3}) + "hello" << QStringList{"DebugMessage " + DockEventLog::Hex("hel")}
        << pending;
    QTest::newRow("8 debug message of length 0")
        << QByteArray("EVT8") + Bytes({0}) + "xy" << QStringList{"DebugMessage "} << pending;
    QTest::newRow("8 debug message with binary bytes")
        << QByteArray("EVT8") + Bytes({3, 0, 0xff, 0x80}) << QStringList{"DebugMessage 00 ff 80"} << pending;
    QTest::newRow("9 gas reading") << QByteArray("EVT9") + GasBytes() << QStringList{ReversedGasLine()} << pending;
    QTest::newRow("A inserted charging") << QByteArray("EVTA1") << QStringList{"DeviceInserted 1"} << pending;
    QTest::newRow("A inserted waking up") << QByteArray("EVTA0") << QStringList{"DeviceInserted 0"} << pending;
    QTest::newRow("A inserted dead alkaline") << QByteArray("EVTA2") << QStringList{"DeviceInserted 2"} << pending;
    // The byte has '0' (48) subtracted and is kept in 8 bits: '/' is 47, which gives -1 and so
    // 255. In the next row 0 - 48 gives 208.
    QTest::newRow("A byte below '0' wraps round")
        << QByteArray("EVTA/") << QStringList{"DeviceInserted 255"} << pending;
    QTest::newRow("A byte 0 wraps round")
        << QByteArray("EVTA") + Bytes({0}) << QStringList{"DeviceInserted 208"} << pending;
    QTest::newRow("B span calibration") << QByteArray("EVTB") + Bytes({3, 5}) << QStringList{"SpanCalibration 3 5"}
                                        << pending;
    // The cause byte is enough to raise the event; a missing sensors byte is reported as 0.
    QTest::newRow("B span without sensors byte")
        << QByteArray("EVTB") + Bytes({1}) << QStringList{"SpanCalibration 1 0"} << pending;
    QTest::newRow("C multiple TCP connections")
        << QByteArray("EVTC") << QStringList{"MultipleTCPConnections"} << pending;
    QTest::newRow("D email delivered") << QByteArray("EVTD1") << QStringList{"EmailDelivered true"} << pending;
    QTest::newRow("D email not delivered") << QByteArray("EVTD0") << QStringList{"EmailDelivered false"} << pending;
    // Just the character '1' means delivered; any other byte that is present raises the event with
    // false.
    QTest::newRow("D other byte is not delivered")
        << QByteArray("EVTDx") << QStringList{"EmailDelivered false"} << pending;
    QTest::newRow("unknown type F") << QByteArray("EVTF") << QStringList{} << pending;
    // Type letters are case-sensitive, so 'a' is not taken as type A.
    QTest::newRow("unknown type lower-case a") << QByteArray("EVTa1") << QStringList{} << pending;
    QTest::newRow("unknown type byte 0") << QByteArray("EVT") + Bytes({0}) << QStringList{} << pending;

    // Several events: raised in block order, whatever their type.
    QTest::newRow("in range then removed")
        << QByteArray("EVT4EVT5") << QStringList{"DeviceInRange", "DeviceRemoved"} << pending;
    QTest::newRow("removed then in range")
        << QByteArray("EVT5EVT4") << QStringList{"DeviceRemoved", "DeviceInRange"} << pending;
    QTest::newRow("events among other bytes")
        << QByteArray("xxEVT1yyEVT2zz") << QStringList{"InstrumentConnected", "InstrumentDisconnected"} << pending;
    // The first marker finds 'E' as its type and 'V' behind it, which gives no event. The search
    // must then go on at that 'E', or the marker starting there would be lost.
    QTest::newRow("marker right after a marker") << QByteArray("EVTEVT4") << QStringList{"DeviceInRange"} << pending;
    // After the first 'E' fails to start a marker, the second one must still be tried.
    QTest::newRow("EE before marker") << QByteArray("EEVT4") << QStringList{"DeviceInRange"} << pending;
    // A message's text is not skipped after it has been raised, so "EVT5" inside it is found again
    // as an event of its own.
    QTest::newRow("debug text holding a marker")
        << QByteArray("EVT8") + Bytes({4}) + "EVT5"
        << QStringList{"DebugMessage " + DockEventLog::Hex("EVT5"), "DeviceRemoved"} << pending;
    QTest::newRow("gas reading then event")
        << QByteArray("EVT9") + GasBytes() + "EVT6" << QStringList{ReversedGasLine(), "FailedToConnect"} << pending;
    QTest::newRow("state change then ack")
        << QByteArray("EVT7") + Bytes({21}) + "ACK" << QStringList{"StateChange 21"} << acked;
    // Position does not matter between an acknowledgement and an event: the event behind the ACK
    // is raised too.
    QTest::newRow("event after ack") << QByteArray("ACKEVT4") << QStringList{"DeviceInRange"} << acked;
    QTest::newRow("event then nak") << QByteArray("EVT5NAK") << QStringList{"DeviceRemoved"} << failed;
    // The search for ACK and NAK covers the text of a debug message as well, so such text can
    // complete or fail a command that is outstanding.
    QTest::newRow("debug text holding ACK completes the command")
        << QByteArray("EVT8") + Bytes({3}) + "ACK" << QStringList{"DebugMessage " + DockEventLog::Hex("ACK")} << acked;
    QTest::newRow("debug text holding NAK fails the command")
        << QByteArray("EVT8") + Bytes({3}) + "NAK" << QStringList{"DebugMessage " + DockEventLog::Hex("NAK")} << failed;

    // Cut short: nothing is read past the block, and the rest of the block is
    // still handled.
    QTest::newRow("bare marker") << QByteArray("EVT") << QStringList{} << pending;
    // The NAK in the middle shows that the useless marker at the end does not stop the rest of the
    // block from being handled.
    QTest::newRow("bare marker at end after event and nak")
        << QByteArray("EVT4NAKEVT") << QStringList{"DeviceInRange"} << failed;
    QTest::newRow("3 without byte") << QByteArray("EVT4ACKEVT3") << QStringList{"DeviceInRange"} << acked;
    QTest::newRow("7 without byte") << QByteArray("NAKEVT1EVT7") << QStringList{"InstrumentConnected"} << failed;
    QTest::newRow("8 without length") << QByteArray("EVT2ACKEVT8") << QStringList{"InstrumentDisconnected"} << acked;
    // With a length byte but no text an empty message is raised, whereas the row above, with no
    // length byte, raises nothing.
    QTest::newRow("8 with length only") << QByteArray("ACKEVT8") + Bytes({5}) << QStringList{"DebugMessage "} << acked;
    QTest::newRow("A without byte") << QByteArray("EVT6NAKEVTA") << QStringList{"FailedToConnect"} << failed;
    QTest::newRow("B without byte") << QByteArray("EVT0ACKEVTB") << QStringList{"PumpLowFlow"} << acked;
    QTest::newRow("D without byte") << QByteArray("EVTCNAKEVTD") << QStringList{"MultipleTCPConnections"} << failed;
    QTest::newRow("E without byte") << QByteArray("EVT4ACKEVTE") << QStringList{"DeviceInRange"} << acked;
    // A reading needs all 14 bytes; with 13 it is dropped and no part of it is reported.
    QTest::newRow("9 with 13 bytes") << QByteArray("EVT4NAKEVT9") + GasBytes().left(13) << QStringList{"DeviceInRange"}
                                     << failed;
    QTest::newRow("9 with nothing") << QByteArray("ACKEVT9") << QStringList{} << acked;
    // Seven bytes follow the type 9, too few for a reading. They are not skipped, so the EVT5 and
    // the NAK among them still count.
    QTest::newRow("9 short, later event still raised")
        << QByteArray("EVT9EVT5NAK") << QStringList{"DeviceRemoved"} << failed;
}

void TestDockEvents::eventsInBlock()
{
    QFETCH(QByteArray, block);
    QFETCH(QStringList, events);
    QFETCH(int, status);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    DockEventLog log(&dock);
    dock.CommandStatus = csPending;
    // Copies the bytes. A plain QByteArray copy would share its data with block, and a write into
    // that shared data would change both and go unseen in the comparison below.
    const QByteArray original(block.constData(), block.size());

    dock.OnControlData(block);

    QCOMPARE(log.Lines, events);
    QCOMPARE(int(dock.CommandStatus), status);
    // The block is reported once and with its bytes as they arrived, although the parser alters
    // its own working copy.
    QCOMPARE(log.Received, QList<QByteArray>{original});
    QCOMPARE(block, original);
    QCOMPARE(log.WrongSender, 0);
    QVERIFY(sink.Messages().isEmpty());
}

void TestDockEvents::batteryStatus_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QStringList>("events");

    // The first byte, C or D, sets the two flags, and up to four hexadecimal digits follow: 0ABC
    // is 10 * 256 + 11 * 16 + 12 = 2748.
    QTest::newRow("charging") << QByteArray("EVTEC0ABC") << QStringList{"BatteryStatus true false 2748"};
    QTest::newRow("charged") << QByteArray("EVTED0100") << QStringList{"BatteryStatus false true 256"};
    QTest::newRow("lower-case hex digits") << QByteArray("EVTEC0abc") << QStringList{"BatteryStatus true false 2748"};
    // Fewer than four digits are accepted when the block ends there.
    QTest::newRow("one digit") << QByteArray("EVTED7") << QStringList{"BatteryStatus false true 7"};
    // The field is one letter and four digits, so the trailing 99 is not read as part of the
    // number.
    QTest::newRow("only five bytes are read")
        << QByteArray("EVTEC0ABC99") << QStringList{"BatteryStatus true false 2748"};
    // Four digits reach 65535, so the value must not pass through a signed 16-bit type on its way
    // to the handler.
    QTest::newRow("largest value") << QByteArray("EVTECFFFF") << QStringList{"BatteryStatus true false 65535"};
    QTest::newRow("other first byte") << QByteArray("EVTEX0100") << QStringList{};
    QTest::newRow("lower-case c is another first byte") << QByteArray("EVTEc0100") << QStringList{};
    QTest::newRow("no digits") << QByteArray("EVTEC") << QStringList{};
    // One bad digit rejects the whole field; the good digits in front of the G are not used as a
    // value.
    QTest::newRow("not hexadecimal") << QByteArray("EVTED01G0") << QStringList{};
    QTest::newRow("sign is not hexadecimal") << QByteArray("EVTEC-1") << QStringList{};
    // The four bytes after the C are "EVT5". 'E' alone would be a valid digit, but 'V' is not, so
    // no battery event is raised. The bytes stay in the search and give the DeviceRemoved event.
    QTest::newRow("not hexadecimal, later event still raised")
        << QByteArray("EVTECEVT5") << QStringList{"DeviceRemoved"};
    QTest::newRow("two battery events") << QByteArray("EVTEC0010EVTED0020")
                                        << QStringList{"BatteryStatus true false 16", "BatteryStatus false true 32"};
}

void TestDockEvents::batteryStatus()
{
    QFETCH(QByteArray, block);
    QFETCH(QStringList, events);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    // The second argument has the log listen for battery events; the next test passes false to
    // leave them without a handler.
    DockEventLog log(&dock, true);

    dock.OnControlData(block);

    QCOMPARE(log.Lines, events);
    QCOMPARE(log.WrongSender, 0);
    QCOMPARE(dock.CommandStatus, csNone);
}

void TestDockEvents::batteryEventWithoutHandlerLeavesRestOfBlock()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    DockEventLog log(&dock, false);
    dock.CommandStatus = csPending;

    // The battery event reaches no handler here, yet the event and the ACK behind it must be
    // handled as usual.
    dock.OnControlData("EVTEC0ABCEVT5ACK");

    QCOMPARE(log.Lines, QStringList{"DeviceRemoved"});
    QCOMPARE(dock.CommandStatus, csAcknowledged);
}

void TestDockEvents::testResultStoredWithoutHandler_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("expected");

    QTest::newRow("low flow") << QByteArray("EVT3") + Bytes({5}) << int(LOW_FLOW);
    QTest::newRow("no error") << QByteArray("EVT3") + Bytes({0}) << int(NO_ERROR);
    QTest::newRow("last value") << QByteArray("EVT3") + Bytes({15}) << int(PID_LAMP_FAILURE);
    // The byte is stored without a range check, so TestResult can hold a number that has no
    // enumerator.
    QTest::newRow("beyond last value") << QByteArray("EVT3") + Bytes({200}) << 200;
    QTest::newRow("last of two events wins")
        << QByteArray("EVT3") + Bytes({1}) + "EVT3" + Bytes({7}) << int(COMM_ERROR);
}

void TestDockEvents::testResultStoredWithoutHandler()
{
    QFETCH(QByteArray, block);
    QFETCH(int, expected);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    // Set beforehand to a different value, so that an event whose result was never stored would be
    // noticed.
    dock.TestResult = WRONG_INST;

    dock.OnControlData(block);

    QCOMPARE(int(dock.TestResult), expected);
    // The property must give the same value as the field, also for 200, which has no name in the
    // enumeration.
    QCOMPARE(dock.property("TestResult").value<TTestResult>(), dock.TestResult);
}

void TestDockEvents::dockStateStoredWithoutHandler_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("expected");

    QTest::newRow("spanning") << QByteArray("EVT7") + Bytes({21}) << int(Cmd_Spanning);
    QTest::newRow("first value") << QByteArray("EVT7") + Bytes({0}) << int(Cmd_Enq);
    QTest::newRow("last value") << QByteArray("EVT7") + Bytes({34}) << int(Cmd_PIDTest);
    // 34 is the last named state, and 35 is still stored as it came. Code that uses DockState as
    // an index has to check it first.
    QTest::newRow("beyond last value") << QByteArray("EVT7") + Bytes({35}) << 35;
    // The stored state must read back as 255 and not as -1.
    QTest::newRow("byte 255") << QByteArray("EVT7") + Bytes({255}) << 255;
}

void TestDockEvents::dockStateStoredWithoutHandler()
{
    QFETCH(QByteArray, block);
    QFETCH(int, expected);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    dock.DockState = Cmd_Who;

    dock.OnControlData(block);

    QCOMPARE(int(dock.DockState), expected);
}

void TestDockEvents::spanCalibrationStoresCauseAndSensors_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("cause");
    QTest::addColumn<int>("sensors");

    // Each bit of the sensors byte stands for a slot: 5 is binary 101, which gives slots 0 and 2.
    // In the next row 0x7f sets the seven bits 0 to 6.
    QTest::newRow("dock cal due, slots 0 and 2") << QByteArray("EVTB") + Bytes({3, 5}) << int(Span_DockCalDue) << 5;
    QTest::newRow("failed bump, all slots") << QByteArray("EVTB") + Bytes({1, 0x7f}) << int(Span_FailedBump) << 0x7f;
    QTest::newRow("sensors byte missing") << QByteArray("EVTB") + Bytes({2}) << int(Span_Unknown) << 0;
}

void TestDockEvents::spanCalibrationStoresCauseAndSensors()
{
    QFETCH(QByteArray, block);
    QFETCH(int, cause);
    QFETCH(int, sensors);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    // Both fields start at 9, which no row expects. In the row without a sensors byte this shows
    // that the old value is replaced by 0 and not kept.
    dock.SpanCause = 9;
    dock.SpanSensors = 9;
    // No expected value is negative, so -1 left in place means that the event was not raised.
    int raisedCause = -1;
    int raisedSensors = -1;
    connect(&dock, &TVeltronaKV5Dock::OnSpanCalibration, this, [&](QObject*, TSpanCalDueTo c, TSensorFlags s) {
        raisedCause = c;
        raisedSensors = s;
    });

    dock.OnControlData(block);

    QCOMPARE(int(dock.SpanCause), cause);
    QCOMPARE(int(dock.SpanSensors), sensors);
    // The handler must be given the same values as the fields hold, so it may use either.
    QCOMPARE(raisedCause, cause);
    QCOMPARE(raisedSensors, sensors);
}

// A type that needs a payload byte, at the very end of the block, changes none
// of the stored values.
void TestDockEvents::cutShortEventsStoreNothing()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    DockEventLog log(&dock);
    dock.TestResult = WRONG_GAS;
    dock.DockState = Cmd_Vib;
    dock.SpanCause = 2;
    dock.SpanSensors = 6;

    // Each type goes in as a block of its own, because in one joined block the next marker would
    // serve as the missing payload byte.
    for (const char* block : {"EVT3", "EVT7", "EVTB", "EVT8", "EVTA", "EVTD", "EVTE"})
        dock.OnControlData(block);

    QVERIFY(log.Lines.isEmpty());
    QCOMPARE(dock.TestResult, WRONG_GAS);
    QCOMPARE(dock.DockState, Cmd_Vib);
    // EVTB without a cause byte stores nothing, unlike EVTB with a cause alone, which sets the
    // sensors to 0.
    QCOMPARE(int(dock.SpanCause), 2);
    QCOMPARE(int(dock.SpanSensors), 6);
    QCOMPARE(dock.CommandStatus, csNone);
}

void TestDockEvents::gasReadingLeavesCallersBlockUnchanged()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    TGasReading got{};
    int count = 0;
    connect(&dock, &TVeltronaKV5Dock::OnGotGasReading, this, [&](QObject* sender, const TGasReading& r) {
        QCOMPARE(sender, static_cast<QObject*>(&dock));
        // The reading is copied inside the handler, because the reference is not to be relied on
        // after the handler returns.
        got = r;
        ++count;
    });
    QByteArray block = QByteArray("EVT9") + GasBytes() + "ACK";
    const QByteArray original(block.constData(), block.size());

    dock.OnControlData(block);

    // The reading must be raised exactly once; the loop then checks that its first byte is 14 and
    // its last is 1.
    QCOMPARE(count, 1);
    for (int i = 0; i < 14; ++i)
        QCOMPARE(int(got.Bytes[i]), 14 - i);
    QCOMPARE(block, original);
    // The ACK directly behind the 14 bytes is still found, so reversing the reading did not
    // disturb what follows it.
    QCOMPARE(dock.CommandStatus, csAcknowledged);
}

// A reading cut short is left as it came: the acknowledgement after it (here
// 11 bytes after the type) reads its payload the right way round.
void TestDockEvents::shortGasReadingIsNotReversed()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    DockEventLog log(&dock);
    dock.ExpectedAck = ackAdcCounts;

    dock.OnControlData("EVT9ACK12345678");

    QVERIFY(log.Lines.isEmpty());
    QCOMPARE(dock.CommandStatus, csAcknowledged);
    // The eight counts are themselves stored in reverse, so 12345678 becomes 87654321. Had the
    // short reading been reversed first, there would be no ACK left to find.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(dock.AdcCounts.data()), 8), QByteArray("87654321"));
}

void TestDockEvents::onlyTenEventsPerBlock_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("status");

    QTest::newRow("ten") << Repeat("EVT4", 10) << Lines("DeviceInRange", 10) << int(csPending);
    // The last two events are dropped, not kept for later: the block sent at the end of the test
    // raises just its own three.
    QTest::newRow("twelve") << Repeat("EVT4", 12) << Lines("DeviceInRange", 10) << int(csPending);
    QTest::newRow("eleventh is another type")
        << Repeat("EVT4", 10) + "EVT5" << Lines("DeviceInRange", 10) << int(csPending);
    // The limit applies to events alone, so an ACK behind the eleventh and twelfth is still found.
    QTest::newRow("twelve then ack") << Repeat("EVT4", 12) + "ACK" << Lines("DeviceInRange", 10) << int(csAcknowledged);
    // Ten markers of an unknown type use up the limit without raising anything, and the valid EVT4
    // behind them is no longer reached.
    QTest::newRow("unknown types count too") << Repeat("EVTZ", 10) + "EVT4" << QStringList{} << int(csPending);
}

void TestDockEvents::onlyTenEventsPerBlock()
{
    QFETCH(QByteArray, block);
    QFETCH(QStringList, events);
    QFETCH(int, status);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    DockEventLog log(&dock);
    dock.CommandStatus = csPending;

    dock.OnControlData(block);

    QCOMPARE(log.Lines, events);
    QCOMPARE(int(dock.CommandStatus), status);

    // The limit is per block: the next block gets its own ten.
    log.Lines.clear();
    dock.OnControlData(Repeat("EVT5", 3));
    QCOMPARE(log.Lines, Lines("DeviceRemoved", 3));
}

// After each event the pending events are processed once, so what was posted
// before the block runs after its first event and before its second.
void TestDockEvents::pendingEventsRunBetweenEvents()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    DockEventLog log(&dock);
    QObject context;
    // A queued call runs when the event loop next gets control, not at once. Nothing in this test
    // runs a loop, so "posted" can get into the log only through the component's own event
    // processing.
    QMetaObject::invokeMethod(
        &context, [&] { log.Lines << "posted"; }, Qt::QueuedConnection);

    dock.OnControlData("EVT4EVT5");

    // The extra parentheses keep the commas in the braces from being taken as separate macro
    // arguments. Handlers and other posted code can therefore run while a block is half done.
    QCOMPARE(log.Lines, (QStringList{"DeviceInRange", "posted", "DeviceRemoved"}));
}

QTEST_GUILESS_MAIN(TestDockEvents)
#include "test_dock_events.moc"
