// The firmware file header codec: what it reads from the start of a file and
// what it writes into an image.

#include "dock/FlashFileHeader.h"

#include <QTest>

namespace {

// A file start of Size bytes, all Fill, with Bytes written at Offset.
QByteArray FileStart(int Size, char Fill = 'x', int Offset = 0, const QByteArray& Bytes = {})
{
    QByteArray out(Size, Fill);
    // Bytes that would land at or past Size are dropped, so a row can ask for a file that stops
    // partway through the header.
    for (int i = 0; i < Bytes.size() && Offset + i < Size; ++i)
        out[Offset + i] = Bytes.at(i);
    return out;
}

}  // namespace

class TestFlashFileHeader : public QObject {
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void writeThenRead_data();
    void writeThenRead();
    void writeLeavesTheRestAlone();
};

void TestFlashFileHeader::read_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("marker");
    QTest::addColumn<QByteArray>("date");

    // The first two bytes give the version, high byte first: 0x01 0x05 is 1 * 256 + 5 = 261. The
    // marker follows, then eight bytes the reader skips, which puts the date at 2000 + 4 + 8 =
    // 2012. The length 12 keeps the zero byte that ends the text.
    const QByteArray header = QByteArray("\x01\x05\x8C\xA0", 4) + QByteArray(8, '\0') + QByteArray("Dec 14 2026\0", 12);
    QTest::newRow("kv5 file") << FileStart(4096, 'x', 2000, header) << 261 << 0x8CA0 << QByteArray("Dec 14 2026");
    // With no zero byte to stop it, the date runs for its whole field of 37 bytes, offsets 2012 to
    // 2048, and no further into the image.
    QTest::newRow("whole image: only the header read counts")
        << FileStart(FlashFileHeader::ImageSize, 'y') << 0x7979 << 0x7979 << QByteArray(37, 'y');
    QTest::newRow("largest version") << FileStart(2100, 'z', 2000, QByteArray("\xff\xff", 2)) << 65535 << 0x7A7A
                                     << QByteArray(37, 'z');
    QTest::newRow("zero byte at the date")
        << FileStart(2049, 'd', 2012, QByteArray(1, '\0')) << 0x6464 << 0x6464 << QByteArray();
    QTest::newRow("empty") << QByteArray() << 0 << 0 << QByteArray();
    // Only offset 2000 exists, so 0x61 becomes the high byte and the missing low byte counts as
    // zero, giving 0x6100.
    QTest::newRow("ends in the version") << FileStart(2001, 'a') << 0x6100 << 0 << QByteArray();
    QTest::newRow("ends before the date") << FileStart(2012, 'b') << 0x6262 << 0x6262 << QByteArray();
    // Offsets 2012 to 2014 are the last three bytes of the file, so the date is those three
    // characters.
    QTest::newRow("ends in the date") << FileStart(2015, 'c') << 0x6363 << 0x6363 << QByteArray("ccc");
}

void TestFlashFileHeader::read()
{
    QFETCH(QByteArray, start);
    QFETCH(int, version);
    QFETCH(int, marker);
    QFETCH(QByteArray, date);

    const FlashFileHeader h = FlashFileHeader::Read(start);

    QCOMPARE(int(h.Version), version);
    QCOMPARE(int(h.Marker), marker);
    QCOMPARE(h.DateText, date);
    QCOMPARE(h.HasKv5Marker(), marker == 0x8CA0);
}

void TestFlashFileHeader::writeThenRead_data()
{
    QTest::addColumn<QByteArray>("date");
    QTest::addColumn<QByteArray>("readBack");

    QTest::newRow("short date") << QByteArray("Jan 01 2025 00:00:00") << QByteArray("Jan 01 2025 00:00:00");
    QTest::newRow("no date") << QByteArray() << QByteArray();
    // The field holds 37 bytes and the writer keeps one for the closing zero, which leaves 36 for
    // text.
    QTest::newRow("36 characters fit") << QByteArray(36, 'q') << QByteArray(36, 'q');
    QTest::newRow("longer ones are cut to 36") << QByteArray(50, 'r') << QByteArray(36, 'r');
}

void TestFlashFileHeader::writeThenRead()
{
    QFETCH(QByteArray, date);
    QFETCH(QByteArray, readBack);

    FlashFileHeader h;
    h.Version = 711;
    h.Marker = FlashFileHeader::Kv5Marker;
    h.DateText = date;
    // A nonzero fill makes a missing closing zero visible: the date read back would run on into
    // 0x55 bytes, even in the row with no date.
    QByteArray image(FlashFileHeader::ImageSize, '\x55');
    h.WriteInto(image);

    const FlashFileHeader r = FlashFileHeader::Read(image);
    QCOMPARE(int(r.Version), 711);
    QVERIFY(r.HasKv5Marker());
    QCOMPARE(r.DateText, readBack);
    QCOMPARE(image.size(), qsizetype(FlashFileHeader::ImageSize));
}

void TestFlashFileHeader::writeLeavesTheRestAlone()
{
    FlashFileHeader h;
    // Four different byte values reveal a swapped byte order or a swap of the two fields.
    h.Version = 0x0102;
    h.Marker = 0x0304;
    h.DateText = "ab";

    QByteArray image(3000, '\x55');
    h.WriteInto(image);
    QByteArray expected(3000, '\x55');
    expected.replace(2000, 4, QByteArray("\x01\x02\x03\x04", 4));
    // One zero follows the text and the rest of the date field keeps its 0x55, as do the eight
    // bytes between marker and date.
    expected.replace(2012, 3, QByteArray("ab\0", 3));
    QCOMPARE(image, expected);

    // An image too short for the header keeps its size; what fits is written.
    QByteArray short_(2001, '\x55');
    h.WriteInto(short_);
    QCOMPARE(short_.size(), qsizetype(2001));
    QCOMPARE(short_.at(2000), '\x01');
}

QTEST_GUILESS_MAIN(TestFlashFileHeader)
#include "test_flash_file_header.moc"
