// Firmware upload end to end over loopback TCP: kernel load and flash
// programming against the simulated dock, and what each fault leaves behind.

#include "../link/LinkRig.h"

#include "platform/Pacing.h"
#include "platform/Wait.h"
#include "testing/FirmwareImage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using sim::Channel;
using sim::Reply;

namespace {

constexpr int kAddressBlock = 6;

QByteArray Sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QByteArray Resource(const char* name)
{
    QFile file(QString::fromLatin1(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Progress {
    int Total;
    int Remain;
    bool operator==(const Progress&) const = default;
};

// A rig with a firmware file and a record of the upload's progress and link events.
struct UploadRig : LinkRig {
    UploadRig()
        : LinkRig(kAddressBlock)
    {
        FirmwareImage firmware;
        firmware.Version = 261;
        firmware.DateText = "Dec 14 2026 04:25:10";
        firmware.Seed = 7;
        Image = firmware.Build();
        Dock.FlashFileName = WriteFile("firmware.bin", Image);
        Dock.SetTimerInterval(1500);
        QObject::connect(&Dock, &TVeltronaKV5Dock::OnFlashProgress, [this](QObject*, int total, int remain) {
            Seen << Progress{total, remain};
        });
        QObject::connect(&Dock, &TVeltronaKV5Dock::OnTCPClosed, [this] { ++Closed; });
    }

    QString WriteFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = Dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    QTemporaryDir Dir;
    QByteArray Image;
    QList<Progress> Seen;
    int Closed = 0;
};

enum class Fault {
    LdkRefused,
    LdkSilent,
    Piece1Dropped,
    PgrRefused,
    LkrRefusedThrice,
    LkrAcceptedThirdTime,
    Piece2Dropped,
    ErsRefused,
    ErsSilent,
    ImageDroppedEarly,
    ImageDroppedMidway,
    ImageDroppedAtEnd,
    ControlDroppedDuringImage,
    NoAcknowledgements,
    OversizedAckPackets,
    TinyAckPackets,
    EraseErrorPacket,
    WriteErrorPacket,
    RstRefused,
    RstSilent,
};

}  // namespace

Q_DECLARE_METATYPE(Fault)

class UploadTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { platform::SetPacingScale(0.02); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    void wholeUpload()
    {
        UploadRig rig;
        QVERIFY(rig.Enable());
        const int timeOut = rig.Dock.ReadTimerInterval();

        QVERIFY(rig.Dock.LoadKernel());
        const QList<Progress> kernelProgress{{2304, 1280}, {2304, 256}, {2304, 0}, {1792, 768}, {1792, 0}, {4096, 0}};
        QCOMPARE(rig.Seen, kernelProgress);
        QVERIFY(rig.Dock.IsEnabled());

        rig.Seen.clear();
        QVERIFY(rig.Dock.ProgramFlash());
        QCOMPARE(rig.Seen.size(), 129);
        for (int i = 0; i < 128; ++i)
            QCOMPARE(rig.Seen[i], (Progress{131072, 131072 - 1024 * (i + 1)}));
        QCOMPARE(rig.Seen.last(), (Progress{131072, 0}));

        // What the dock holds is exactly what was sent.
        const QByteArray kernel = Resource(":/kernels/KV5TCPKERNEL");
        QCOMPARE(kernel.size(), 4096);
        auto& dock = rig.Sim.dock();
        QCOMPARE(Sha256(dock.kernelPiece1()), Sha256(kernel.left(2304)));
        QCOMPARE(Sha256(dock.kernelPiece2()), Sha256(kernel.mid(2304)));
        QVERIFY(dock.imageComplete());
        QCOMPARE(dock.imageSha256(), Sha256(rig.Image));
        QCOMPARE(dock.resetCount(), 1);
        QCOMPARE(rig.Sim.commands(), QList<QByteArray>({"LDK", "PGR", "LKR", "ERS", "RST"}));

        QCOMPARE(rig.Dock.FlashAckCount, 1024);
        QVERIFY(!rig.Dock.FlashMode);
        QVERIFY(!rig.Dock.IsEnabled());
        QCOMPARE(rig.Closed, 1);
        QCOMPARE(rig.Dock.ReadTimerInterval(), timeOut);
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    // A later command, and a later upload, wait no longer than before.
    void secondUploadKeepsTheTimeOut()
    {
        UploadRig rig;
        const int timeOut = rig.Dock.ReadTimerInterval();
        for (int round = 0; round < 2; ++round) {
            QVERIFY(rig.Enable());
            QVERIFY(rig.Dock.LoadKernel());
            QVERIFY(rig.Dock.ProgramFlash());
            QCOMPARE(rig.Dock.ReadTimerInterval(), timeOut);
        }
        QCOMPARE(rig.Sim.dock().resetCount(), 2);
    }

    // The dock restarts at once after acknowledging "RST": the upload succeeded.
    void dockRestartsRightAfterAcknowledgingReset()
    {
        UploadRig rig;
        QVERIFY(rig.Enable());
        QObject::connect(&rig.Sim, &sim::DockSimulator::commandReceived, &rig.Sim, [&rig](const QByteArray& c) {
            if (c == "RST")
                QTimer::singleShot(0, &rig.Sim, [&rig] { rig.Sim.resetConnection(Channel::Control); });
        });

        QVERIFY(rig.Dock.LoadKernel());
        QVERIFY(rig.Dock.ProgramFlash());
        QVERIFY(!rig.Dock.IsEnabled());
        QCOMPARE(rig.Sim.dock().imageSha256(), Sha256(rig.Image));
    }

    void fileRejectedBeforeAnythingIsSent_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("marker");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("message");
        QTest::newRow("one byte short") << 131071 << true << true << "Invalid file size!";
        QTest::newRow("one byte over") << 131073 << true << true << "Invalid file size!";
        QTest::newRow("far too large") << 1000000 << true << true << "Invalid file size!";
        QTest::newRow("empty") << 0 << true << true << "Invalid file size!";
        QTest::newRow("missing") << 131072 << true << false << "Invalid file size!";
        QTest::newRow("not a KV5 file") << 131072 << false << true << "Invalid file type (not for Veltrona KV5)!";
    }

    void fileRejectedBeforeAnythingIsSent()
    {
        QFETCH(int, size);
        QFETCH(bool, marker);
        QFETCH(bool, exists);
        QFETCH(QString, message);
        UploadRig rig;
        QVERIFY(rig.Enable());
        FirmwareImage firmware;
        firmware.Size = size;
        firmware.Marker = marker;
        rig.Dock.FlashFileName =
            exists ? rig.WriteFile("candidate.bin", firmware.Build()) : rig.Dir.filePath("absent.bin");

        QVERIFY(!rig.Dock.ProgramFlash());
        QCOMPARE(rig.Messages.Messages(), QStringList{message});
        QVERIFY(!rig.Dock.FlashMode);
        platform::ProcessMessages();
        QVERIFY(rig.Sim.commands().isEmpty());
        QCOMPARE(rig.Sim.received(Channel::Data).size(), 0);
        QVERIFY(rig.Dock.IsEnabled());
    }

    void faults_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("kernelLoads");
        QTest::addColumn<bool>("flashProgrammed");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("linkOpenAfter");
        QTest::addColumn<bool>("imageComplete");

        const QStringList none;
        // Kernel load: programming is not tried when the load fails.
        QTest::newRow("LDK refused") << Fault::LdkRefused << false << false << none << true << false;
        QTest::newRow("LDK unanswered") << Fault::LdkSilent << false << false << none << true << false;
        QTest::newRow("link lost in piece 1") << Fault::Piece1Dropped << false << false << none << false << false;
        QTest::newRow("PGR refused") << Fault::PgrRefused << false << false << QStringList{"Failed PGR!"} << true
                                     << false;
        QTest::newRow("LKR refused three times") << Fault::LkrRefusedThrice << false << false << none << true << false;
        QTest::newRow("LKR accepted the third time")
            << Fault::LkrAcceptedThirdTime << true << true << none << false << true;
        QTest::newRow("link lost in piece 2")
            << Fault::Piece2Dropped << false << false << QStringList{"Kernel Loading Error"} << false << false;
        // Flash programming.
        QTest::newRow("ERS refused") << Fault::ErsRefused << true << false << QStringList{"Failed to erase flash!"}
                                     << true << false;
        QTest::newRow("ERS unanswered") << Fault::ErsSilent << true << false << QStringList{"Failed to erase flash!"}
                                        << true << false;
        QTest::newRow("data link lost early in the image")
            << Fault::ImageDroppedEarly << true << false << none << false << false;
        QTest::newRow("data link lost midway") << Fault::ImageDroppedMidway << true << false << none << false << false;
        QTest::newRow("data link lost in the last piece")
            << Fault::ImageDroppedAtEnd << true << false << none << false << false;
        QTest::newRow("control link lost during the image")
            << Fault::ControlDroppedDuringImage << true << false << none << false << false;
        QTest::newRow("no acknowledgements") << Fault::NoAcknowledgements << true << true << none << false << true;
        QTest::newRow("acknowledgements of 100 bytes")
            << Fault::OversizedAckPackets << true << true << none << false << true;
        QTest::newRow("acknowledgements of 2 bytes") << Fault::TinyAckPackets << true << true << none << false << true;
        QTest::newRow("erase error reported")
            << Fault::EraseErrorPacket << true << true << QStringList{"Error erasing Flash!"} << false << true;
        QTest::newRow("write error reported")
            << Fault::WriteErrorPacket << true << true << QStringList{"Error writing Flash!"} << false << true;
        QTest::newRow("RST refused") << Fault::RstRefused << true << false << none << true << true;
        QTest::newRow("RST unanswered") << Fault::RstSilent << true << false << none << true << true;
    }

    void faults()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, kernelLoads);
        QFETCH(bool, flashProgrammed);
        QFETCH(QStringList, messages);
        QFETCH(bool, linkOpenAfter);
        QFETCH(bool, imageComplete);
        UploadRig rig;
        QVERIFY(rig.Enable());
        const int timeOut = 600;
        rig.Dock.SetTimerInterval(timeOut);
        auto& dock = rig.Sim.dock();
        const qint64 kernelBytes = 4096;

        switch (fault) {
        case Fault::LdkRefused:
            rig.Sim.setReply("LDK", Reply::nak());
            break;
        case Fault::LdkSilent:
            rig.Sim.setReply("LDK", Reply::silent());
            break;
        case Fault::Piece1Dropped:
            rig.Sim.dropAfterBytes(Channel::Data, 1000);
            break;
        case Fault::PgrRefused:
            rig.Sim.setReply("PGR", Reply::nak());
            break;
        case Fault::LkrRefusedThrice:
            rig.Sim.setReply("LKR", Reply::nak());
            break;
        case Fault::LkrAcceptedThirdTime:
            rig.Sim.setReplyOnce("LKR", Reply::nak());
            rig.Sim.setReplyOnce("LKR", Reply::nak());
            break;
        case Fault::Piece2Dropped:
            rig.Sim.dropAfterBytes(Channel::Data, 2304 + 500);
            break;
        case Fault::ErsRefused:
            rig.Sim.setReply("ERS", Reply::nak());
            break;
        case Fault::ErsSilent:
            rig.Sim.setReply("ERS", Reply::silent());
            break;
        case Fault::ImageDroppedEarly:
            dock.dropAfterImageBytes(Channel::Data, 1);
            break;
        case Fault::ImageDroppedMidway:
            dock.dropAfterImageBytes(Channel::Data, 65536 + 17);
            break;
        case Fault::ImageDroppedAtEnd:
            dock.dropAfterImageBytes(Channel::Data, 131072 - 5);
            break;
        case Fault::ControlDroppedDuringImage:
            dock.dropAfterImageBytes(Channel::Control, 40000);
            break;
        case Fault::NoAcknowledgements:
            dock.setAcknowledgeImage(false);
            break;
        case Fault::OversizedAckPackets:
            dock.setAckPacketSize(100);
            break;
        case Fault::TinyAckPackets:
            dock.setAckPacketSize(2);
            break;
        case Fault::EraseErrorPacket:
            dock.injectAckError('B', 3);
            break;
        case Fault::WriteErrorPacket:
            dock.injectAckError('F', 5);
            break;
        case Fault::RstRefused:
            rig.Sim.setReply("RST", Reply::nak());
            break;
        case Fault::RstSilent:
            rig.Sim.setReply("RST", Reply::silent());
            break;
        }

        const bool loaded = rig.Dock.LoadKernel();
        QCOMPARE(loaded, kernelLoads);
        bool programmed = false;
        if (loaded)
            programmed = rig.Dock.ProgramFlash();

        QCOMPARE(programmed, flashProgrammed);
        QCOMPARE(rig.Messages.Messages(), messages);
        QVERIFY(!rig.Dock.FlashMode);
        QCOMPARE(rig.Dock.IsEnabled(), linkOpenAfter);
        QCOMPARE(rig.Dock.ReadTimerInterval(), timeOut);
        QTRY_COMPARE(dock.imageComplete(), imageComplete);
        if (imageComplete)
            QCOMPARE(dock.imageSha256(), Sha256(rig.Image));
        if (!loaded && fault != Fault::Piece2Dropped)
            QVERIFY(rig.Sim.received(Channel::Data).size() < kernelBytes);
        if (fault == Fault::LkrRefusedThrice)
            QCOMPARE(rig.Sim.commands(), QList<QByteArray>({"LDK", "PGR", "LKR", "LKR", "LKR"}));
        if (fault == Fault::OversizedAckPackets || fault == Fault::NoAcknowledgements)
            QCOMPARE(rig.Dock.FlashAckCount, 0);
        // Two-byte packets are dropped when they arrive alone; TCP may join some.
        if (fault == Fault::TinyAckPackets)
            QVERIFY(rig.Dock.FlashAckCount < 1024);
    }
};

QTEST_GUILESS_MAIN(UploadTest)
#include "test_upload.moc"
