// Firmware upload end to end, over loopback TCP and over the virtual USB bus:
// kernel load and flash programming against the simulated dock, and what each
// fault leaves behind.

#include "testing/LinkRig.h"

#include "platform/Pacing.h"
#include "platform/TcpClientSocket.h"
#include "platform/Wait.h"
#include "tools/FirmwareImage.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>

using sim::Channel;
using sim::Reply;

namespace {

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
    explicit UploadRig(Transport via = Transport::Tcp)
        : LinkRig(via)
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
    RestartAtOnceDataFirst,
    RestartAtOnceControlFirst,
    ResetBothAfterRst,
    DataNotTakenForAWhile,
    DataNeverTakenAgain,
    KernelPiece2NeverTaken,
};

// Where a dock that stops taking user data stops, and for how long it stops
// when it goes on: well within the stall rule of either link at the tests'
// pacing, yet long enough for writes to time out meanwhile.
constexpr qint64 StallAtImageByte = 36864;
constexpr int StallMs = 100;

// Small socket buffers on the user-data connection, so that the host's
// sending stalls soon after the dock stops reading. Before the link opens.
void SmallDataBuffers(LinkRig& rig)
{
    rig.Tcp().setReceiveBufferSize(Channel::Data, 4096);
    rig.Dock.DataSocket->SetSendBufferSize(4096);
}

// The blocks that contain Letter, among those the component takes for
// acknowledgements.
int BlocksWith(const QList<QByteArray>& blocks, char letter, Transport via)
{
    return int(std::count_if(blocks.begin(), blocks.end(), [letter, via](const QByteArray& b) {
        return b.contains(letter) && b.size() < 100 && (via == Transport::Usb || b.size() > 2);
    }));
}

}  // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(sim::DockProtocol::LinkEnd)

class UploadTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { platform::SetPacingScale(0.02); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    // TCP only: over USB the kernel goes out whole on the pipe, with its own
    // progress (test_dock_over_usb, wholeUpload).
    void wholeUpload()
    {
        UploadRig rig(Transport::Tcp);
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
        auto& dock = rig.Sim();
        QCOMPARE(Sha256(dock.kernelPiece1()), Sha256(kernel.left(2304)));
        QCOMPARE(Sha256(dock.kernelPiece2()), Sha256(kernel.mid(2304)));
        QVERIFY(dock.imageComplete());
        QCOMPARE(dock.imageSha256(), Sha256(rig.Image));
        QCOMPARE(dock.resetCount(), 1);
        QCOMPARE(rig.Sim().commands(), QList<QByteArray>({"LDK", "PGR", "LKR", "ERS", "RST"}));

        QCOMPARE(rig.Dock.FlashAckCount, 1024);
        QVERIFY(!rig.Dock.FlashMode);
        QVERIFY(!rig.Dock.IsEnabled());
        QCOMPARE(rig.LinkLost(), 1);
        QCOMPARE(rig.Dock.ReadTimerInterval(), timeOut);
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    // A later command, and a later upload, wait no longer than before.
    void secondUploadKeepsTheTimeOut_data() { AddTransportRows(); }
    void secondUploadKeepsTheTimeOut()
    {
        QFETCH(Transport, transport);
        UploadRig rig(transport);
        const int timeOut = rig.Dock.ReadTimerInterval();
        for (int round = 0; round < 2; ++round) {
            QVERIFY(rig.Enable());
            QVERIFY(rig.Dock.LoadKernel());
            QVERIFY(rig.Dock.ProgramFlash());
            QCOMPARE(rig.Dock.ReadTimerInterval(), timeOut);
        }
        QCOMPARE(rig.Sim().resetCount(), 2);
    }

    // The dock restarts at once after acknowledging "RST": the upload
    // succeeded. Over TCP the dock resets the control connection as soon as
    // its reply has gone out; over USB it leaves the bus as soon as the host
    // has taken the reply from its pipe.
    void dockRestartsRightAfterAcknowledgingReset_data() { AddTransportRows(); }
    void dockRestartsRightAfterAcknowledgingReset()
    {
        QFETCH(Transport, transport);
        UploadRig rig(transport);
        QVERIFY(rig.Enable());
        const auto restart = [&rig] {
            QTimer::singleShot(0, &rig.Sim(), [&rig] { rig.DropLink(Channel::Control, LinkRig::Drop::Reset); });
        };
        if (transport == Transport::Tcp) {
            QObject::connect(&rig.Sim(), &sim::DockProtocol::commandReceived, &rig.Sim(),
                             [restart](const QByteArray& c) {
                                 if (c == "RST")
                                     restart();
                             });
        } else {
            QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugRcvControlData, &rig.Sim(), [&rig, restart] {
                if (rig.Sim().commands().value(rig.Sim().commands().size() - 1) == "RST")
                    restart();
            });
        }

        QVERIFY(rig.Dock.LoadKernel());
        QVERIFY(rig.Dock.ProgramFlash());
        QVERIFY(!rig.Dock.IsEnabled());
        QCOMPARE(rig.Sim().imageSha256(), Sha256(rig.Image));
    }

    void fileRejectedBeforeAnythingIsSent_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("marker");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("message");
        for (Transport via : {Transport::Tcp, Transport::Usb}) {
            const char* on = TransportName(via);
            QTest::addRow("%s: one byte short", on) << via << 131071 << true << true << "Invalid file size!";
            QTest::addRow("%s: one byte over", on) << via << 131073 << true << true << "Invalid file size!";
            QTest::addRow("%s: far too large", on) << via << 1000000 << true << true << "Invalid file size!";
            QTest::addRow("%s: empty", on) << via << 0 << true << true << "Invalid file size!";
            QTest::addRow("%s: missing", on) << via << 131072 << true << false << "Invalid file size!";
            QTest::addRow("%s: not a KV5 file", on)
                << via << 131072 << false << true << "Invalid file type (not for Veltrona KV5)!";
        }
    }

    void fileRejectedBeforeAnythingIsSent()
    {
        QFETCH(Transport, transport);
        QFETCH(int, size);
        QFETCH(bool, marker);
        QFETCH(bool, exists);
        QFETCH(QString, message);
        UploadRig rig(transport);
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
        QVERIFY(rig.Sim().commands().isEmpty());
        QCOMPARE(rig.Sim().received(Channel::Data).size(), 0);
        QVERIFY(rig.Dock.IsEnabled());
    }

    void faults_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("kernelLoads");
        QTest::addColumn<bool>("flashProgrammed");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("linkOpenAfter");
        QTest::addColumn<bool>("imageComplete");
        QTest::addColumn<bool>("resetSent");            // the dock got "RST"
        QTest::addColumn<bool>("resetUnacknowledged");  // FlashResetUnacknowledged

        const QStringList none;
        for (Transport via : {Transport::Tcp, Transport::Usb}) {
            const auto row = [via](const char* name) { return &QTest::addRow("%s: %s", TransportName(via), name); };
            const bool tcp = via == Transport::Tcp;
            // Kernel load: programming is not tried when the load fails.
            *row("LDK refused") << via << Fault::LdkRefused << false << false << none << true << false << false
                                << false;
            *row("LDK unanswered") << via << Fault::LdkSilent << false << false << none << true << false << false
                                   << false;
            *row("link lost in piece 1") << via << Fault::Piece1Dropped << false << false << none << false << false
                                         << false << false;
            *row("PGR refused") << via << Fault::PgrRefused << false << false << QStringList{"Failed PGR!"} << true
                                << false << false << false;
            *row("LKR refused three times")
                << via << Fault::LkrRefusedThrice << false << false << none << true << false << false << false;
            *row("LKR accepted the third time")
                << via << Fault::LkrAcceptedThirdTime << true << true << none << false << true << true << false;
            *row("link lost in piece 2") << via << Fault::Piece2Dropped << false << false
                                         << QStringList{"Kernel Loading Error"} << false << false << false << false;
            // Flash programming.
            *row("ERS refused") << via << Fault::ErsRefused << true << false << QStringList{"Failed to erase flash!"}
                                << true << false << false << false;
            *row("ERS unanswered") << via << Fault::ErsSilent << true << false << QStringList{"Failed to erase flash!"}
                                   << true << false << false << false;
            *row("data link lost early in the image")
                << via << Fault::ImageDroppedEarly << true << false << none << false << false << false << false;
            *row("data link lost midway")
                << via << Fault::ImageDroppedMidway << true << false << none << false << false << false << false;
            *row("data link lost in the last piece")
                << via << Fault::ImageDroppedAtEnd << true << false << none << false << false << false << false;
            *row("control link lost during the image")
                << via << Fault::ControlDroppedDuringImage << true << false << none << false << false << false << false;
            *row("no acknowledgements") << via << Fault::NoAcknowledgements << true << true << none << false << true
                                        << true << false;
            *row("acknowledgements of 100 bytes")
                << via << Fault::OversizedAckPackets << true << true << none << false << true << true << false;
            *row("erase error reported") << via << Fault::EraseErrorPacket << true << true
                                         << QStringList{"Error erasing Flash!"} << false << true << true << false;
            *row("write error reported") << via << Fault::WriteErrorPacket << true << true
                                         << QStringList{"Error writing Flash!"} << false << true << true << false;
            // A refused or unanswered "RST" after a whole, acknowledged image:
            // the dock may have lost its reply, so the upload may have taken.
            // A refusal is an answer: the dock did not restart, nothing was lost.
            *row("RST refused") << via << Fault::RstRefused << true << false << none << true << true << true << false;
            *row("RST unanswered") << via << Fault::RstSilent << true << false << none << true << true << true << true;
            // A dock that reboots into its new firmware right after its "ACK"
            // of "RST". Over USB it leaves the bus as soon as it has queued
            // the reply; the order of the channels is TCP's alone.
            *row(tcp ? "dock restarts at once after ACK of RST, closing data first"
                     : "dock restarts at once after ACK of RST, leaving the bus right after queueing it")
                << via << Fault::RestartAtOnceDataFirst << true << true << none << false << true << true << false;
            if (tcp)
                *row("dock restarts at once after ACK of RST, closing control first")
                    << via << Fault::RestartAtOnceControlFirst << true << true << none << false << true << true
                    << false;
            // It resets both instead: the reply is lost for good.
            *row("reset both connections after ACK of RST")
                << via << Fault::ResetBothAfterRst << true << false << none << false << true << true << true;
            // A dock that stops taking user data for a while loses nothing.
            *row("user data not taken for a while, then taken")
                << via << Fault::DataNotTakenForAWhile << true << true << none << false << true << true << false;
            // One that never takes it again ends the upload within the link's
            // stall rule, before "RST": over USB the transfer stalls with bytes
            // still queued; over TCP the link closes the data connection.
            *row("user data never taken again at image byte 36,864")
                << via << Fault::DataNeverTakenAgain << true << false << (tcp ? none : QStringList{"Programming Error"})
                << !tcp << false << false << false;
            // Over USB the piece never drains; over TCP it goes into the
            // sockets' buffers, and the dock, still waiting for it, refuses "ERS".
            *row("kernel piece 2 never taken") << via << Fault::KernelPiece2NeverTaken << tcp << false
                                               << QStringList{tcp ? "Failed to erase flash!" : "Kernel Loading Error"}
                                               << true << false << false << false;
        }
        // TCP only: two-byte packets are dropped on TCP alone; over USB every
        // packet of one or two bytes counts.
        QTest::newRow("TCP: acknowledgements of 2 bytes") << Transport::Tcp << Fault::TinyAckPackets << true << true
                                                          << QStringList() << false << true << true << false;
    }

    void faults()
    {
        QFETCH(Transport, transport);
        QFETCH(Fault, fault);
        QFETCH(bool, kernelLoads);
        QFETCH(bool, flashProgrammed);
        QFETCH(QStringList, messages);
        QFETCH(bool, linkOpenAfter);
        QFETCH(bool, imageComplete);
        QFETCH(bool, resetSent);
        QFETCH(bool, resetUnacknowledged);
        UploadRig rig(transport);
        const bool stallsData = fault == Fault::DataNotTakenForAWhile || fault == Fault::DataNeverTakenAgain;
        if (transport == Transport::Tcp && stallsData)
            SmallDataBuffers(rig);
        QVERIFY(rig.Enable());
        const int timeOut = 600;
        rig.Dock.SetTimerInterval(timeOut);
        auto& dock = rig.Sim();
        const qint64 kernelBytes = 4096;

        switch (fault) {
        case Fault::LdkRefused:
            dock.setReply("LDK", Reply::nak());
            break;
        case Fault::LdkSilent:
            dock.setReply("LDK", Reply::silent());
            break;
        case Fault::Piece1Dropped:
            rig.DropAfterBytes(Channel::Data, 1000);
            break;
        case Fault::PgrRefused:
            dock.setReply("PGR", Reply::nak());
            break;
        case Fault::LkrRefusedThrice:
            dock.setReply("LKR", Reply::nak());
            break;
        case Fault::LkrAcceptedThirdTime:
            dock.setReplyOnce("LKR", Reply::nak());
            dock.setReplyOnce("LKR", Reply::nak());
            break;
        case Fault::Piece2Dropped:
            rig.DropAfterBytes(Channel::Data, 2304 + 500);
            break;
        case Fault::ErsRefused:
            dock.setReply("ERS", Reply::nak());
            break;
        case Fault::ErsSilent:
            dock.setReply("ERS", Reply::silent());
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
            dock.setReply("RST", Reply::nak());
            break;
        case Fault::RstSilent:
            dock.setReply("RST", Reply::silent());
            break;
        case Fault::RestartAtOnceDataFirst:
            dock.setLinkEndAfterAck("RST", sim::DockProtocol::LinkEnd::CloseDataFirst);
            break;
        case Fault::RestartAtOnceControlFirst:
            dock.setLinkEndAfterAck("RST", sim::DockProtocol::LinkEnd::CloseControlFirst);
            break;
        case Fault::ResetBothAfterRst:
            dock.setLinkEndAfterAck("RST", sim::DockProtocol::LinkEnd::ResetBoth);
            break;
        case Fault::DataNotTakenForAWhile:
            dock.stallDataAfterImageBytes(StallAtImageByte, StallMs);
            break;
        case Fault::DataNeverTakenAgain:
            dock.stallDataAfterImageBytes(StallAtImageByte, -1);
            break;
        case Fault::KernelPiece2NeverTaken:
            QObject::connect(&dock, &sim::SimulatedKv5Dock::bootStateChanged, &dock, [&dock](auto state) {
                if (state == sim::SimulatedKv5Dock::BootState::LoadingKernelPiece2)
                    dock.stallData(-1);
            });
            break;
        }

        QSignalSpy stalls(&dock, &sim::SimulatedKv5Dock::dataStalled);
        qint64 stalledAt = -1;
        QObject::connect(&dock, &sim::SimulatedKv5Dock::dataStalled, &dock,
                         [&dock, &stalledAt] { stalledAt = dock.image().size(); });

        const bool loaded = rig.Dock.LoadKernel();
        QCOMPARE(loaded, kernelLoads);
        bool programmed = false;
        if (loaded)
            programmed = rig.Dock.ProgramFlash();

        QCOMPARE(programmed, flashProgrammed);
        const QStringList shown = rig.Messages.Messages();
        if (transport == Transport::Usb && fault == Fault::Piece1Dropped && !shown.isEmpty()) {
            // A known race over USB: when the device notices its removal only
            // after the component has checked the link, the load goes on to
            // "PGR" and ends there, blaming the command.
            QCOMPARE(shown, QStringList({"Send Error, Dock not Enabled!", "Failed PGR!"}));
        } else {
            QCOMPARE(shown, messages);
        }
        QVERIFY(!rig.Dock.FlashMode);
        QCOMPARE(rig.Dock.IsEnabled(), linkOpenAfter);
        QCOMPARE(rig.Dock.ReadTimerInterval(), timeOut);
        QTRY_COMPARE(dock.imageComplete(), imageComplete);
        if (imageComplete)
            QCOMPARE(dock.imageSha256(), Sha256(rig.Image));
        QCOMPARE(dock.commands().contains("RST"), resetSent);
        QCOMPARE(rig.Dock.FlashResetUnacknowledged, resetUnacknowledged);
        if (stallsData) {
            // The dock did stop, at that byte, and over USB the host's writes
            // timed out meanwhile.
            QCOMPARE(stalls.size(), 1);
            QCOMPARE(stalledAt, StallAtImageByte);
            if (transport == Transport::Usb)
                QVERIFY(rig.Bus().StalledWrites(LinkRig::UsbPath, 0) > 0);
        }
        if (fault == Fault::DataNeverTakenAgain) {
            QCOMPARE(dock.image().size(), StallAtImageByte);
            QVERIFY(dock.isDataStalled());
        }
        if (fault == Fault::KernelPiece2NeverTaken)
            QVERIFY(dock.kernelPiece2().isEmpty());
        if (!loaded && fault != Fault::Piece2Dropped)
            QVERIFY(rig.Sim().received(Channel::Data).size() < kernelBytes);
        if (fault == Fault::LkrRefusedThrice)
            QCOMPARE(rig.Sim().commands(), QList<QByteArray>({"LDK", "PGR", "LKR", "LKR", "LKR"}));
        if (fault == Fault::OversizedAckPackets || fault == Fault::NoAcknowledgements)
            QCOMPARE(rig.Dock.FlashAckCount, 0);
        // Two-byte packets are dropped when they arrive alone; TCP may join some.
        if (fault == Fault::TinyAckPackets)
            QVERIFY(rig.Dock.FlashAckCount < 1024);
    }

    void flashErrorsAreCounted_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<char>("letter");
        QTest::addColumn<QList<int>>("packets");  // acknowledgement packets that carry it
        QList<int> every;
        for (int i = 0; i < 64; ++i)
            every << i;
        for (Transport via : {Transport::Tcp, Transport::Usb}) {
            const char* on = TransportName(via);
            QTest::addRow("%s: write errors (F) in every acknowledgement", on) << via << 'F' << every;
            QTest::addRow("%s: write errors in packets 0 and 63", on) << via << 'F' << QList<int>{0, 63};
            QTest::addRow("%s: erase errors (B) in three packets", on) << via << 'B' << QList<int>{1, 2, 40};
        }
    }

    // Every acknowledgement block that reports an error is counted and shown,
    // and the upload goes on. Over USB each packet is a block of its own; TCP
    // may join packets that come together, which then count once.
    void flashErrorsAreCounted()
    {
        QFETCH(Transport, transport);
        QFETCH(char, letter);
        QFETCH(QList<int>, packets);
        UploadRig rig(transport);
        QVERIFY(rig.Enable());
        rig.Sim().setAckPacketGap(2);
        for (int packet : packets)
            rig.Sim().injectAckError(letter, packet);
        QList<QByteArray> blocks;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugRcvUserData,
                         [&blocks](QObject*, const QByteArray& data) { blocks << data; });

        QVERIFY(rig.Dock.LoadKernel());
        blocks.clear();
        QVERIFY(rig.Dock.ProgramFlash());

        // The blocks that carried the letter: as the host read them over TCP;
        // over USB each packet of the dock is a transfer of its own.
        const int reported =
            BlocksWith(transport == Transport::Tcp ? blocks : rig.Sim().ackPackets(), letter, transport);
        const int& counted = letter == 'F' ? rig.Dock.FlashWriteErrors : rig.Dock.FlashEraseErrors;
        const int& other = letter == 'F' ? rig.Dock.FlashEraseErrors : rig.Dock.FlashWriteErrors;
        QCOMPARE(counted, reported);
        QCOMPARE(other, 0);
        if (transport == Transport::Usb)
            QCOMPARE(counted, int(packets.size()));
        else
            QVERIFY(counted >= 1 && counted <= packets.size());
        const QString text =
            letter == 'F' ? QStringLiteral("Error writing Flash!") : QStringLiteral("Error erasing Flash!");
        QCOMPARE(rig.Messages.Messages(), QStringList(counted, text));
        QCOMPARE(rig.Dock.FlashAckCount, 1024);
        QCOMPARE(rig.Sim().imageSha256(), Sha256(rig.Image));

        // A later upload counts afresh.
        rig.Sim().clearAckErrors();
        QVERIFY(rig.Enable());
        QVERIFY(rig.Dock.LoadKernel());
        QVERIFY(rig.Dock.ProgramFlash());
        QCOMPARE(rig.Dock.FlashWriteErrors, 0);
        QCOMPARE(rig.Dock.FlashEraseErrors, 0);
    }

    void resetOfADockThatRestartsAtOnce_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<sim::DockProtocol::LinkEnd>("how");
        using LinkEnd = sim::DockProtocol::LinkEnd;
        QTest::newRow("TCP: data closed first") << Transport::Tcp << LinkEnd::CloseDataFirst;
        QTest::newRow("TCP: control closed first") << Transport::Tcp << LinkEnd::CloseControlFirst;
        QTest::newRow("USB: off the bus once the reply is queued") << Transport::Usb << LinkEnd::CloseDataFirst;
    }

    // The dock writes its "ACK" of "RST" and ends both links at once: the
    // host finds the reply and the end of the link together, in either order.
    // Which it handles first is a race, so it is run many times; the reply
    // must win every time.
    void resetOfADockThatRestartsAtOnce()
    {
        QFETCH(Transport, transport);
        QFETCH(sim::DockProtocol::LinkEnd, how);
        constexpr int Rounds = 20;
        int acknowledged = 0;
        for (int round = 0; round < Rounds; ++round) {
            LinkRig rig(transport);
            rig.Sim().setReply("RST", Reply::ack());
            rig.Sim().setLinkEndAfterAck("RST", how);
            QVERIFY(rig.Enable());
            if (rig.Dock.ExecuteCommand("RST"))
                ++acknowledged;
            QTRY_VERIFY(!rig.Dock.IsEnabled());
            QCOMPARE(rig.Sim().commands(), QList<QByteArray>{"RST"});
        }
        QCOMPARE(acknowledged, Rounds);
    }
};

QTEST_GUILESS_MAIN(UploadTest)
#include "test_upload.moc"
