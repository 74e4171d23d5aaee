// The reply parser on its own: a control block and the expected reply kind in,
// the events, the outcome and the acknowledgement payload out.

#include "dock/ReplyParser.h"

#include "dock/TDockConfiguration.h"
#include "testing/Bytes.h"

#include <QStringList>
#include <QTest>

namespace {

// A configuration payload that holds every marker, "EVT" first.
QByteArray MarkedPayload()
{
    // The markers and the gas bytes fill the first 28 bytes, 14 each, which is why the expected
    // payloads below continue from mid(28). The filler after them rises by one from byte to byte
    // and wraps from 250 to 0, so it cannot spell a marker of its own.
    QByteArray out = QByteArray("EVT4ACKNAKEVT9") + GasBytes();
    while (out.size() < TDockConfiguration::PayloadSize)
        out.append(static_cast<char>(out.size() % 251));
    return out;
}

// Turns an event into one line of text so that a row can list its expectations as strings and a
// failed comparison is readable. Just the fields that matter for the kind are printed; a kind
// outside the enumeration ends up as "?".
QString Describe(const ParsedReply::Event& e)
{
    using K = ParsedReply::EventKind;
    switch (e.Kind) {
    case K::None:
        return QStringLiteral("none");
    case K::PumpLowFlow:
        return QStringLiteral("PumpLowFlow");
    case K::InstrumentConnected:
        return QStringLiteral("InstrumentConnected");
    case K::InstrumentDisconnected:
        return QStringLiteral("InstrumentDisconnected");
    case K::TestCompleted:
        return QStringLiteral("TestCompleted %1").arg(e.Value);
    case K::DeviceInRange:
        return QStringLiteral("DeviceInRange");
    case K::DeviceRemoved:
        return QStringLiteral("DeviceRemoved");
    case K::FailedToConnect:
        return QStringLiteral("FailedToConnect");
    case K::StateChange:
        return QStringLiteral("StateChange %1").arg(e.Value);
    case K::DebugMessage:
        // Hexadecimal keeps unprintable bytes visible and separates them clearly: "hello" becomes
        // 68 65 6c 6c 6f.
        return QStringLiteral("DebugMessage ") + QString::fromLatin1(e.Text.toHex(' '));
    case K::GasReading:
        return QStringLiteral("GasReading ")
            + QString::fromLatin1(
                   QByteArray(reinterpret_cast<const char*>(e.Reading.Bytes), sizeof e.Reading.Bytes).toHex(' '));
    case K::DeviceInserted:
        return QStringLiteral("DeviceInserted %1").arg(e.Value);
    case K::SpanCalibration:
        return QStringLiteral("SpanCalibration %1 %2").arg(e.Value).arg(e.Sensors);
    case K::MultipleTCPConnections:
        return QStringLiteral("MultipleTCPConnections");
    case K::EmailDelivered:
        return QStringLiteral("EmailDelivered %1").arg(e.Value);
    case K::BatteryStatus:
        return QStringLiteral("BatteryStatus %1 %2").arg(e.Value).arg(e.Voltage);
    }
    return QStringLiteral("?");
}

// Covers the events alone, in the order they were found; the outcome and the payload have to be
// compared separately.
QStringList Describe(const ParsedReply& r)
{
    QStringList out;
    for (const ParsedReply::Event& e : r.Events)
        out << Describe(e);
    return out;
}

// The expected text for a reading made from GasBytes(), whose bytes the parser delivers last to
// first.
QString ReversedGas()
{
    QByteArray reversed = GasBytes();
    std::reverse(reversed.begin(), reversed.end());
    return QStringLiteral("GasReading ") + QString::fromLatin1(reversed.toHex(' '));
}

using Outcome = ParsedReply::Outcome;

}  // namespace

// Lets the enumeration travel through a test data column, which stores its values as QVariant. The
// macro specializes a template, so it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(ParsedReply::Outcome)

class TestReplyParser : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void callersBlockIsLeftAlone();
    void configurationPayloadKeptWhole();
};

void TestReplyParser::parse_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<int>("expectedAck");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<ParsedReply::Outcome>("outcome");
    QTest::addColumn<QByteArray>("payload");

    // A null array compares equal to an empty one, so the payload column cannot tell "no
    // acknowledgement" from "acknowledgement with nothing after it"; the outcome column does that.
    const QByteArray none;
    QTest::newRow("empty") << QByteArray() << int(ackNone) << QStringList{} << Outcome::None << none;
    QTest::newRow("no marker") << QByteArray("hello") << int(ackNone) << QStringList{} << Outcome::None << none;
    QTest::newRow("two events in order") << QByteArray("EVT4EVT5") << int(ackNone)
                                         << QStringList{"DeviceInRange", "DeviceRemoved"} << Outcome::None << none;
    QTest::newRow("plain events") << QByteArray("EVT0EVT1EVT2EVT6EVTC") << int(ackNone)
                                  << QStringList{"PumpLowFlow", "InstrumentConnected", "InstrumentDisconnected",
                                                 "FailedToConnect", "MultipleTCPConnections"}
                                  << Outcome::None << none;
    // The byte after the type is taken as a raw number, here 21, and the search for the
    // acknowledgement still finds the ACK right behind it.
    QTest::newRow("state then ack") << QByteArray("EVT7") + Bytes({21}) + "ACK" << int(ackNone)
                                    << QStringList{"StateChange 21"} << Outcome::Ack << QByteArray("");
    QTest::newRow("test result") << QByteArray("EVT3") + Bytes({5}) << int(ackNone) << QStringList{"TestCompleted 5"}
                                 << Outcome::None << none;
    QTest::newRow("byte beyond the enumeration kept")
        << QByteArray("EVT7") + Bytes({200}) << int(ackNone) << QStringList{"StateChange 200"} << Outcome::None << none;
    // The state arrives as a digit character and has 0x30 taken off: '1' is 0x31 and gives 1.
    QTest::newRow("instrument inserted") << QByteArray("EVTA1") << int(ackNone) << QStringList{"DeviceInserted 1"}
                                         << Outcome::None << none;
    // The subtraction is kept to one byte: 0x20 - 0x30 is -16, which wraps to 240 and is reported
    // rather than rejected.
    QTest::newRow("instrument state wraps") << QByteArray("EVTA") + Bytes({0x20}) << int(ackNone)
                                            << QStringList{"DeviceInserted 240"} << Outcome::None << none;
    QTest::newRow("span calibration") << QByteArray("EVTB") + Bytes({3, 5}) << int(ackNone)
                                      << QStringList{"SpanCalibration 3 5"} << Outcome::None << none;
    // A missing sensor byte counts as 0 and the event stands, unlike a missing first value, which
    // turns the event into "none" (see "cut short").
    QTest::newRow("span calibration without sensors") << QByteArray("EVTB") + Bytes({3}) << int(ackNone)
                                                      << QStringList{"SpanCalibration 3 0"} << Outcome::None << none;
    QTest::newRow("e-mail delivered") << QByteArray("EVTD1EVTD0") << int(ackNone)
                                      << QStringList{"EmailDelivered 1", "EmailDelivered 0"} << Outcome::None << none;
    // 'C' gives 1 and the four characters after it are a hexadecimal voltage: 0x0ABC is 10 * 256 +
    // 11 * 16 + 12 = 2748. 'D' in the next row gives 0.
    QTest::newRow("battery charging") << QByteArray("EVTEC0ABC") << int(ackNone) << QStringList{"BatteryStatus 1 2748"}
                                      << Outcome::None << none;
    QTest::newRow("battery charged") << QByteArray("EVTED0100") << int(ackNone) << QStringList{"BatteryStatus 0 256"}
                                     << Outcome::None << none;
    // The digits are valid here, but a first byte other than 'C' or 'D' is enough to yield "none".
    QTest::newRow("battery other first byte")
        << QByteArray("EVTEX0100") << int(ackNone) << QStringList{"none"} << Outcome::None << none;
    // The four characters where the voltage belongs are "EVT5". They fail as a number but are not
    // consumed, so the scan goes on to read them as an event of their own.
    QTest::newRow("battery not hexadecimal, rest still read")
        << QByteArray("EVTECEVT5NAK") << int(ackNone) << QStringList{"none", "DeviceRemoved"} << Outcome::Nak << none;
    QTest::newRow("debug message") << QByteArray("EVT8") + Bytes({5}) + "hello" << int(ackNone)
                                   << QStringList{"DebugMessage 68 65 6c 6c 6f"} << Outcome::None << none;
    // The length byte claims 9 characters while 5 remain; the text ends with the block and the
    // event is kept.
    QTest::newRow("debug message cut by the block")
        << QByteArray("EVT8") + Bytes({9}) + "hello" << int(ackNone) << QStringList{"DebugMessage 68 65 6c 6c 6f"}
        << Outcome::None << none;
    // The acknowledgement search does not skip text that an event has used, so an ACK inside a
    // debug message completes the reply. Nothing follows it, hence the empty payload.
    QTest::newRow("debug message holding ACK completes")
        << QByteArray("EVT8") + Bytes({3}) + "ACK" << int(ackNone) << QStringList{"DebugMessage 41 43 4b"}
        << Outcome::Ack << QByteArray("");
    QTest::newRow("gas reading reversed")
        << QByteArray("EVT9") + GasBytes() << int(ackNone) << QStringList{ReversedGas()} << Outcome::None << none;
    // A reading needs 14 bytes. With 13 there is no partial reading, just a "none" event.
    QTest::newRow("gas reading too short")
        << QByteArray("EVT9") + GasBytes().left(13) << int(ackNone) << QStringList{"none"} << Outcome::None << none;
    // The reversal is written back into the parser's copy before the acknowledgement is looked
    // for. The trailing K, C, A become a leading ACK, and the payload is the other eleven bytes,
    // now running from 11 down to 1.
    QTest::newRow("reversed reading makes an ACK")
        << QByteArray("EVT9") + Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 'K', 'C', 'A'}) << int(ackNone)
        << QStringList{"GasReading 41 43 4b 0b 0a 09 08 07 06 05 04 03 02 01"} << Outcome::Ack
        << Bytes({11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
    // A marker without a usable type still takes a place in the event list, as "none", so the list
    // shows that something was there.
    QTest::newRow("marker at the end") << QByteArray("EVT") << int(ackNone) << QStringList{"none"} << Outcome::None
                                       << none;
    QTest::newRow("unknown type") << QByteArray("EVTZEVT4") << int(ackNone) << QStringList{"none", "DeviceInRange"}
                                  << Outcome::None << none;
    QTest::newRow("cut short") << QByteArray("EVT3") << int(ackNone) << QStringList{"none"} << Outcome::None << none;
    // Reading stops after ten events; the last two markers produce nothing.
    QTest::newRow("ten events of twelve")
        << Repeat("EVT4", 12) << int(ackNone) << QStringList(10, "DeviceInRange") << Outcome::None << none;
    // Events are collected first, over the whole block, and the first byte of a marker is
    // overwritten with a space once it is read. The payload taken afterwards therefore starts "
    // VT5" rather than "EVT5".
    QTest::newRow("events before the ack, wherever it is")
        << QByteArray("ACKEVT5") << int(ackNone) << QStringList{"DeviceRemoved"} << Outcome::Ack << QByteArray(" VT5");
    // ACK is looked for before NAK, so their order in the block does not matter.
    QTest::newRow("ack beats nak") << QByteArray("NAKACK") << int(ackNone) << QStringList{} << Outcome::Ack
                                   << QByteArray("");
    QTest::newRow("nak alone") << QByteArray("xNAKx") << int(ackNone) << QStringList{} << Outcome::Nak << none;
    // The payload has no length of its own: whatever follows the ACK belongs to it.
    QTest::newRow("payload to the end") << QByteArray("ACKDec 14 2026") << int(ackFlashDateTime) << QStringList{}
                                        << Outcome::Ack << QByteArray("Dec 14 2026");
    // The second ACK is ordinary payload, because the search ends at the first one.
    QTest::newRow("first ack counts") << QByteArray("xACK1ACK2") << int(ackLCDData) << QStringList{} << Outcome::Ack
                                      << QByteArray("1ACK2");
    // With just 503 bytes after the ACK the configuration is incomplete and gets no special
    // treatment. EVT4 and EVT9 inside it are read as events, which leaves blanked markers and a
    // reversed reading in the payload; the remaining 503 - 28 = 475 bytes come through unchanged.
    QTest::newRow("short configuration: markers read")
        << QByteArray("ACK") + MarkedPayload().left(503) << int(ackConfiguration)
        << QStringList{"DeviceInRange", ReversedGas()} << Outcome::Ack
        << QByteArray(" VT4ACKNAK VT9") +
            [] {
                // Reversal works in place and needs a named copy, which the lambda supplies in the
                // middle of the expression.
                QByteArray g = GasBytes();
                std::reverse(g.begin(), g.end());
                return g;
            }()
            + MarkedPayload().mid(28, 503 - 28);
    // A complete payload of the expected kind is shielded from the event scan: EVT5 in front of
    // the ACK is read, while the markers behind it stay as they are.
    QTest::newRow("whole configuration, event in front")
        << QByteArray("EVT5ACK") + MarkedPayload() << int(ackConfiguration) << QStringList{"DeviceRemoved"}
        << Outcome::Ack << MarkedPayload();
    // The same complete payload without ackConfiguration is scanned like any other block, so size
    // alone does not shield it; the expected kind has to match too.
    QTest::newRow("whole configuration with another kind expected")
        << QByteArray("ACK") + MarkedPayload() << int(ackNone) << QStringList{"DeviceInRange", ReversedGas()}
        << Outcome::Ack
        << QByteArray(" VT4ACKNAK VT9") +
            [] {
                QByteArray g = GasBytes();
                std::reverse(g.begin(), g.end());
                return g;
            }()
            + MarkedPayload().mid(28);
}

void TestReplyParser::parse()
{
    QFETCH(QByteArray, block);
    QFETCH(int, expectedAck);
    QFETCH(QStringList, events);
    QFETCH(ParsedReply::Outcome, outcome);
    QFETCH(QByteArray, payload);

    // The table stores the expected kind as int, and the parser takes it as a single byte.
    const ParsedReply r = ParseReply(block, static_cast<std::uint8_t>(expectedAck));

    QCOMPARE(Describe(r), events);
    QCOMPARE(r.Reply, outcome);
    QCOMPARE(r.AckPayload, payload);
}

// The parser blanks markers and reverses readings in a copy of its own.
void TestReplyParser::callersBlockIsLeftAlone()
{
    // The block holds a plain event, a reading to reverse and an ACK, so both kinds of change the
    // parser makes to its copy take place.
    QByteArray block = QByteArray("EVT4EVT9") + GasBytes() + "ACK";
    // Building from pointer and size copies the bytes. A plain assignment would share them with
    // block, and a stray write would then alter the reference as well.
    const QByteArray original(block.constData(), block.size());
    const QByteArray shared = block;  // shares the caller's bytes

    const ParsedReply first = ParseReply(shared, ackNone);
    // Had the first call blanked the markers in the shared bytes, this one would find no events.
    const ParsedReply second = ParseReply(shared, ackNone);

    QCOMPARE(block, original);
    QCOMPARE(shared, original);
    QCOMPARE(Describe(first), Describe(second));
    // Compares the events themselves, since the text form above leaves out fields that do not
    // belong to a kind.
    QCOMPARE(first.Events, second.Events);
}

// The configuration payload reaches the caller exactly as sent, and the events
// in front of it are still read.
void TestReplyParser::configurationPayloadKeptWhole()
{
    const QByteArray payload = MarkedPayload();
    const ParsedReply r = ParseReply(QByteArray("EVT7") + Bytes({3}) + "ACK" + payload, ackConfiguration);

    // A single event proves that EVT4 and EVT9 inside the payload were not read.
    QCOMPARE(Describe(r), QStringList{"StateChange 3"});
    QCOMPARE(r.Reply, Outcome::Ack);
    QCOMPARE(r.AckPayload.size(), qsizetype(TDockConfiguration::PayloadSize));
    QCOMPARE(r.AckPayload, payload);
}

QTEST_GUILESS_MAIN(TestReplyParser)
#include "test_reply_parser.moc"
