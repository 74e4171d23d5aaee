// Reading and writing the configuration memory against the simulated dock.

#include "testing/ConfigPayloads.h"

#include "testing/LinkRig.h"

#include "platform/Pacing.h"

#include <QTest>

using namespace cfgtest;
using sim::Reply;

namespace {

// A payload of letter-free bytes, so no marker appears by chance, with a valid
// mask width and bit 0x80 of byte 5 clear.
QByteArray PlainPayload()
{
    // The formula below gives 0 to 60, all under 'A' (65), so no letter can occur. It would also
    // give 41 at byte 49, which is no mask width and would be decoded as 7, so bytes 48 and 49 are
    // set by hand.
    QByteArray p(PayloadSize, '\0');
    for (int i = 0; i < PayloadSize; ++i)
        p[i] = static_cast<char>((i * 7 + 3) % 61);
    p[5] = 0x35;
    // The mask's high byte is nonzero on purpose: it plays no part in decoding, and a write sends
    // 0 in its place.
    p[48] = 0x12;
    p[49] = 15;
    return p;
}

// The 504 bytes of the last "WEE" the dock received; empty if none.
QByteArray LastWrite(const sim::DockSimulator& sim)
{
    // Searched from the end, so a test that writes more than once gets the newest payload. The
    // three command letters are cut off, which makes index i of the result payload byte i.
    const QList<QByteArray> commands = sim.commands();
    for (qsizetype i = commands.size() - 1; i >= 0; --i) {
        if (commands[i].startsWith("WEE"))
            return commands[i].mid(3);
    }
    return {};
}

}  // namespace

// Each test builds its own LinkRig, so scripted replies, the command log and the dock's record
// never carry over from one test to the next. Replies are set before the call that needs them.
class ConfigLinkTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test function and cleanupTestCase once after the
    // last, so all tests here share the scale of 0.05 and 1.0 is back at the end.
    void initTestCase() { platform::SetPacingScale(0.05); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    // One read followed by one write, checked on both sides: the record against a direct Decode of
    // the same payload, and the bytes sent against the bytes read.
    void readThenWriteBack()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        const QByteArray p = PlainPayload();
        rig.Tcp().setReply("REE", Reply::ack(p));

        QVERIFY(rig.Dock.GetConfiguration());
        QCOMPARE(rig.Dock.Configuration, TDockConfiguration::Decode(p));
        QCOMPARE(rig.Dock.Configuration.Mask48, std::uint16_t(15));
        QVERIFY(rig.Dock.SetConfiguration());
        // The write's acknowledgement carries nothing to decode.
        QCOMPARE(rig.Dock.ExpectedAck, std::uint8_t(ackNone));

        const QList<QByteArray> commands = rig.Tcp().commands();
        // The log must hold the read and the write and nothing else, so a command sent by Enable
        // or an extra one around either call would fail here.
        QCOMPARE(commands.size(), 2);
        QCOMPARE(commands[0], QByteArray("REE"));
        QCOMPARE(commands[1].size(), 3 + PayloadSize);
        QVERIFY(commands[1].startsWith("WEE"));
        // Plain equality would not do, because Encode puts its own values in the mask's high byte,
        // the fills and the tail. The helper is given the mask expected at byte 49.
        const QString mismatch = WriteBackMismatch(p, LastWrite(rig.Tcp()), 15);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // Marker sequences inside the binary payload are data, not messages.
    void payloadWithMarkers()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        // Markers are planted at the start, in the middle and near the end of the payload, each
        // inside a field that the record keeps, so the checks below can find them again after
        // decoding.
        QByteArray p = PlainPayload();
        p.replace(0, 4, "EVT4");                      // Long0
        p.replace(26, 5, QByteArray("EVT7\x05", 5));  // Bytes26
        // Blocks[3] covers payload 52..111, so byte 60 is byte 8 of its text. In the same way 240
        // is byte 8 of Blocks[0], which starts at 232.
        p.replace(60, 3, "ACK");                      // block text of Blocks[3]
        p.replace(240, 3, "NAK");                     // block text of Blocks[0]
        p.replace(292, 5, "EVTEC");                   // Bytes292
        p.replace(426, 4, "ACK!");                    // Long426
        rig.Tcp().setReply("REE", Reply::ack(p));
        // One counter serves all three signals, connected before the read so that an event raised
        // while the payload arrives is counted.
        int events = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDeviceInRange, [&events] { ++events; });
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnStateChange, [&events] { ++events; });
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnBatteryStatus, [&events] { ++events; });

        QVERIFY(rig.Dock.GetConfiguration());
        QCOMPARE(events, 0);
        QCOMPARE(rig.Dock.DockState, Cmd_Enq);
        const TDockConfiguration& c = rig.Dock.Configuration;
        QCOMPARE(c, TDockConfiguration::Decode(p));
        // Long0 is big-endian, so the letters appear in reading order: 'E' 0x45, 'V' 0x56, 'T'
        // 0x54, '4' 0x34.
        QCOMPARE(c.Long0, 0x45565434u);  // "EVT4"
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(c.Bytes26.data()), 5), QByteArray("EVT7\x05", 5));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(c.Blocks[3].BlockText.data()) + 8, 3), QByteArray("ACK"));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(c.Blocks[0].BlockText.data()) + 8, 3), QByteArray("NAK"));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(c.Bytes292.data()), 5), QByteArray("EVTEC"));
        QCOMPARE(c.Long426, 0x41434B21u);  // "ACK!"
    }

    void wrongPayloadLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::newRow("503 bytes") << 503;
        QTest::newRow("505 bytes") << 505;
        QTest::newRow("none") << 0;
    }

    // A payload that is one byte short, one byte long or absent must fail the read and leave the
    // earlier record whole.
    void wrongPayloadLength()
    {
        QFETCH(int, length);
        LinkRig rig;
        QVERIFY(rig.Enable());
        // A good read comes first, so that the record to be preserved differs from a default one.
        rig.Tcp().setReplyOnce("REE", Reply::ack(PlainPayload()));
        QVERIFY(rig.Dock.GetConfiguration());
        const TDockConfiguration before = rig.Dock.Configuration;

        // The bad reply has other contents than the good one, so even a partial decode would show:
        // Long0 would turn from 0x030A1118 into 0x00010203. Growing to 505 appends a single 0x01.
        QByteArray other = CountingPayload();
        other.resize(length, '\x01');
        rig.Tcp().setReply("REE", Reply::ack(other));
        QVERIFY(!rig.Dock.GetConfiguration());
        QCOMPARE(rig.Dock.CommandStatus, csFailed);
        QCOMPARE(rig.Dock.Configuration, before);
    }

    void readNotAcknowledged_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("refused") << false;
        QTest::newRow("no answer") << true;
    }

    // A refused read and an unanswered one must look the same to the caller: false, with the
    // record from the previous good read kept.
    void readNotAcknowledged()
    {
        QFETCH(bool, silent);
        LinkRig rig;
        QVERIFY(rig.Enable());
        rig.Dock.SetTimerInterval(300);
        // This reply serves the first read; the one set further down answers the second. The two
        // "REE" expected at the end are therefore one per call.
        rig.Tcp().setReplyOnce("REE", Reply::ack(PlainPayload()));
        QVERIFY(rig.Dock.GetConfiguration());
        const TDockConfiguration before = rig.Dock.Configuration;

        rig.Tcp().setReply("REE", silent ? Reply::silent() : Reply::nak());
        QVERIFY(!rig.Dock.GetConfiguration());
        QCOMPARE(rig.Dock.Configuration, before);
        // Nothing is retried.
        QCOMPARE(rig.Tcp().commands(), QList<QByteArray>({"REE", "REE"}));
    }

    // Qt Test finds rows by the test's name plus _data, so sharing the read test's rows takes this
    // forwarding function.
    void writeNotAcknowledged_data() { readNotAcknowledged_data(); }

    void writeNotAcknowledged()
    {
        QFETCH(bool, silent);
        LinkRig rig;
        QVERIFY(rig.Enable());
        rig.Dock.SetTimerInterval(300);
        rig.Tcp().setReply("WEE", silent ? Reply::silent() : Reply::nak());
        // No read comes first, so the record sent is the default one. A single command in the log
        // means that a failed write is not repeated.
        QVERIFY(!rig.Dock.SetConfiguration());
        QCOMPARE(rig.Tcp().commands().size(), 1);
    }

    // A setting changed between read and write must reach the dock as one changed bit, with
    // everything else as it was read.
    void settingAfterRead()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        const QByteArray p = PlainPayload();
        rig.Tcp().setReply("REE", Reply::ack(p));
        QVERIFY(rig.Dock.GetConfiguration());
        // The bit has to be clear beforehand, or setting it would prove nothing. PlainPayload sees
        // to that with 0x35 in byte 5.
        QVERIFY(!rig.Dock.UseDHCP());

        rig.Dock.SetDockSetting(8, true);
        QVERIFY(rig.Dock.SetConfiguration());

        // Built from the encoded record and not from p, so the fills and tail already match. Index
        // 8 is bit 31 - 8 = 23 of the big-endian word at bytes 4..7, which is 0x80 of byte 5: 0x35
        // becomes 0xB5.
        QByteArray expected = TDockConfiguration::Decode(p).Encode();
        expected[5] = static_cast<char>(At(p, 5) | 0x80);
        QCOMPARE(LastWrite(rig.Tcp()), expected);
    }

    // What "Clear EEProm" does: zero three fields of what was read and write it back.
    void clearEEProm()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        QByteArray p = PlainPayload();
        // Bytes 8..21 are numbered 1 to 14, so the neighbours of the cleared range, FlashVersion
        // at 8..9 and Word20 at 20..21, are nonzero and any overrun is visible.
        p.replace(8, 14, QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E", 14));
        rig.Tcp().setReply("REE", Reply::ack(p));
        QVERIFY(rig.Dock.GetConfiguration());

        // The three fields adjoin: 2 + 4 + 4 bytes, payload 10..19.
        rig.Dock.Configuration.Word10 = 0;
        rig.Dock.Configuration.Long12 = 0;
        rig.Dock.Configuration.Long16 = 0;
        QVERIFY(rig.Dock.SetConfiguration());

        QByteArray read = p;
        read.replace(10, 10, QByteArray(10, '\0'));
        const QByteArray written = LastWrite(rig.Tcp());
        QCOMPARE(written.mid(8, 14), QByteArray("\x01\x02" + QByteArray(10, '\0') + "\x0D\x0E"));
        const QString mismatch = WriteBackMismatch(read, written, 15);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // Writing needs no earlier read. The default record goes out as zeros, apart from the mask,
    // where 0 is no valid width and becomes 7, and the tail at 438..503. The fills stay zero too,
    // since it is Decode that sets them.
    void writeWithoutRead()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        QVERIFY(rig.Dock.SetConfiguration());

        QByteArray expected(PayloadSize, '\0');
        expected[49] = 7;
        expected.replace(438, 66, QByteArray(66, '\x68'));
        QCOMPARE(rig.Tcp().commands(), QList<QByteArray>({QByteArray("WEE") + expected}));
    }

    // Enable is left out here, so the read must fail and the record must still equal a default
    // one.
    void readOnAClosedLink()
    {
        LinkRig rig;
        QVERIFY(!rig.Dock.GetConfiguration());
        QCOMPARE(rig.Dock.Configuration, TDockConfiguration());
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(ConfigLinkTest)
#include "test_config_link.moc"
