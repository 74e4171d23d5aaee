// The firmware image loaded once: which files are images, what a refusal
// says, that only regular files are read (a named pipe without a writer is
// refused at once instead of blocking), and that the image keeps the bytes
// it was checked with whatever happens to the file afterwards.

#include "dock/FlashImage.h"
#include "dock/RegularFile.h"
#include "ops/DockFirmware.h"
#include "tools/FirmwareImage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using Kind = FlashImage::Problem::Kind;
// The meta-type declaration lets QTest carry Kind as a column of its own, so refused_data() can
// name the expected fault and refused() can fetch it with QFETCH.
Q_DECLARE_METATYPE(Kind)

namespace {

// Returns the full path, ready for Load(). The QFile closes when the function returns, so buffered
// bytes are on disk before a caller opens the file again.
QString Write(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    // WriteOnly empties a file that already exists, which imageKeepsItsBytes() uses to replace an
    // image under the same name. A short write ends the whole run, because a half-written file
    // would test a different case.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

}  // namespace

class FlashImageTest : public QObject {
    Q_OBJECT

private slots:
    // The accepted case sets version and date to known values and expects to read both back from
    // the loaded bytes. The digest is computed here from the same bytes, so it doesn't rest on the
    // image's own arithmetic.
    void goodImage()
    {
        QTemporaryDir dir;
        FirmwareImage firmware;
        firmware.Version = 261;
        firmware.DateText = "Dec 14 2026 04:25:10";
        const QByteArray bytes = firmware.Build();
        FlashImage::Problem why;
        const auto image = FlashImage::Load(Write(dir, "fw.bin", bytes), &why);
        QVERIFY(image.has_value());
        QCOMPARE(why.Fault, Kind::None);
        QCOMPARE(image->Version(), 261);
        QCOMPARE(image->DateText(), QByteArray("Dec 14 2026 04:25:10"));
        QCOMPARE(image->Bytes(), bytes);
        QCOMPARE(image->Sha256(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
        QCOMPARE(image->Sha256Hex(), QString::fromLatin1(image->Sha256().toHex()));
    }

    // The rows sit around the one accepted size, 131,072 bytes (128 x 1,024). The size rows keep
    // the marker, so the size is the one thing wrong with them; the last row has the right size
    // and lacks the marker.
    void refused_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("marker");
        QTest::addColumn<Kind>("fault");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("detail");
        QTest::newRow("one byte short") << 131071 << true << Kind::WrongSize << "Invalid file size!"
                                        << "holds 131,071 bytes; a KV5 firmware file holds exactly 131,072";
        QTest::newRow("one byte over") << 131073 << true << Kind::WrongSize << "Invalid file size!"
                                       << "holds 131,073 bytes";
        QTest::newRow("far too large") << 1000000 << true << Kind::WrongSize << "Invalid file size!"
                                       << "holds 1,000,000 bytes";
        // A file of 0 bytes is also the wrong size, but it is expected to report NoData with its
        // own message, so the check for an empty file has to win over the size check.
        QTest::newRow("empty") << 0 << true << Kind::NoData << "No flash data loaded!"
                               << "is empty";
        QTest::newRow("not a KV5 file") << 131072 << false << Kind::WrongType
                                        << "Invalid file type (not for Veltrona KV5)!"
                                        << "instead of the KV5 marker 8C A0";
    }

    void refused()
    {
        QFETCH(int, size);
        QFETCH(bool, marker);
        QFETCH(Kind, fault);
        QFETCH(QString, message);
        QFETCH(QString, detail);
        QTemporaryDir dir;
        FirmwareImage firmware;
        firmware.Size = size;
        firmware.Marker = marker;
        FlashImage::Problem why;
        QVERIFY(!FlashImage::Load(Write(dir, "candidate.bin", firmware.Build()), &why));
        QCOMPARE(why.Fault, fault);
        QCOMPARE(why.Message, message);
        // The columns hold a fragment of the detail, so contains() is used instead of an exact
        // comparison, and a failure prints the whole text that came back.
        QVERIFY2(why.Detail.contains(detail), qPrintable(why.Detail));
    }

    // Anything but a regular file is refused before a byte is read: a named
    // pipe with no writer would otherwise block the program for ever.
    void onlyRegularFiles_data()
    {
        // The kind is a plain word that onlyRegularFiles() turns into an object on disk. "missing"
        // matches none of its branches, so nothing is created for that row.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("detail");
        QTest::newRow("missing") << "missing"
                                 << "No such file";
        QTest::newRow("named pipe without a writer") << "fifo"
                                                     << "not a regular file";
        // On Linux, opening the path of a socket fails with ENXIO, whose text starts with "No such
        // device". This row therefore expects the system's reason, where the pipe and the device
        // expect "not a regular file".
        QTest::newRow("socket") << "socket"
                                << "No such device";
        QTest::newRow("folder") << "folder"
                                << "a folder";
        QTest::newRow("character device") << "device"
                                          << "not a regular file";
    }

    void onlyRegularFiles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, detail);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("fw.bin"));
        int listener = -1;
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == QLatin1String("socket")) {
            // No listen() or connection is needed: bind() alone creates the socket's entry in the
            // folder, and that entry is what Load() is given.
            listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(path);
            // The copy stops one byte before the end of sun_path, and the structure was zeroed
            // above, so the name stays terminated.
            std::memcpy(address.sun_path, name.constData(), std::min<size_t>(name.size(), sizeof address.sun_path - 1));
            QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("fw.bin")));
        } else if (kind == QLatin1String("device")) {
            // An existing device is used because creating a device node normally needs root.
            // Reading /dev/zero would go on delivering bytes without an end.
            path = QStringLiteral("/dev/zero");
        }
        FlashImage::Problem why;
        QVERIFY(!FlashImage::Load(path, &why));
        // The socket is closed before the comparisons below, since a failing QCOMPARE returns from
        // the function at once and would leave it open.
        if (listener >= 0)
            ::close(listener);
        QCOMPARE(why.Fault, Kind::NoData);
        QCOMPARE(why.Message, QStringLiteral("No flash data loaded!"));
        QVERIFY2(why.Detail.contains(detail), qPrintable(why.Detail));
    }

    // The image is what was checked: a file replaced or changed after the
    // load changes nothing that is sent or reported.
    void imageKeepsItsBytes()
    {
        QTemporaryDir dir;
        FirmwareImage first;
        first.Seed = 1;
        FirmwareImage second;
        second.Seed = 2;
        const QString path = Write(dir, "fw.bin", first.Build());
        const auto image = FlashImage::Load(path);
        QVERIFY(image.has_value());
        const QByteArray digest = image->Sha256();
        Write(dir, "fw.bin", second.Build());
        // Build() is called again for the expected bytes, so it has to give the same result each
        // time for the same fields. The different seeds are there to make the replaced file differ
        // from the loaded one.
        QCOMPARE(image->Bytes(), first.Build());
        QCOMPARE(image->Sha256(), digest);
        const FlashImage copy = *image;
        QCOMPARE(copy.Bytes(), first.Build());
    }

    void regularFileLimit()
    {
        QTemporaryDir dir;
        const QString path = Write(dir, "big.bin", QByteArray(5000, 'x'));
        // With a limit of 4,096 the read of a 5,000-byte file still counts as Ok: Bytes stops at
        // the limit while FileSize keeps the real size. A caller must compare the two to learn
        // that the file was longer.
        const RegularFile file = RegularFile::Read(path, 4096);
        QVERIFY(file.Ok());
        QCOMPARE(file.Bytes.size(), 4096);
        QCOMPARE(file.FileSize, 5000);
    }

    // What a dock reports as its firmware date may carry trailing zero
    // bytes, line ends or spaces; the file's may too.
    void firmwareDatesCompareTrimmed_data()
    {
        QTest::addColumn<QByteArray>("dock");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("same");
        QTest::newRow("identical") << QByteArray("Dec 14 2026") << QByteArray("Dec 14 2026") << true;
        // The length is given because the constructor would otherwise stop at the first NUL and
        // repeat the row above. Eleven characters of date and two NULs make 13.
        QTest::newRow("dock: trailing NUL") << QByteArray("Dec 14 2026\0\0", 13) << QByteArray("Dec 14 2026") << true;
        QTest::newRow("dock: CR LF") << QByteArray("Dec 14 2026\r\n") << QByteArray("Dec 14 2026") << true;
        QTest::newRow("file: trailing spaces") << QByteArray("Dec 14 2026") << QByteArray("Dec 14 2026  ") << true;
        QTest::newRow("leading space differs") << QByteArray(" Dec 14 2026") << QByteArray("Dec 14 2026") << false;
        QTest::newRow("other date") << QByteArray("Dec 15 2026") << QByteArray("Dec 14 2026") << false;
        // Trimming works at the end only: here the NUL sits after six characters with " 2026"
        // behind it, 12 bytes in all, so it stays and the dates differ.
        QTest::newRow("inner NUL differs") << QByteArray("Dec 14\0 2026", 12) << QByteArray("Dec 14 2026") << false;
    }

    void firmwareDatesCompareTrimmed()
    {
        QFETCH(QByteArray, dock);
        QFETCH(QByteArray, file);
        QFETCH(bool, same);
        ops::DockFirmware firmware;
        firmware.Known = true;
        firmware.Version = 261;
        firmware.Date = dock;
        QCOMPARE(firmware.Matches(261, file), same);
        // The version has to agree as well: 262 against the dock's 261 is refused in every row,
        // also where the dates match.
        QVERIFY(!firmware.Matches(262, file));
    }
};

QTEST_GUILESS_MAIN(FlashImageTest)
#include "test_flash_image.moc"
