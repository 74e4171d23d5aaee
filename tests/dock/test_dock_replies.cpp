// Acknowledgements (ACK / NAK) in control-channel blocks, the payloads they
// carry, and blocks handed in again from inside an event handler.

#include "testing/Bytes.h"
#include "testing/DockEventLog.h"

#include "dock/TVeltronaKV5Dock.h"
#include "platform/Timer.h"
#include "testing/RecordingMessageSink.h"

#include <QMetaObject>
#include <QTest>

namespace {

// A long interval: the command timer must never fire during a test.
constexpr int LongInterval = 600000;

// n bytes holding no letter at all, so no marker can appear by chance.
QByteArray PlainPayload(int n, int seed)
{
    // The values run from 0 to 59, below 'A' at 65. The seed sets the step between bytes, so seeds
    // 7 and 11 give payloads that can be told apart: 1, 8, 15 against 1, 12, 23.
    QByteArray out;
    for (int i = 0; i < n; ++i)
        out.append(static_cast<char>((i * seed + 1) % 60));
    return out;
}

// A full configuration payload with every marker the parser looks for inside it.
QByteArray PayloadWithMarkers()
{
    QByteArray out = PlainPayload(TVeltronaKV5Dock::ConfigurationPayloadSize, 7);
    // Each replacement is exactly as long as the bytes it replaces, or the payload would change
    // its size and be refused for that reason alone.
    out.replace(0, 4, "EVT4");
    out.replace(10, 5, QByteArray("EVT7") + Bytes({5}));
    out.replace(100, 3, "ACK");
    out.replace(200, 3, "NAK");
    out.replace(300, 5, "EVT9\x01");
    out.replace(400, 5, "EVTEC");
    // These are the last three bytes of the 504, so a search for the last ACK in the block would
    // stop here and find no payload behind it.
    out.replace(501, 3, "ACK");
    Q_ASSERT(out.size() == TVeltronaKV5Dock::ConfigurationPayloadSize);
    return out;
}

QByteArray AdcBytes(const TVeltronaKV5Dock& dock)
{
    // Copies the counts into a QByteArray, so that a failed comparison prints the bytes.
    return QByteArray(reinterpret_cast<const char*>(dock.AdcCounts.data()), int(dock.AdcCounts.size()));
}

// Hands block to a dock waiting for a text reply of kind ack, whose text
// field held "old" before, and checks what the field holds afterwards.
void CheckTextReply(ExpectedAckKind ack, QByteArray TVeltronaKV5Dock::*field, const QByteArray& block,
                    const QByteArray& text)
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    dock.ExpectedAck = ack;
    // With "old" in place, a reply without text must be seen to empty the field and not just to
    // leave it alone.
    dock.*field = "old";
    dock.CommandStatus = csPending;

    dock.OnControlData(block);

    // A failed QCOMPARE leaves this helper and marks the running test as failed; callers have
    // nothing to do after the call.
    QCOMPARE(dock.*field, text);
    QCOMPARE(dock.CommandStatus, csAcknowledged);
    // The reply does not reset ExpectedAck, so the next ACK is read in the same way unless
    // something sets it anew.
    QCOMPARE(dock.ExpectedAck, ack);
}

}  // namespace

// Checks how OnControlData completes a command. ExpectedAck, set before the block arrives, decides
// what is read behind the ACK: counts, a text, the configuration or nothing. The outcome shows in
// CommandStatus, in the command timer and in the field for that kind of reply. Fields are filled
// with known values first, so that a reply that must not be stored can be seen to leave them
// alone. The last tests hand in a second block while the first is being scanned.
class TestDockReplies : public QObject {
    Q_OBJECT

private slots:
    void ackAndNak_data();
    void ackAndNak();
    void eventsComeBeforeTheAcknowledgement();
    void adcCounts_data();
    void adcCounts();
    void flashDateText_data();
    void flashDateText();
    void lcdText_data();
    void lcdText();
    void configuration_data();
    void configuration();
    void otherExpectedAckReadsNothing_data();
    void otherExpectedAckReadsNothing();
    void nestedBlockFromHandler_data();
    void nestedBlockFromHandler();
    void nestedBlockHasItsOwnEventLimit();
};

void TestDockReplies::ackAndNak_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("statusBefore");
    QTest::addColumn<bool>("timerBefore");
    QTest::addColumn<int>("statusAfter");
    QTest::addColumn<bool>("timerAfter");

    QTest::newRow("ack while pending") << QByteArray("ACK") << int(csPending) << true << int(csAcknowledged) << false;
    // An ACK is accepted in whatever state the command is, so one that comes late or unasked also
    // sets acknowledged and stops the timer.
    QTest::newRow("ack with no command outstanding")
        << QByteArray("ACK") << int(csNone) << true << int(csAcknowledged) << false;
    QTest::newRow("ack after a failure") << QByteArray("ACK") << int(csFailed) << false << int(csAcknowledged) << false;
    QTest::newRow("ack inside other bytes")
        << QByteArray("xxACKyy") << int(csPending) << true << int(csAcknowledged) << false;
    // A NAK changes the status alone. The timer is left as it was, running here and stopped in the
    // next row.
    QTest::newRow("nak while pending keeps the timer running")
        << QByteArray("NAK") << int(csPending) << true << int(csFailed) << true;
    QTest::newRow("nak with the timer stopped")
        << QByteArray("NAK") << int(csPending) << false << int(csFailed) << false;
    // When both are in a block the ACK wins, whichever comes first.
    QTest::newRow("nak then ack counts as ack")
        << QByteArray("NAKACK") << int(csPending) << true << int(csAcknowledged) << false;
    QTest::newRow("ack then nak counts as ack")
        << QByteArray("ACKNAK") << int(csPending) << true << int(csAcknowledged) << false;
    QTest::newRow("neither") << QByteArray("hello") << int(csPending) << true << int(csPending) << true;
    QTest::newRow("lower-case ack is not one") << QByteArray("ack") << int(csPending) << true << int(csPending) << true;
    // The three letters must be next to each other.
    QTest::newRow("split marker is not one") << QByteArray("AC K") << int(csPending) << true << int(csPending) << true;
}

void TestDockReplies::ackAndNak()
{
    QFETCH(QByteArray, block);
    QFETCH(int, statusBefore);
    QFETCH(bool, timerBefore);
    QFETCH(int, statusAfter);
    QFETCH(bool, timerAfter);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    DockEventLog log(&dock);
    dock.CommandStatus = TCommandStatus(statusBefore);
    // Set before the timer is started, so that it cannot run out during the test and change the
    // status.
    dock.SetTimerInterval(LongInterval);
    dock.CommandTimer->SetEnabled(timerBefore);

    dock.OnControlData(block);

    QCOMPARE(int(dock.CommandStatus), statusAfter);
    QCOMPARE(dock.CommandTimer->Enabled(), timerAfter);
    QCOMPARE(dock.ExpectedAck, ackNone);
    QVERIFY(log.Lines.isEmpty());
    // Every block is reported as received, including those with no marker in them.
    QCOMPARE(log.Received, QList<QByteArray>{block});
    QCOMPARE(log.WrongSender, 0);
    QVERIFY(sink.Messages().isEmpty());
}

// The events of a block are raised while its command is still outstanding;
// the acknowledgement in the same block completes it afterwards.
void TestDockReplies::eventsComeBeforeTheAcknowledgement()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    dock.CommandStatus = csPending;
    dock.SetTimerInterval(LongInterval);
    dock.CommandTimer->SetEnabled(true);
    QList<int> statusAtEvent;
    QList<bool> timerAtEvent;
    QList<int> stateAtEvent;
    // The status and the timer are noted inside the handler, because by the time OnControlData
    // returns the ACK has already changed both.
    connect(&dock, &TVeltronaKV5Dock::OnStateChange, this, [&](QObject* sender, TDockState state) {
        QCOMPARE(sender, static_cast<QObject*>(&dock));
        statusAtEvent << dock.CommandStatus;
        timerAtEvent << dock.CommandTimer->Enabled();
        stateAtEvent << state;
    });

    dock.OnControlData(QByteArray("EVT7") + Bytes({21}) + "ACK");

    QCOMPARE(stateAtEvent, QList<int>{Cmd_Spanning});
    QCOMPARE(statusAtEvent, QList<int>{csPending});
    QCOMPARE(timerAtEvent, QList<bool>{true});
    QCOMPARE(dock.DockState, Cmd_Spanning);
    // The handler saw pending and a running timer, so this change came after the event. A handler
    // must not expect the command to be complete yet.
    QCOMPARE(dock.CommandStatus, csAcknowledged);
    QVERIFY(!dock.CommandTimer->Enabled());
}

void TestDockReplies::adcCounts_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArray>("counts");
    QTest::addColumn<int>("status");

    const QByteArray before = Bytes({0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7});

    // The eight bytes are stored in reverse order: 1 to 8 on the line become 8 to 1 in AdcCounts.
    QTest::newRow("8 bytes") << QByteArray("ACK") + Bytes({1, 2, 3, 4, 5, 6, 7, 8}) << Bytes({8, 7, 6, 5, 4, 3, 2, 1})
                             << int(csAcknowledged);
    // The first eight bytes after the ACK are taken and the 9 and 10 are ignored.
    QTest::newRow("more than 8 bytes") << QByteArray("ACK") + Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
                                       << Bytes({8, 7, 6, 5, 4, 3, 2, 1}) << int(csAcknowledged);
    QTest::newRow("binary bytes") << QByteArray("ACK") + Bytes({0, 0xff, 0x80, 0x7f, 0, 0, 1, 0xfe})
                                  << Bytes({0xfe, 1, 0, 0, 0x7f, 0x80, 0xff, 0}) << int(csAcknowledged);
    QTest::newRow("after an event") << QByteArray("EVT4ACK") + "ABCDEFGH" << QByteArray("HGFEDCBA")
                                    << int(csAcknowledged);
    // With fewer than eight bytes the command fails in spite of its ACK, and none of the old
    // counts is overwritten.
    QTest::newRow("7 bytes fails") << QByteArray("ACK") + Bytes({1, 2, 3, 4, 5, 6, 7}) << before << int(csFailed);
    QTest::newRow("no bytes fails") << QByteArray("ACK") << before << int(csFailed);
    // Eight bytes are present, but behind a NAK they are not read as counts.
    QTest::newRow("nak leaves the counts")
        << QByteArray("NAK") + Bytes({1, 2, 3, 4, 5, 6, 7, 8}) << before << int(csFailed);
}

void TestDockReplies::adcCounts()
{
    QFETCH(QByteArray, block);
    QFETCH(QByteArray, counts);
    QFETCH(int, status);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    dock.ExpectedAck = ackAdcCounts;
    dock.CommandStatus = csPending;
    // The same bytes as in the table's "before", so that even a partly written array is noticed.
    dock.AdcCounts = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};

    dock.OnControlData(block);

    QCOMPARE(AdcBytes(dock), counts);
    QCOMPARE(int(dock.CommandStatus), status);
    // ExpectedAck stays set after a failed read as well as after a good one.
    QCOMPARE(dock.ExpectedAck, ackAdcCounts);
}

void TestDockReplies::flashDateText_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("11 characters") << QByteArray("ACKJan 05 2024") << QByteArray("Jan 05 2024");
    // An ACK with nothing behind it is a valid reply here: the text becomes empty and the command
    // is acknowledged. For the counts the same block is a failure.
    QTest::newRow("nothing after the ack") << QByteArray("ACK") << QByteArray("");
    // The text runs to the end of the block, with no limit on its length.
    QTest::newRow("long text") << QByteArray("ACK") + QByteArray(300, 'x') << QByteArray(300, 'x');
    // The NAK is part of the text, and as the ACK wins over a NAK in the same block, the command
    // does not fail.
    QTest::newRow("text holding NAK") << QByteArray("ACKNAK 1") << QByteArray("NAK 1");
    QTest::newRow("binary bytes") << QByteArray("ACK") + Bytes({0, 1, 0xff}) << Bytes({0, 1, 0xff});
    // The text starts behind the first ACK, so a later one stays in it as ordinary characters.
    QTest::newRow("first ack is the one") << QByteArray("ACK12ACK34") << QByteArray("12ACK34");
    // Events are handled before the acknowledgement is read, and a handled
    // event's "E" is blanked in the component's copy of the block.
    QTest::newRow("event after the ack") << QByteArray("ACK12EVT4") << QByteArray("12 VT4");
}

void TestDockReplies::flashDateText()
{
    QFETCH(QByteArray, block);
    QFETCH(QByteArray, text);

    CheckTextReply(ackFlashDateTime, &TVeltronaKV5Dock::FlashDateText, block, text);
}

void TestDockReplies::lcdText_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QByteArray>("text");

    // The display text is limited to 16 characters: of the 20 sent, "XYZW" is left out.
    QTest::newRow("20 characters") << QByteArray("ACK0123456789abcdefXYZW") << QByteArray("0123456789abcdef");
    // Trailing spaces are part of the text and must not be trimmed.
    QTest::newRow("16 characters") << QByteArray("ACK") + QByteArray("Line one").leftJustified(16)
                                   << QByteArray("Line one").leftJustified(16);
    // A shorter text is stored as it is, without being filled up to 16.
    QTest::newRow("5 characters") << QByteArray("ACKshort") << QByteArray("short");
    QTest::newRow("nothing after the ack") << QByteArray("ACK") << QByteArray("");
    QTest::newRow("after an event") << QByteArray("EVT5ACKREADY") << QByteArray("READY");
}

void TestDockReplies::lcdText()
{
    QFETCH(QByteArray, block);
    QFETCH(QByteArray, text);

    CheckTextReply(ackLCDData, &TVeltronaKV5Dock::LCDText, block, text);
}

void TestDockReplies::configuration_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("events");

    const int size = TVeltronaKV5Dock::ConfigurationPayloadSize;
    const int acked = csAcknowledged;
    const int failed = csFailed;

    // The payload must be exactly 504 bytes, counted from the end of the block. Its ACK is
    // therefore the one that starts 507 bytes before the end.
    QTest::newRow("exact size") << QByteArray() << PlainPayload(size, 7) << true << acked << QStringList{};
    // Nothing inside the payload may be taken for an event or an acknowledgement. The EVT4 in
    // front of it is still raised.
    QTest::newRow("markers in payload, event in front")
        << QByteArray("EVT4") << PayloadWithMarkers() << true << acked << QStringList{"DeviceInRange"};
    QTest::newRow("markers in payload, nothing in front")
        << QByteArray() << PayloadWithMarkers() << true << acked << QStringList{};
    // The first ACK is not the one in front of the payload here: "12EVT5ACK" and the 504 bytes
    // follow it, so taking it would give the wrong length.
    QTest::newRow("earlier ack in front")
        << QByteArray("ACK12EVT5") << PlainPayload(size, 7) << true << acked << QStringList{"DeviceRemoved"};
    // A NAK in front does not fail the command once a complete payload has been found.
    QTest::newRow("nak in front") << QByteArray("NAK") << PlainPayload(size, 7) << true << acked << QStringList{};
    // Two ACKs stand side by side. The payload begins behind the first, and the second is its
    // first three bytes.
    QTest::newRow("payload starting with ACK")
        << QByteArray() << QByteArray("ACK") + PlainPayload(size - 3, 7) << true << acked << QStringList{};
    // The block starts with "EVTACK". Without a limit at the ACK, its 'A' would be read as an
    // event type and its 'C' as the payload of a DeviceInserted event.
    QTest::newRow("marker cut by the ack in front")
        << QByteArray("EVT") << PlainPayload(size, 7) << true << acked << QStringList{};
    QTest::newRow("503 bytes") << QByteArray() << PlainPayload(size - 1, 7) << false << failed << QStringList{};
    // One byte too many is refused just like one too few; the payload is not cut to size.
    QTest::newRow("505 bytes") << QByteArray() << PlainPayload(size + 1, 7) << false << failed << QStringList{};
    QTest::newRow("nothing") << QByteArray() << QByteArray() << false << failed << QStringList{};
    // A refused payload does not hold back the event in front of it.
    QTest::newRow("503 bytes after an event")
        << QByteArray("EVT4") << PlainPayload(size - 1, 7) << false << failed << QStringList{"DeviceInRange"};
}

void TestDockReplies::configuration()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, payload);
    QFETCH(bool, stored);
    QFETCH(int, status);
    QFETCH(QStringList, events);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    dock.ExpectedAck = ackConfiguration;

    // A payload read before, which a failed read must leave in place.
    const QByteArray previous = PlainPayload(TVeltronaKV5Dock::ConfigurationPayloadSize, 11);
    // This first read also shows that ExpectedAck is not used up: the second block below is read
    // as a configuration without setting it again.
    dock.OnControlData(QByteArray("ACK") + previous);
    QCOMPARE(dock.ConfigurationPayload(), previous);

    // Created after the first read, so the log holds what the second block caused and nothing
    // else.
    DockEventLog log(&dock);
    dock.CommandStatus = csPending;
    dock.SetTimerInterval(LongInterval);
    dock.CommandTimer->SetEnabled(true);
    // The ACK is put in here, so the payload column gives the exact number of bytes behind it.
    QByteArray block = prefix + "ACK" + payload;
    const QByteArray original(block.constData(), block.size());

    dock.OnControlData(block);

    // A refused payload leaves the earlier one whole, so a reader never gets a mixture of the two.
    QCOMPARE(dock.ConfigurationPayload(), stored ? payload : previous);
    QCOMPARE(int(dock.CommandStatus), status);
    // The timer is stopped even when the length is wrong and the command fails, since the ACK
    // itself did arrive. A plain NAK leaves it running.
    QVERIFY(!dock.CommandTimer->Enabled());
    QCOMPARE(log.Lines, events);
    // The payload with markers contains an EVT7 with the value 5, which would have changed the
    // state if it had been scanned.
    QCOMPARE(dock.DockState, Cmd_Enq);
    QCOMPARE(dock.ExpectedAck, ackConfiguration);
    QCOMPARE(block, original);
    QCOMPARE(log.WrongSender, 0);
}

// Values of ExpectedAck with no payload of their own: the ACK completes the
// command and nothing is read from it.
void TestDockReplies::otherExpectedAckReadsNothing_data()
{
    QTest::addColumn<int>("expectedAck");

    for (int value : {0, 2, 3, 5, 6, 9, 255})
        QTest::addRow("ExpectedAck %d", value) << value;
}

void TestDockReplies::otherExpectedAckReadsNothing()
{
    QFETCH(int, expectedAck);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    // The field takes any byte, so values with no named kind, such as 255, have to be handled as
    // well.
    dock.ExpectedAck = static_cast<std::uint8_t>(expectedAck);
    dock.CommandStatus = csPending;
    dock.FlashDateText = "date";
    dock.LCDText = "lcd";
    dock.AdcCounts = {1, 2, 3, 4, 5, 6, 7, 8};

    // The payload is long enough for every kind of reply, so a field that stays unchanged was not
    // read at all and did not merely lack data.
    dock.OnControlData(QByteArray("ACK") + PlainPayload(TVeltronaKV5Dock::ConfigurationPayloadSize, 5));

    QCOMPARE(dock.CommandStatus, csAcknowledged);
    QCOMPARE(dock.FlashDateText, QByteArray("date"));
    QCOMPARE(dock.LCDText, QByteArray("lcd"));
    QCOMPARE(AdcBytes(dock), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    QCOMPARE(dock.ConfigurationPayload(), QByteArray());
    QCOMPARE(int(dock.ExpectedAck), expectedAck);
}

// A handler hands the component another block while it is still scanning the
// first: directly from the handler, or posted and delivered by the event
// processing between two events (as socket data arrives).
void TestDockReplies::nestedBlockFromHandler_data()
{
    QTest::addColumn<bool>("queued");
    QTest::addColumn<QByteArray>("outer");
    QTest::addColumn<QByteArray>("inner");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("status");

    // The inner block is finished before the outer scan goes on: EVT4, then EVT5 from the inner
    // block, then EVT1 and EVT2.
    const QStringList all{"DeviceInRange", "DeviceRemoved", "InstrumentConnected", "InstrumentDisconnected"};
    QTest::newRow("direct") << false << QByteArray("EVT4EVT1EVT2") << QByteArray("EVT5ACK") << all
                            << int(csAcknowledged);
    // The posted block runs in the event processing after the first event, so the order is the
    // same as for the direct call.
    QTest::newRow("queued") << true << QByteArray("EVT4EVT1EVT2") << QByteArray("EVT5ACK") << all
                            << int(csAcknowledged);
    // The inner NAK sets failed first. The outer block looks for its own ACK after all its events,
    // so that one decides the final status.
    QTest::newRow("outer ack after inner nak")
        << false << QByteArray("EVT4EVT1ACK") << QByteArray("EVT5NAK")
        << QStringList{"DeviceInRange", "DeviceRemoved", "InstrumentConnected"} << int(csAcknowledged);
    // Both blocks have eight bytes, so mixing up their contents could not be noticed by a check of
    // the length. The outer scan must still find its own EVT1.
    QTest::newRow("inner block of the same length")
        << false << QByteArray("EVT4EVT1") << QByteArray("EVT5EVT6")
        << QStringList{"DeviceInRange", "DeviceRemoved", "FailedToConnect", "InstrumentConnected"} << int(csPending);
}

void TestDockReplies::nestedBlockFromHandler()
{
    QFETCH(bool, queued);
    QFETCH(QByteArray, outer);
    QFETCH(QByteArray, inner);
    QFETCH(QStringList, events);
    QFETCH(int, status);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    DockEventLog log(&dock);
    dock.CommandStatus = csPending;
    dock.SetTimerInterval(LongInterval);
    dock.CommandTimer->SetEnabled(true);
    bool handedIn = false;
    // Connected after the log, and Qt calls slots in the order of connection, so DeviceInRange is
    // in the log before the inner block adds its lines.
    connect(&dock, &TVeltronaKV5Dock::OnDeviceInRange, this, [&](QObject*) {
        if (handedIn)
            return;
        handedIn = true;
        if (queued)
            QMetaObject::invokeMethod(
                &dock, [&dock, inner] { dock.OnControlData(inner); }, Qt::QueuedConnection);
        else
            dock.OnControlData(inner);
    });
    const QByteArray original(outer.constData(), outer.size());

    dock.OnControlData(outer);

    QCOMPARE(log.Lines, events);
    QCOMPARE(int(dock.CommandStatus), status);
    // The timer stops with an ACK from either block; in the row without one it keeps running.
    QCOMPARE(dock.CommandTimer->Enabled(), status != csAcknowledged);
    // The outer block comes first in this list although the inner one is finished earlier, because
    // a block is reported before its events are raised.
    QCOMPARE(log.Received, (QList<QByteArray>{original, inner}));
    QCOMPARE(outer, original);
    QCOMPARE(log.WrongSender, 0);
}

// Ten events are handled per block, counted for each block apart: a nested
// block's events do not use up the outer block's ten.
void TestDockReplies::nestedBlockHasItsOwnEventLimit()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    DockEventLog log(&dock);
    dock.CommandStatus = csPending;
    bool handedIn = false;
    connect(&dock, &TVeltronaKV5Dock::OnDeviceInRange, this, [&](QObject*) {
        // The outer block goes on to raise more DeviceInRange events. Without this flag each of
        // them would hand in the inner block again.
        if (handedIn)
            return;
        handedIn = true;
        dock.OnControlData(Repeat("EVT5", 12) + "ACK");
    });

    dock.OnControlData(Repeat("EVT4", 12));

    // One outer event, ten of the twelve inner ones, then the nine the outer block has left of its
    // ten. With a shared count the outer scan would end after its first event.
    QStringList expected{"DeviceInRange"};
    for (int i = 0; i < 10; ++i)
        expected << "DeviceRemoved";
    for (int i = 0; i < 9; ++i)
        expected << "DeviceInRange";
    QCOMPARE(log.Lines, expected);
    // The ACK comes from the inner block. The outer block has neither ACK nor NAK, so it leaves
    // that status in place.
    QCOMPARE(dock.CommandStatus, csAcknowledged);
}

QTEST_GUILESS_MAIN(TestDockReplies)
#include "test_dock_replies.moc"
