// Byte helpers of the dock link and the state of a new component.

#include "dock/TVeltronaKV5Dock.h"
#include "dock/VeltronaKV5.h"
#include "platform/Timer.h"
#include "testing/RecordingMessageSink.h"

#include <QTest>

#include <vector>

// Checks the byte helpers MakeWord, MakeLong, SplitLong and ReverseData, and the state a
// TVeltronaKV5Dock has before it is used. The helpers are driven by tables: each _data slot fills
// rows of input and expected output, and Qt Test runs the slot of the same name once per row.
// Multi-byte numbers are checked with the high byte first. The component tests build a fresh dock
// each time, so no test depends on another or on their order.
class TestDockBasics : public QObject {
    Q_OBJECT

private slots:
    void makeWord_data();
    void makeWord();
    void makeLong_data();
    void makeLong();
    void splitLong_data();
    void splitLong();
    void reverseData_data();
    void reverseData();
    void reverseDataOfAGasReading();
    void newComponent();
    void commandTimeOutProperty();
};

void TestDockBasics::makeWord_data()
{
    QTest::addColumn<int>("hi");
    QTest::addColumn<int>("lo");
    QTest::addColumn<int>("word");

    QTest::newRow("12 34") << 0x12 << 0x34 << 0x1234;
    QTest::newRow("zero") << 0 << 0 << 0;
    QTest::newRow("low byte only") << 0x00 << 0xff << 0x00ff;
    // A signed 16-bit result would reach the int comparison as -32768 and fail against 0x8000.
    QTest::newRow("high bit of high byte") << 0x80 << 0x00 << 0x8000;
    QTest::newRow("all ones") << 0xff << 0xff << 0xffff;
}

void TestDockBasics::makeWord()
{
    QFETCH(int, hi);
    QFETCH(int, lo);
    QFETCH(int, word);

    QCOMPARE(int(MakeWord(std::uint8_t(hi), std::uint8_t(lo))), word);
}

void TestDockBasics::makeLong_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint32>("value");

    // The explicit length 4 matters for rows with zero bytes, where a plain C string would end at
    // the first one.
    QTest::newRow("12 34 56 78") << QByteArray("\x12\x34\x56\x78", 4) << quint32(0x12345678);
    QTest::newRow("zero") << QByteArray(4, '\0') << quint32(0);
    QTest::newRow("high bit, no sign spread") << QByteArray("\xff\x00\x00\x01", 4) << quint32(0xff000001);
    QTest::newRow("all ones") << QByteArray(4, '\xff') << quint32(0xffffffff);
}

void TestDockBasics::makeLong()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint32, value);

    // char may be signed, so 0xff has to be turned into an unsigned byte before it is passed on.
    const auto b = [&](int i) { return static_cast<std::uint8_t>(bytes.at(i)); };
    QCOMPARE(quint32(MakeLong(b(0), b(1), b(2), b(3))), value);
}

void TestDockBasics::splitLong_data()
{
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("12345678") << quint32(0x12345678) << QByteArray("\x12\x34\x56\x78", 4);
    QTest::newRow("zero") << quint32(0) << QByteArray(4, '\0');
    QTest::newRow("80000001") << quint32(0x80000001) << QByteArray("\x80\x00\x00\x01", 4);
    QTest::newRow("all ones") << quint32(0xffffffff) << QByteArray(4, '\xff');
}

void TestDockBasics::splitLong()
{
    QFETCH(quint32, value);
    QFETCH(QByteArray, bytes);

    // No row expects 0xaa, so an output that SplitLong fails to write shows up in the comparison.
    std::uint8_t b0 = 0xaa, b1 = 0xaa, b2 = 0xaa, b3 = 0xaa;
    SplitLong(value, b0, b1, b2, b3);
    const char got[4] = {char(b0), char(b1), char(b2), char(b3)};
    QCOMPARE(QByteArray(got, 4), bytes);
    // Putting the four bytes together again must give the number they came from, which ties the
    // byte order of both helpers to each other.
    QCOMPARE(quint32(MakeLong(b0, b1, b2, b3)), value);
}

void TestDockBasics::reverseData_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("5 of 5") << QByteArray("\1\2\3\4\5", 5) << 5 << QByteArray("\5\4\3\2\1", 5);
    QTest::newRow("2 of 2") << QByteArray("\1\2", 2) << 2 << QByteArray("\2\1", 2);
    QTest::newRow("4 of 4") << QByteArray("\1\2\3\4", 4) << 4 << QByteArray("\4\3\2\1", 4);
    // The length, not the size of the buffer, bounds the reversal: 1 2 3 4 5 with length 3 becomes
    // 3 2 1 4 5.
    QTest::newRow("3 of 5, rest untouched") << QByteArray("\1\2\3\4\5", 5) << 3 << QByteArray("\3\2\1\4\5", 5);
    QTest::newRow("length 1") << QByteArray("\1\2\3", 3) << 1 << QByteArray("\1\2\3", 3);
    QTest::newRow("length 0") << QByteArray("\1\2\3", 3) << 0 << QByteArray("\1\2\3", 3);
}

void TestDockBasics::reverseData()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, length);
    QFETCH(QByteArray, expected);

    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    // Exactly as large as the buffer, so that a stray access shows in a sanitizer build.
    std::vector<std::uint8_t> bytes(buffer.begin(), buffer.end());
    dock.ReverseData(bytes.data(), static_cast<std::uint16_t>(length));

    QCOMPARE(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())), expected);
}

void TestDockBasics::reverseDataOfAGasReading()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;
    TGasReading reading;
    for (int i = 0; i < 14; ++i)
        reading.Bytes[i] = std::uint8_t(i + 1);

    // sizeof counts the whole array here, because Bytes is an array member and not a pointer.
    // Bytes[0] goes in as 1 and comes out as 14.
    dock.ReverseData(reading.Bytes, sizeof reading.Bytes);

    for (int i = 0; i < 14; ++i)
        QCOMPARE(int(reading.Bytes[i]), 14 - i);
}

void TestDockBasics::newComponent()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;

    QCOMPARE(dock.CommandStatus, csNone);
    QCOMPARE(dock.ExpectedAck, ackNone);
    QVERIFY(!dock.IsEnabled());
    QCOMPARE(dock.property("Enabled").toBool(), false);
    QVERIFY(!dock.CommandTimer->Enabled());
    QCOMPARE(dock.ReadTimerInterval(), 10000);
    QCOMPARE(dock.ConfigurationPayload(), QByteArray());
    QVERIFY(sink.Messages().isEmpty());
}

void TestDockBasics::commandTimeOutProperty()
{
    platform::RecordingMessageSink sink;
    TVeltronaKV5Dock dock;

    QCOMPARE(dock.property("CommandTimeOut").toInt(), 10000);

    // setProperty returns true only for a property declared in the class, so a misspelt or removed
    // property fails here. The value has to reach the command timer as well, without starting it.
    QVERIFY(dock.setProperty("CommandTimeOut", 2500));
    QCOMPARE(dock.ReadTimerInterval(), 2500);
    QCOMPARE(dock.CommandTimer->Interval(), 2500);
    QCOMPARE(dock.property("CommandTimeOut").toInt(), 2500);
    QVERIFY(!dock.CommandTimer->Enabled());
}

QTEST_GUILESS_MAIN(TestDockBasics)
#include "test_dock_basics.moc"
