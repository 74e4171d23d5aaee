// The small status commands against the simulated dock: clock, firmware date,
// LCD lines, ADC counts and battery voltage, test e-mail.

#include "testing/Bytes.h"
#include "testing/LinkRig.h"
#include "testing/Settle.h"

#include "platform/Pacing.h"
#include "platform/Wait.h"

#include <QDate>
#include <QElapsedTimer>
#include <QTest>

#include <cmath>
#include <limits>
#include <utility>

using sim::Reply;

namespace {

// Days since 30 Dec 1899 plus the fraction of the day.
TDateTime ToDateTime(const QDate& date, int h, int m, int s, double ms = 0)
{
    // Hours, minutes and seconds are folded into milliseconds first: 05:04:38 gives (5 * 60 + 4) *
    // 60 + 38 = 18278 s, so 18278000 ms. ms is a double, so a row can ask for part of a
    // millisecond, such as 999.6.
    const double dayMs = ((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms;
    // Holds for dates from 30 Dec 1899 on. Before that the day count is negative while the
    // fraction is still added: 29 Dec 1899 06:00 would come out as -1 + 0.25 = -0.75 instead of
    // -1.25, which is why that row gives its number directly.
    return static_cast<double>(QDate(1899, 12, 30).daysTo(date)) + dayMs / 86400000.0;
}

}  // namespace

// Each test makes its own LinkRig, so replies, commands and kept values don't pass from one test
// to the next. A test that needs the link calls Enable() first, then sets the replies, makes the
// call and looks at Tcp().commands(), mostly as an exact list, so that an extra command fails as
// well as a wrong one.
class StatusCommandsTest : public QObject {
    Q_OBJECT

private slots:
    // The scale belongs to the program and not to a rig, so it is set once before the first test
    // and put back to 1.0 after the last.
    void initTestCase() { platform::SetPacingScale(0.05); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    void setDateTime_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QByteArray>("payload");  // sec, min, hour, day, month, 0, year - 2000
        QTest::newRow("13 Dec 2026 05:04:38")
            << ToDateTime(QDate(2026, 12, 13), 5, 4, 38) << Bytes({38, 4, 5, 13, 12, 0, 26});
        // 999 ms is already a whole number of milliseconds, so nothing carries and the second
        // stays 38.
        QTest::newRow("milliseconds dropped")
            << ToDateTime(QDate(2026, 12, 13), 5, 4, 38, 999) << Bytes({38, 4, 5, 13, 12, 0, 26});
        // 999.6 ms rounds to 1000, and that second carries through minute, hour, day, month and
        // year to 1 Jan 2027, hence the 27. Cutting the fraction instead would leave 31 Dec 2026
        // 23:59:59.
        QTest::newRow("rounded to the millisecond first")
            << ToDateTime(QDate(2026, 12, 31), 23, 59, 59, 999.6) << Bytes({0, 0, 0, 1, 1, 0, 27});
        QTest::newRow("leap day") << ToDateTime(QDate(2024, 2, 29), 23, 0, 1) << Bytes({1, 0, 23, 29, 2, 0, 24});
        // The year byte is the low byte of year - 2000, with no range check: 1999 gives -1, which
        // is 255, and 1899 gives -101, which is 155.
        QTest::newRow("year 1999") << ToDateTime(QDate(1999, 12, 31), 23, 59, 59)
                                   << Bytes({59, 59, 23, 31, 12, 0, 255});
        // The last year before the byte wraps; it sends the same 255 as 1999 does.
        QTest::newRow("year 2255") << ToDateTime(QDate(2255, 6, 1), 12, 30, 0) << Bytes({0, 30, 12, 1, 6, 0, 255});
        // 256 wraps to 0, the byte the year 2000 would have.
        QTest::newRow("year 2256") << ToDateTime(QDate(2256, 1, 1), 0, 0, 0) << Bytes({0, 0, 0, 1, 1, 0, 0});
        // Before the epoch the whole days count back and the fraction forward.
        QTest::newRow("29 Dec 1899 06:00") << -1.25 << Bytes({0, 0, 6, 29, 12, 0, 155});
    }

    void setDateTime()
    {
        QFETCH(double, value);
        QFETCH(QByteArray, payload);
        LinkRig rig;
        QVERIFY(rig.Enable());

        QVERIFY(rig.Dock.SetDateTime(value));
        QCOMPARE(rig.Tcp().commands(), QList<QByteArray>({QByteArray("STC") + payload}));
        QCOMPARE(rig.Dock.DateTime, value);
        // The property shows the same value as the field, with the milliseconds that the payload
        // drops. QCOMPARE on doubles allows about one part in 10^12, some 4 ms for a date in 2026,
        // so a loss of 999 ms would fail here but one of 0.4 ms would not.
        QCOMPARE(rig.Dock.property("DateTime").toDouble(), value);
    }

    // A value that names no calendar day is kept but not sent.
    void setDateTimeOutOfRange_data()
    {
        QTest::addColumn<double>("value");
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity();
        // 1e7 days is about 27,000 years, far past the year 9999.
        QTest::newRow("year 10000") << 1e7;
        // 1e6 days is about 2,738 years, which counted back from 1899 ends before year 1.
        QTest::newRow("before year 1") << -1e6;
    }

    void setDateTimeOutOfRange()
    {
        QFETCH(double, value);
        LinkRig rig;
        QVERIFY(rig.Enable());
        int sends = 0;
        // Sends are counted through the dock's own signal, so the check can come straight after
        // the call without giving the simulated dock time to receive anything.
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugSndControlData, [&sends] { ++sends; });

        QVERIFY(!rig.Dock.SetDateTime(value));
        QCOMPARE(sends, 0);
        // NaN is not equal to itself, so that row needs isnan(); the other values must be kept
        // exactly.
        QVERIFY(std::isnan(value) ? std::isnan(rig.Dock.DateTime) : rig.Dock.DateTime == value);
    }

    void setLCDText_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("command");
        // The command is LCD, one digit for the line and always 16 characters of text: 5 letters
        // and 11 spaces here. A short text is padded so that the command has the same length
        // whatever the text.
        QTest::newRow("short text padded") << 0 << QByteArray("Hello") << QByteArray("LCD0Hello" + QByteArray(11, ' '));
        // The first 16 letters, A to P, are kept and Q to T are lost.
        QTest::newRow("long text cut") << 1 << QByteArray("ABCDEFGHIJKLMNOPQRST") << QByteArray("LCD1ABCDEFGHIJKLMNOP");
        QTest::newRow("exactly 16") << 1 << QByteArray("0123456789abcdef") << QByteArray("LCD10123456789abcdef");
        QTest::newRow("empty") << 0 << QByteArray() << QByteArray("LCD0" + QByteArray(16, ' '));
        QTest::newRow("line 2") << 2 << QByteArray("x") << QByteArray("LCD2x" + QByteArray(15, ' '));
        // A line number outside the range is not brought to the nearest line: 7 and -1 both give
        // the digit 3, while 2 in the row above goes out as it is.
        QTest::newRow("line 7") << 7 << QByteArray("x") << QByteArray("LCD3x" + QByteArray(15, ' '));
        QTest::newRow("line -1") << -1 << QByteArray("x") << QByteArray("LCD3x" + QByteArray(15, ' '));
    }

    void setLCDText()
    {
        QFETCH(int, line);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, command);
        LinkRig rig;
        QVERIFY(rig.Enable());

        QVERIFY(rig.Dock.SetLCDText(line, text));
        QCOMPARE(rig.Tcp().commands(), QList<QByteArray>({command}));
    }

    void lcdLineProperties()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        rig.Tcp().setReplyOnce("RLC", Reply::ack("Top line of LCD!"));
        // Two replies set once for the same code queue up and don't replace each other: the first
        // RLC gets the top line, the second gets this one. The property reads below must therefore
        // keep their order.
        rig.Tcp().setReplyOnce("RLC", Reply::ack("Second line, longer"));

        QCOMPARE(rig.Dock.property("LCDLine0Text").toByteArray(), QByteArray("Top line of LCD!"));
        // The reply has 19 characters and the property gives the first 16 of them.
        QCOMPARE(rig.Dock.property("LCDLine1Text").toByteArray(), QByteArray("Second line, lon"));
        QVERIFY(rig.Dock.setProperty("LCDLine0Text", QByteArray("Hi")));
        QVERIFY(rig.Dock.setProperty("LCDLine1Text", QByteArray("There")));

        // Reading a property sends RLC and writing one sends LCD, so four property accesses make
        // four commands, in the order of the accesses.
        QCOMPARE(
            rig.Tcp().commands(),
            QList<QByteArray>({"RLC0", "RLC1", "LCD0Hi" + QByteArray(14, ' '), "LCD1There" + QByteArray(11, ' ')}));
    }

    void readLCDText_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("line 0") << 0 << QByteArray("RLC0");
        QTest::newRow("line 1") << 1 << QByteArray("RLC1");
        QTest::newRow("line 5") << 5 << QByteArray("RLC1");
    }

    void readLCDText()
    {
        QFETCH(int, line);
        QFETCH(QByteArray, command);
        LinkRig rig;
        QVERIFY(rig.Enable());
        rig.Tcp().setReply("RLC", Reply::ack("Ready"));

        // The starting text shows that the call replaces the argument and doesn't add to it or
        // leave it alone.
        QByteArray text = "stale";
        QVERIFY(rig.Dock.ReadLCDText(line, text));
        QCOMPARE(text, QByteArray("Ready"));
        QCOMPARE(rig.Tcp().commands(), QList<QByteArray>({command}));
    }

    // A refused read gives no text, not the last one read.
    void readLCDTextRefused()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        // The reply set once is used up before the standing one, so the first read succeeds and
        // all later ones are refused.
        rig.Tcp().setReplyOnce("RLC", Reply::ack("Earlier text"));
        rig.Tcp().setReply("RLC", Reply::nak());
        QByteArray text;
        QVERIFY(rig.Dock.ReadLCDText(0, text));

        QVERIFY(!rig.Dock.ReadLCDText(0, text));
        QCOMPARE(text, QByteArray());
        QCOMPARE(rig.Dock.property("LCDLine1Text").toByteArray(), QByteArray());
    }

    void readLCDTextOnAClosedLink()
    {
        // Without Enable() the link stays closed.
        LinkRig rig;
        int sends = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugSndControlData, [&sends] { ++sends; });

        QByteArray text = "stale";
        QVERIFY(!rig.Dock.ReadLCDText(0, text));
        QCOMPARE(text, QByteArray());
        QCOMPARE(rig.Dock.property("LCDLine1Text").toByteArray(), QByteArray());
        QCOMPARE(sends, 0);
        // A command that went out late would need a moment to reach the simulated dock; only after
        // that does an empty list mean something.
        SettleFor(50);
        QVERIFY(rig.Tcp().commands().isEmpty());
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    void getFlashDateTime_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("date") << QByteArray("Dec 13 2026");
        // An acknowledgement with no text behind it still counts as success, and gives an empty
        // date.
        QTest::newRow("nothing after ACK") << QByteArray();
    }

    void getFlashDateTime()
    {
        QFETCH(QByteArray, reply);
        LinkRig rig;
        QVERIFY(rig.Enable());
        rig.Tcp().setReply("GFD", Reply::ack(reply));

        QByteArray text = "stale";
        QVERIFY(rig.Dock.GetFlashDateTime(text));
        QCOMPARE(text, reply);
        QCOMPARE(rig.Tcp().commands(), QList<QByteArray>({"GFD"}));
    }

    void getFlashDateTimeRefused()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        rig.Tcp().setReplyOnce("GFD", Reply::ack("Jan 12 2024"));
        rig.Tcp().setReply("GFD", Reply::nak());
        QByteArray text;
        QVERIFY(rig.Dock.GetFlashDateTime(text));

        text = "other";
        QVERIFY(!rig.Dock.GetFlashDateTime(text));
        // A refused date read puts the last date read into the argument, where a refused LCD read
        // empties it. The argument was set to something else just before, so a call that left it
        // untouched would fail here.
        QCOMPARE(text, QByteArray("Jan 12 2024"));
    }

    void batteryVoltage_data()
    {
        QTest::addColumn<QByteArray>("reply");  // four big-endian counts
        QTest::addColumn<int>("voltage");
        QTest::newRow("0x0100 0x0300 0 0") << Bytes({0x01, 0x00, 0x03, 0x00, 0, 0, 0, 0}) << 300;
        QTest::newRow("count 768") << Bytes({0, 0, 0x03, 0x00, 0, 0, 0, 0}) << 300;
        // The voltage is count * 100 / 256 with the remainder dropped: 768 gives 300, and 1023
        // gives 399.6, so 399.
        QTest::newRow("count 1023") << Bytes({0, 0, 0x03, 0xFF, 0, 0, 0, 0}) << 399;
        // The other three counts are at their largest, so using any of them in place of the second
        // would change the result.
        QTest::newRow("only the second count") << Bytes({0xFF, 0xFF, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}) << 100;
        // The count is unsigned and the product needs more than 16 bits: 65535 * 100 / 256 =
        // 25599.
        QTest::newRow("largest count") << Bytes({0, 0, 0xFF, 0xFF, 0, 0, 0, 0}) << 25599;
    }

    void batteryVoltage()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, voltage);
        LinkRig rig;
        QVERIFY(rig.Enable());
        rig.Tcp().setReply("ADC", Reply::ack(reply));

        QCOMPARE(rig.Dock.property("BatteryVoltage").toInt(), voltage);
        QCOMPARE(rig.Tcp().commands(), QList<QByteArray>({"ADC"}));
        QVERIFY(rig.Dock.GetAdcCounts());
    }

    // A reading the dock refuses leaves the last counts in use (none at first).
    void batteryVoltageRefused()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        rig.Tcp().setReply("ADC", Reply::nak());
        QCOMPARE(rig.Dock.LithiumBatVoltage(), 0);

        rig.Tcp().setReplyOnce("ADC", Reply::ack(Bytes({0, 0, 0x03, 0x00, 0, 0, 0, 0})));
        QCOMPARE(rig.Dock.LithiumBatVoltage(), 300);
        QCOMPARE(rig.Dock.LithiumBatVoltage(), 300);
        QVERIFY(!rig.Dock.GetAdcCounts());
        // Each of the three voltage reads asks the dock again, refused or not, and GetAdcCounts()
        // makes the fourth command. The third read got a refusal too and worked from the counts of
        // the second.
        QCOMPARE(rig.Tcp().commands().size(), 4);
    }

    void sendTestEmail()
    {
        LinkRig rig;
        QVERIFY(rig.Enable());
        QVERIFY(rig.Dock.SendTestEmail());
        QCOMPARE(rig.Tcp().commands(), QList<QByteArray>({"TEM"}));
    }

    // Each command reports a refusal or a missing answer by its result alone.
    void commandNotAcknowledged_data()
    {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<int>("expectedAck");  // how the operation had its reply read
        // The commands that bring no data back expect ackNone; the three that read something name
        // the kind of data. Six codes with two rows each make twelve rows.
        const std::pair<const char*, int> codes[] = {{"STC", ackNone}, {"LCD", ackNone},          {"ADC", ackAdcCounts},
                                                     {"TEM", ackNone}, {"GFD", ackFlashDateTime}, {"RLC", ackLCDData}};
        for (const auto& [code, ack] : codes) {
            QTest::addRow("%s refused", code) << QByteArray(code) << false << ack;
            QTest::addRow("%s unanswered", code) << QByteArray(code) << true << ack;
        }
    }

    void commandNotAcknowledged()
    {
        QFETCH(QByteArray, code);
        QFETCH(bool, silent);
        QFETCH(int, expectedAck);
        LinkRig rig;
        QVERIFY(rig.Enable());
        // A silent dock ends the call only when the waiting runs out, so the interval is set
        // before the command is sent.
        rig.Dock.SetTimerInterval(300);
        rig.Tcp().setReply(code, silent ? Reply::silent() : Reply::nak());
        // No row expects this value, so a command that forgot to set ExpectedAck would be noticed.
        rig.Dock.ExpectedAck = ackConfiguration;

        QByteArray text;
        // Starts as true, the outcome that fails the test. A code added to the table needs a
        // branch of its own below: without one it ends up in ReadLCDText() and fails the check of
        // the command's first letters.
        bool result = true;
        if (code == "STC")
            result = rig.Dock.SetDateTime(ToDateTime(QDate(2026, 1, 1), 0, 0, 0));
        else if (code == "LCD")
            result = rig.Dock.SetLCDText(0, "x");
        else if (code == "ADC")
            result = rig.Dock.GetAdcCounts();
        else if (code == "TEM")
            result = rig.Dock.SendTestEmail();
        else if (code == "GFD")
            result = rig.Dock.GetFlashDateTime(text);
        else
            result = rig.Dock.ReadLCDText(1, text);
        QVERIFY(!result);
        QCOMPARE(int(rig.Dock.ExpectedAck), expectedAck);
        // For GFD this holds only because the rig is new: no earlier date has been read that could
        // be handed back.
        QCOMPARE(text, QByteArray());
        // Neither a refusal nor silence makes the dock send the command again.
        QCOMPARE(rig.Tcp().commands().size(), 1);
        QVERIFY(rig.Tcp().commands().first().startsWith(code));
        QVERIFY(rig.Messages.Messages().isEmpty());
    }
};

QTEST_GUILESS_MAIN(StatusCommandsTest)
#include "test_status_commands.moc"
