// The firmware file's header: type marker, version and date text, and the
// built-in boot kernels.

#include "dock/TVeltronaKV5Dock.h"
#include "testing/RecordingMessageSink.h"
#include "tools/FirmwareImage.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Writes the bytes to a new file and returns its path. The counter lasts for the whole run, so two
// calls do not share a name. The QFile closes on return, so the content is on disk before a dock
// opens it; a failed write aborts the run, because the results would mean nothing.
QString WriteFile(const QTemporaryDir& dir, const QByteArray& bytes)
{
    static int next = 0;
    const QString path = dir.filePath(QStringLiteral("fw%1.bin").arg(++next));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Overwrites bytes without changing the image's size, as long as the range lies inside it. The
// image is taken by value, so the caller's copy stays usable for further rows.
QByteArray WithBytes(QByteArray image, int offset, const QByteArray& bytes)
{
    image.replace(offset, bytes.size(), bytes);
    return image;
}

}  // namespace

class FlashFileTest : public QObject {
    Q_OBJECT

private slots:
    void header_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("version");
        QTest::addColumn<QByteArray>("date");

        FirmwareImage base;
        base.Version = 261;
        base.DateText = "Dec 14 2026 04:25:10";
        const QByteArray image = base.Build();
        QTest::newRow("valid file") << image << true << 261 << QByteArray("Dec 14 2026 04:25:10");
        // The marker is expected as 0x8C then 0xA0. Swapped, it makes the file invalid, yet
        // version and date are still reported.
        QTest::newRow("marker the wrong way round")
            << WithBytes(image, 2002, QByteArray("\xA0\x8C", 2)) << false << 261 << QByteArray("Dec 14 2026 04:25:10");
        // Sets the two bytes by hand, which pins the order in the file, high byte first,
        // independently of how FirmwareImage writes 261.
        QTest::newRow("version 0x0105") << WithBytes(image, 2000, QByteArray("\x01\x05", 2)) << true << 261
                                        << QByteArray("Dec 14 2026 04:25:10");
        QTest::newRow("version 0xFFFF is never negative")
            << WithBytes(image, 2000, QByteArray("\xFF\xFF", 2)) << true << 65535 << QByteArray("Dec 14 2026 04:25:10");
        // The text fills all 37 bytes of the field, offsets 2012 to 2048, and reading ends there
        // although no zero byte was met.
        QTest::newRow("date without a zero byte")
            << WithBytes(image, 2012, QByteArray(37, 'x')) << true << 261 << QByteArray(37, 'x');
        QTest::newRow("date empty") << WithBytes(image, 2012, QByteArray(1, '\0')) << true << 261 << QByteArray();
        // 2049 bytes reach exactly to the end of the date field. The file counts as valid because
        // the marker decides, not the size.
        QTest::newRow("header only, other size")
            << image.left(2049) << true << 261 << QByteArray("Dec 14 2026 04:25:10");
        // The one version byte left is 0x01, so the version is 0x0100 = 256. The marker reads as
        // zero, which makes the file invalid.
        QTest::newRow("short file reads zeros past its end") << image.left(2001) << false << 256 << QByteArray();
        QTest::newRow("file ends inside the date") << image.left(2015) << true << 261 << QByteArray("Dec");
    }

    void header()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, valid);
        QFETCH(int, version);
        QFETCH(QByteArray, date);
        platform::RecordingMessageSink messages;
        QTemporaryDir dir;
        TVeltronaKV5Dock dock;
        dock.FlashFileName = WriteFile(dir, file);

        QCOMPARE(dock.ValidateFlashFile(), valid);
        QCOMPARE(dock.FlashFileVersion(), version);
        QCOMPARE(dock.FlashFileDateTime(), date);
        // An invalid marker or a truncated header is reported through the return values alone,
        // without a message.
        QVERIFY(messages.Messages().isEmpty());
    }

    void unreadableFile_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("empty file") << true;
        QTest::newRow("missing file") << false;
    }

    // A file with no bytes and a file that does not exist behave alike: validation fails, the
    // version is 0 and the date is empty.
    void unreadableFile()
    {
        QFETCH(bool, exists);
        platform::RecordingMessageSink messages;
        QTemporaryDir dir;
        TVeltronaKV5Dock dock;
        dock.FlashFileName = exists ? WriteFile(dir, QByteArray()) : dir.filePath(QStringLiteral("absent.bin"));

        QVERIFY(!dock.ValidateFlashFile());
        QCOMPARE(dock.FlashFileVersion(), 0);
        QCOMPARE(dock.FlashFileDateTime(), QByteArray());
        // The three calls above each report the problem once, so a query added to or removed from
        // this test changes the expected count.
        QCOMPARE(messages.Messages(), QStringList(3, QStringLiteral("No flash data loaded!")));
    }

    void builtInKernels()
    {
        // The kernels are read from the Qt resources compiled into the program, so these names
        // have to match the resource entries.
        QFile usb(QStringLiteral(":/kernels/KERNEL"));
        QFile tcp(QStringLiteral(":/kernels/KV5TCPKERNEL"));
        QVERIFY(usb.open(QIODevice::ReadOnly));
        QVERIFY(tcp.open(QIODevice::ReadOnly));
        const QByteArray usbImage = usb.readAll();
        const QByteArray tcpImage = tcp.readAll();
        QCOMPARE(usbImage.size(), 4096);
        QCOMPARE(tcpImage.size(), 4096);
        // Guards against the same image being registered under both names, which the size checks
        // would not notice.
        QVERIFY(usbImage != tcpImage);
    }
};

QTEST_GUILESS_MAIN(FlashFileTest)
#include "test_flash_file.moc"
