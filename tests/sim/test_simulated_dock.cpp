// Self-test of the simulated KV5 dock model, driven over TCP by plain sockets on
// loopback addresses of its own: boot sequence, flash acknowledgements and their faults, configuration
// memory and the small status commands.

#include "testing/BlockClient.h"
#include "testing/LoopbackAddresses.h"

#include "sim/DockSimulator.h"
#include "sim/Reply.h"
#include "sim/SimulatedKv5Dock.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <numeric>

using sim::Channel;
using sim::DockSimulator;
using sim::Reply;
using sim::SimulatedKv5Dock;
using BootState = sim::SimulatedKv5Dock::BootState;

namespace {

// Fills a buffer so that misplaced or repeated blocks show up. `i * 13` alone repeats every 256
// bytes; the `i / 257` term shifts each later stretch. With seed 5, byte 0 is 5 and byte 1 is 18,
// while byte 257 is 13 + 1 + 5 = 19.
QByteArray pattern(int size, int seed)
{
    // The buffer starts uninitialized, so the loop has to write every byte of it.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 13 + i / 257 + seed) & 0xff);
    return bytes;
}

// Piece 1 takes the first 2,304 bytes of this and piece 2 the other 1,792. The seeds of kernel and
// image differ, so one cannot pass for the other in a comparison.
const QByteArray kKernel = pattern(4096, 5);
const QByteArray kImage = pattern(SimulatedKv5Dock::kImageSize, 91);

QByteArray sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// `count` packets of `size` bytes, then one of `last` bytes (none when 0).
QList<int> packetSizes(int count, int size, int last = 0)
{
    // Parentheses matter here: they make `count` copies of `size`, where braces would make a list
    // of just the two numbers. `packetSizes(102, 10, 4)` gives 102 tens and a 4, together 1,024.
    QList<int> sizes(count, size);
    if (last > 0)
        sizes.append(last);
    return sizes;
}

QList<int> sizesOf(const QList<QByteArray>& packets)
{
    QList<int> sizes;
    for (const QByteArray& packet : packets)
        sizes.append(int(packet.size()));
    return sizes;
}

// The happy path, step by step; a test runs the first few of them.
enum Step { Ldk, Piece1, Pgr, Lkr, Piece2, Ers, Image, Rst, StepCount };

}  // namespace

// Qt Test runs init() and cleanup() around each test function and around each of its data rows, so
// every row starts with a new simulator, two new connections and empty logs.
class TestSimulatedDock : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void bootSequenceTakesTheImage_data();
    void bootSequenceTakesTheImage();
    void outOfOrderCommandsAreRefused_data();
    void outOfOrderCommandsAreRefused();
    void ldkStartsOverAndStrayDataIsCounted();
    void scriptedLkrAttemptsLeaveTheModelAlone();

    void ackPackets_data();
    void ackPackets();
    void injectedErrorLetters_data();
    void injectedErrorLetters();
    void ackPacketGapSeparatesBlocks();
    void dropAfterImageBytes_data();
    void dropAfterImageBytes();
    void stallDataAfterImageBytes_data();
    void stallDataAfterImageBytes();
    void stallDataHoldsUntilResumed();

    void configurationMemory();
    void statusReplies_data();
    void statusReplies();
    void lcdLinesAndClockAreStored();
    void testEmailIsReportedLater_data();
    void testEmailIsReportedLater();

private:
    // Valid only between init() and cleanup(), while `m_sim` holds a simulator.
    SimulatedKv5Dock& dock() { return m_sim->dock(); }
    bool connectHost();
    // Sends one command and returns the block that answers it (empty if none came).
    QByteArray command(const QByteArray& bytes, int waitMs = kWaitMs);
    // Sends on the data channel and waits until the dock has taken all of it in.
    bool sendData(const QByteArray& bytes);
    // Runs the steps numbered below `count`: runSteps(Lkr) stops just before "LKR" and
    // runSteps(Ers + 1) ends with "ERS". It starts with "LDK", so it can also be used to begin a
    // load again in the middle of another.
    bool runSteps(int count);

    QHostAddress m_address;
    // Declared before the clients, so that if cleanup() did not run the clients would still be
    // destroyed first.
    std::unique_ptr<DockSimulator> m_sim;
    std::unique_ptr<BlockClient> m_control;
    std::unique_ptr<BlockClient> m_data;
};

// The two ports are fixed constants, so it is the new address that keeps this simulator apart from
// an earlier one. A failed check here makes Qt Test skip the body of the test.
void TestSimulatedDock::init()
{
    m_address = testing::NextLoopbackAddress();
    m_sim = std::make_unique<DockSimulator>();
    QVERIFY2(m_sim->start(m_address), qPrintable(testing::ListenError(m_address, m_sim->errorString())));
    QVERIFY(connectHost());
}

// Closes the host's side before the simulator goes. Resetting an empty pointer does nothing, so
// this also works after an init() that failed halfway.
void TestSimulatedDock::cleanup()
{
    m_control.reset();
    m_data.reset();
    m_sim.reset();
}

bool TestSimulatedDock::connectHost()
{
    m_control = std::make_unique<BlockClient>();
    m_data = std::make_unique<BlockClient>();
    m_control->socket.connectToHost(m_address, sim::kControlPort);
    m_data->socket.connectToHost(m_address, sim::kDataPort);
    // Waits for both ends of both connections, because a client can be connected before the
    // simulator has taken the connection in. The wait keeps the event loop running, which the
    // sockets need to make progress.
    return QTest::qWaitFor(
        [this] {
            return m_control->isConnected() && m_data->isConnected() && m_sim->isConnected(Channel::Control)
                && m_sim->isConnected(Channel::Data);
        },
        kWaitMs);
}

// The answer is the first read that arrives after the count was taken, so blocks read earlier are
// ignored and further blocks stay in `reads`. A reply split over two reads would come back as its
// first part only.
QByteArray TestSimulatedDock::command(const QByteArray& bytes, int waitMs)
{
    // Taken before sending, so that the index of the answer is known however many blocks came
    // before it.
    const qsizetype before = m_control->reads.size();
    m_control->send(bytes);
    if (!QTest::qWaitFor([&] { return m_control->reads.size() > before; }, waitMs))
        return {};
    return m_control->reads.at(before);
}

// Success means the simulator has read the bytes, not that the model had a use for them: stray
// data counts too. While the dock is stalled or about to drop the channel this would wait in vain,
// so those tests call `m_data->send()` directly.
bool TestSimulatedDock::sendData(const QByteArray& bytes)
{
    // The received log is cumulative, so the target is the present length plus the new bytes.
    // Bytes of an earlier direct send that are still under way would reach the target too soon.
    const qsizetype target = m_sim->received(Channel::Data).size() + bytes.size();
    m_data->send(bytes);
    return QTest::qWaitFor([&] { return m_sim->received(Channel::Data).size() >= target; }, kWaitMs);
}

bool TestSimulatedDock::runSteps(int count)
{
    for (int step = 0; step < count; ++step) {
        // Stays false for the StepCount case, so a `count` beyond the last step fails instead of
        // passing unnoticed.
        bool ok = false;
        switch (Step(step)) {
        case Ldk:
            ok = command("LDK") == "ACK";
            break;
        case Piece1:
            // Data steps get no reply on the control channel; the boot state is what shows that
            // the piece was complete.
            ok = sendData(kKernel.left(SimulatedKv5Dock::kKernelPiece1Size))
                && dock().bootState() == BootState::KernelPiece1Loaded;
            break;
        case Pgr:
            ok = command("PGR") == "ACK";
            break;
        case Lkr:
            ok = command("LKR") == "ACK";
            break;
        case Piece2:
            ok = sendData(kKernel.mid(SimulatedKv5Dock::kKernelPiece1Size))
                && dock().bootState() == BootState::KernelLoaded;
            break;
        case Ers:
            ok = command("ERS") == "ACK";
            break;
        case Image:
            // No wait for acknowledgements here: they may still be on their way to the host when
            // the step succeeds.
            ok = sendData(kImage) && dock().imageComplete();
            break;
        case Rst:
            ok = command("RST") == "ACK";
            break;
        case StepCount:
            break;
        }
        if (!ok) {
            qWarning("step %d of the boot sequence failed (state %d)", step, int(dock().bootState()));
            return false;
        }
    }
    return true;
}

// --- Boot sequence -----------------------------------------------------------------------

void TestSimulatedDock::bootSequenceTakesTheImage_data()
{
    QTest::addColumn<int>("pieceSize");  // image written in pieces of this size
    QTest::addColumn<bool>("keeps");     // the model keeps the whole image
    QTest::newRow("one write") << SimulatedKv5Dock::kImageSize << true;
    QTest::newRow("1,024-byte pieces") << 1024 << true;
    // 1,000 is not a multiple of the 128 image bytes behind each acknowledgement, so most pieces
    // end partway to the next one.
    QTest::newRow("pieces across ack boundaries") << 1000 << true;
    // What a simulator without a report keeps: the size, the version and date.
    QTest::newRow("1,024-byte pieces, image not kept") << 1024 << false;
    QTest::newRow("pieces across ack boundaries, image not kept") << 1000 << false;
}

void TestSimulatedDock::bootSequenceTakesTheImage()
{
    QFETCH(int, pieceSize);
    QFETCH(bool, keeps);
    dock().setKeepsImage(keeps);
    // Both spies are set up before the first step, otherwise the early state changes would be
    // missing from the list compared at the end.
    QSignalSpy states(&dock(), &SimulatedKv5Dock::bootStateChanged);
    QSignalSpy completed(&dock(), &SimulatedKv5Dock::imageCompleted);

    QVERIFY(runSteps(Ers + 1));
    QCOMPARE(dock().bootState(), BootState::ReceivingImage);
    // Neither kernel piece is acknowledged on the data channel; only image bytes are.
    QVERIFY(m_data->reads.isEmpty());

    // Acknowledgements go out as the image comes in: after each piece, every whole
    // packet of 16 owed so far has arrived.
    for (int at = 0; at < kImage.size(); at += pieceSize) {
        QVERIFY(sendData(kImage.mid(at, pieceSize)));
        // The last piece may be shorter than `pieceSize`, since `mid()` stops at the end of the
        // image.
        const int taken = std::min(at + pieceSize, int(kImage.size()));
        // One acknowledgement byte is owed per 128 image bytes, and they leave in packets of 16.
        // With 1,000-byte pieces, 3,000 bytes taken owe 23 and 16 have been sent; 5,000 bytes owe
        // 39 and 32 have been sent.
        const int whole = taken == kImage.size() ? SimulatedKv5Dock::kImageAckBytes : taken / 128 / 16 * 16;
        // Polled, because sendData() returns once the dock has the piece, which can be before the
        // host has read the acknowledgement.
        QTRY_COMPARE_WITH_TIMEOUT(m_data->all().size(), qsizetype(whole), kWaitMs);
    }
    QVERIFY(dock().imageComplete());
    QCOMPARE(completed.size(), 1);
    QCOMPARE(dock().bootState(), BootState::ImageReceived);

    QCOMPARE(command("RST"), QByteArray("ACK"));
    QCOMPARE(dock().bootState(), BootState::Idle);
    QCOMPARE(dock().resetCount(), 1);

    // "RST" installed the firmware the image carries: its version and date.
    QCOMPARE(dock().configuration().mid(8, 2), kImage.mid(2000, 2));
    // The date is the text from byte 2,012 up to the first zero byte, or up to the end of the
    // fields if there is none.
    QCOMPARE(dock().firmwareDate(), kImage.mid(2012, SimulatedKv5Dock::kImageFieldsEnd - 2012).split('\0').first());
    // When the image is not kept, the model still holds its start up to `kImageFieldsEnd`, which
    // covers the version and date that "RST" needs.
    QCOMPARE(dock().image(), keeps ? kImage : kImage.left(SimulatedKv5Dock::kImageFieldsEnd));
    if (keeps)
        QCOMPARE(dock().imageSha256(), sha256(kImage));
    QCOMPARE(dock().kernelPiece1Sha256(), sha256(kKernel.left(2304)));
    QCOMPARE(dock().kernelPiece2Sha256(), sha256(kKernel.mid(2304)));
    QCOMPARE(dock().kernelPiece1().size() + dock().kernelPiece2().size(), kKernel.size());
    QCOMPARE(dock().strayDataBytes(), qint64(0));
    // Compared as one run of bytes, since TCP may join or split the packets on the way.
    QCOMPARE(m_data->all(), QByteArray(SimulatedKv5Dock::kImageAckBytes, SimulatedKv5Dock::kAckByte));
    QCOMPARE(m_sim->commands(), (QList<QByteArray>{"LDK", "PGR", "LKR", "ERS", "RST"}));

    QList<BootState> seen;
    for (const QList<QVariant>& args : states)
        seen.append(args.at(0).value<BootState>());
    // An exact list: it also fails if a state is announced twice or an extra one appears. The
    // closing Idle comes from "RST".
    QCOMPARE(seen,
             (QList<BootState>{BootState::LoadingKernelPiece1, BootState::KernelPiece1Loaded, BootState::KernelStarted,
                               BootState::LoadingKernelPiece2, BootState::KernelLoaded, BootState::ReceivingImage,
                               BootState::ImageReceived, BootState::Idle}));
}

void TestSimulatedDock::outOfOrderCommandsAreRefused_data()
{
    QTest::addColumn<int>("steps");         // happy-path steps done first
    QTest::addColumn<int>("partialBytes");  // then this much of what the state expects
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<BootState>("state");  // unchanged by the refusal

    QTest::newRow("PGR without LDK") << 0 << 0 << QByteArray("PGR") << BootState::Idle;
    // Piece 1 is 2,304 bytes, so 2,303 leaves it one byte short and the state has not moved on.
    QTest::newRow("PGR before piece 1 is complete")
        << int(Piece1) << 2303 << QByteArray("PGR") << BootState::LoadingKernelPiece1;
    QTest::newRow("LKR before PGR") << int(Pgr) << 0 << QByteArray("LKR") << BootState::KernelPiece1Loaded;
    QTest::newRow("second PGR") << int(Lkr) << 0 << QByteArray("PGR") << BootState::KernelStarted;
    QTest::newRow("second LKR") << int(Piece2) << 0 << QByteArray("LKR") << BootState::LoadingKernelPiece2;
    QTest::newRow("ERS without kernel") << 0 << 0 << QByteArray("ERS") << BootState::Idle;
    // Piece 2 is 1,792 bytes; 1,791 is again one short.
    QTest::newRow("ERS before piece 2 is complete")
        << int(Piece2) << 1791 << QByteArray("ERS") << BootState::LoadingKernelPiece2;
    QTest::newRow("RST when idle") << 0 << 0 << QByteArray("RST") << BootState::Idle;
    QTest::newRow("RST one byte short of the image")
        << int(Image) << SimulatedKv5Dock::kImageSize - 1 << QByteArray("RST") << BootState::ReceivingImage;
    // An accepted "RST" ends in Idle, so a second one is refused just as on a dock that was never
    // loaded.
    QTest::newRow("RST after RST") << int(StepCount) << 0 << QByteArray("RST") << BootState::Idle;
}

void TestSimulatedDock::outOfOrderCommandsAreRefused()
{
    QFETCH(int, steps);
    QFETCH(int, partialBytes);
    QFETCH(QByteArray, command);
    QFETCH(BootState, state);
    QVERIFY(runSteps(steps));
    if (partialBytes > 0) {
        // The partial data must be what the state expects next. For `steps` equal to Piece2 with
        // 1,791 bytes, that is kernel bytes 2,304 to 4,094; for Image it is the start of the
        // image.
        const QByteArray& source = steps == Image ? kImage : kKernel;
        const int from = steps == Piece2 ? SimulatedKv5Dock::kKernelPiece1Size : 0;
        QVERIFY(sendData(source.mid(from, partialBytes)));
    }
    // Noted here rather than assumed to be 0, because the "RST after RST" row has already reset
    // the dock once.
    const int resets = dock().resetCount();

    // `this->` is needed because the local `command` hides the member function of that name.
    QCOMPARE(this->command(command), QByteArray("NAK"));
    QCOMPARE(dock().bootState(), state);
    QCOMPARE(dock().resetCount(), resets);
    // A refused command is still logged.
    QCOMPARE(m_sim->commands().last(), command);
}

void TestSimulatedDock::ldkStartsOverAndStrayDataIsCounted()
{
    QVERIFY(sendData(pattern(100, 1)));  // nothing expects data while idle
    QCOMPARE(dock().strayDataBytes(), qint64(100));

    // Piece 1 and more in one write: only 2,304 bytes belong to it.
    QCOMPARE(command("LDK"), QByteArray("ACK"));
    QVERIFY(sendData(kKernel.left(2304) + pattern(50, 2)));
    QCOMPARE(dock().kernelPiece1(), kKernel.left(2304));
    // The 50 bytes past the end of piece 1 are added to the earlier 100. They are not carried over
    // into piece 2.
    QCOMPARE(dock().strayDataBytes(), qint64(150));

    QVERIFY(runSteps(Ers + 1));  // from a new LDK on
    QVERIFY(sendData(kImage.left(5000)));
    QCOMPARE(dock().image().size(), 5000);

    // "LDK" is accepted even in the middle of an image, and it discards both kernel pieces and the
    // part of the image received so far.
    QCOMPARE(command("LDK"), QByteArray("ACK"));
    QCOMPARE(dock().bootState(), BootState::LoadingKernelPiece1);
    QVERIFY(dock().kernelPiece1().isEmpty());
    QVERIFY(dock().kernelPiece2().isEmpty());
    QVERIFY(dock().image().isEmpty());
    QVERIFY(!dock().imageComplete());
    // With the kernel gone, "ERS" is refused until both pieces have been loaded again.
    QCOMPARE(command("ERS"), QByteArray("NAK"));
    // Starting over does not clear the stray count, and the abandoned image bytes are not added to
    // it.
    QCOMPARE(dock().strayDataBytes(), qint64(150));
}

// Each LKR attempt is scripted on its own; a scripted attempt does not move the model.
void TestSimulatedDock::scriptedLkrAttemptsLeaveTheModelAlone()
{
    QVERIFY(runSteps(Lkr));
    // The one-time replies queue up and are used in order: the first "LKR" gets the NAK, the
    // second gets silence, and the third reaches the model.
    m_sim->setReplyOnce("LKR", Reply::nak());
    m_sim->setReplyOnce("LKR", Reply::silent());

    QCOMPARE(command("LKR"), QByteArray("NAK"));
    QCOMPARE(dock().bootState(), BootState::KernelStarted);
    // Silence can only be seen by letting the wait run out, so this one is kept short.
    QCOMPARE(command("LKR", 300), QByteArray());
    QCOMPARE(dock().bootState(), BootState::KernelStarted);
    QCOMPARE(command("LKR"), QByteArray("ACK"));
    QCOMPARE(dock().bootState(), BootState::LoadingKernelPiece2);
    // All three attempts are in the log, whether a script or the model dealt with them.
    QCOMPARE(m_sim->commands(), (QList<QByteArray>{"LDK", "PGR", "LKR", "LKR", "LKR"}));

    QVERIFY(sendData(kKernel.mid(2304)));
    QCOMPARE(dock().bootState(), BootState::KernelLoaded);
    QCOMPARE(dock().strayDataBytes(), qint64(0));
}

// --- Flash acknowledgements ------------------------------------------------------------------

void TestSimulatedDock::ackPackets_data()
{
    // 0 leaves the dock's own default packet size in place.
    QTest::addColumn<int>("packetSize");
    QTest::addColumn<bool>("acknowledge");
    QTest::addColumn<QList<int>>("sizes");

    QTest::newRow("default 16") << 0 << true << packetSizes(64, 16);
    // Each row with acknowledgements adds up to 1,024. Here 102 packets of 10 make 1,020 and the
    // remaining 4 go out as a packet of their own.
    QTest::newRow("10, last packet takes 4") << 10 << true << packetSizes(102, 10, 4);
    QTest::newRow("11, 1 left over joins the last") << 11 << true << packetSizes(92, 11, 12);
    QTest::newRow("3, 1 left over joins the last") << 3 << true << packetSizes(340, 3, 4);
    QTest::newRow("99, last packet takes 34") << 99 << true << packetSizes(10, 99, 34);
    QTest::newRow("1, host drops them") << 1 << true << packetSizes(1024, 1);
    QTest::newRow("2, host drops them") << 2 << true << packetSizes(512, 2);
    // 1,024 is ten times 100 and 24 over. The remainder is joined to the tenth packet, giving nine
    // of 100 and one of 124, while the 34 left over from packets of 99 stand alone.
    QTest::newRow("100, 24 left over joins the last") << 100 << true << packetSizes(9, 100, 124);
    QTest::newRow("300, last packet takes 124") << 300 << true << packetSizes(3, 300, 124);
    // The packet size is never reached, so everything goes out as one packet when the image is
    // complete.
    QTest::newRow("larger than all") << 5000 << true << packetSizes(1, 1024);
    QTest::newRow("no acknowledgement") << 0 << false << QList<int>{};
}

void TestSimulatedDock::ackPackets()
{
    QFETCH(int, packetSize);
    QFETCH(bool, acknowledge);
    QFETCH(QList<int>, sizes);
    if (packetSize > 0)
        dock().setAckPacketSize(packetSize);
    dock().setAcknowledgeImage(acknowledge);
    QSignalSpy sent(&dock(), &SimulatedKv5Dock::ackPacketSent);

    QVERIFY(runSteps(Image + 1));
    const int total = acknowledge ? SimulatedKv5Dock::kImageAckBytes : 0;
    QTRY_COMPARE_WITH_TIMEOUT(m_data->all().size(), qsizetype(total), kWaitMs);

    // Packet sizes are read from the dock's own log, because the host may see several packets in
    // one read. On the host's side only the joined bytes are compared.
    QCOMPARE(sizesOf(dock().ackPackets()), sizes);
    QCOMPARE(sent.size(), sizes.size());
    QCOMPARE(dock().ackPackets().join(), QByteArray(total, SimulatedKv5Dock::kAckByte));
    QCOMPARE(m_data->all(), dock().ackPackets().join());
    QCOMPARE(command("RST"), QByteArray("ACK"));

    // Nothing more comes once the image is in.
    QTest::qWait(100);
    QCOMPARE(m_data->all().size(), qsizetype(total));
}

void TestSimulatedDock::injectedErrorLetters_data()
{
    QTest::addColumn<QList<int>>("packets");
    QTest::addColumn<QByteArray>("letters");  // one per packet index

    QTest::newRow("erase error in the first packet") << QList<int>{0} << QByteArray("B");
    QTest::newRow("write error in the middle") << QList<int>{5} << QByteArray("F");
    QTest::newRow("write error in the last packet") << QList<int>{63} << QByteArray("F");
    QTest::newRow("both") << QList<int>{2, 7} << QByteArray("BF");
    // Packets are numbered from 0 and there are 64, so index 64 is armed but never sent, and every
    // packet stays normal.
    QTest::newRow("past the last packet") << QList<int>{64} << QByteArray("B");
}

void TestSimulatedDock::injectedErrorLetters()
{
    QFETCH(QList<int>, packets);
    QFETCH(QByteArray, letters);
    for (int i = 0; i < packets.size(); ++i)
        dock().injectAckError(letters.at(i), packets.at(i));

    QVERIFY(runSteps(Image + 1));
    QTRY_COMPARE_WITH_TIMEOUT(m_data->all().size(), qsizetype(SimulatedKv5Dock::kImageAckBytes), kWaitMs);

    const QList<QByteArray> sent = dock().ackPackets();
    QCOMPARE(sent.size(), 64);
    for (int index = 0; index < sent.size(); ++index) {
        const qsizetype armed = packets.indexOf(index);
        QByteArray expected(16, SimulatedKv5Dock::kAckByte);
        // The letter replaces the first byte of its packet instead of being added, so the packet
        // stays at 16 bytes and the total at 1,024.
        if (armed >= 0)
            expected[0] = letters.at(armed);
        QCOMPARE(sent.at(index), expected);
    }
    QCOMPARE(m_data->all(), sent.join());
    // Checks that each letter reached the host once, less the one armed for packet 64.
    QCOMPARE(m_data->all().count('B') + m_data->all().count('F'), letters.size() - (packets.contains(64) ? 1 : 0));
}

// With a gap, one-byte packets reach a TCP host one read each.
void TestSimulatedDock::ackPacketGapSeparatesBlocks()
{
    dock().setAckPacketSize(1);
    // Without a pause between them, TCP could hand several one-byte packets to the host in a
    // single read.
    dock().setAckPacketGap(50);
    QVERIFY(runSteps(Ers + 1));

    // 2,048 image bytes owe 2,048 / 128 = 16 acknowledgements, which here means 16 packets and 16
    // reads.
    QVERIFY(sendData(kImage.left(2048)));
    QTRY_COMPARE_WITH_TIMEOUT(m_data->all().size(), qsizetype(16), kWaitMs);
    QCOMPARE(m_data->reads, QList<QByteArray>(16, QByteArray(1, SimulatedKv5Dock::kAckByte)));
    QCOMPARE(dock().ackPackets().size(), 16);
}

void TestSimulatedDock::dropAfterImageBytes_data()
{
    QTest::addColumn<Channel>("channel");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("taken");        // image bytes the dock holds after the drop
    QTest::addColumn<QList<int>>("acks");  // acknowledgement packets written by then

    // 5,000 bytes owe 39 acknowledgements, of which two packets of 16 have been written; the other
    // 7 wait for more image bytes.
    QTest::newRow("data channel") << Channel::Data << qint64(5000) << 5000 << packetSizes(2, 16);
    QTest::newRow("data channel, at once") << Channel::Data << qint64(0) << 0 << QList<int>{};
    // Losing the control channel does not stop the data channel, so the whole image is still taken
    // and acknowledged.
    QTest::newRow("control channel") << Channel::Control << qint64(5000) << SimulatedKv5Dock::kImageSize
                                     << packetSizes(64, 16);
}

void TestSimulatedDock::dropAfterImageBytes()
{
    QFETCH(Channel, channel);
    QFETCH(qint64, limit);
    QFETCH(int, taken);
    QFETCH(QList<int>, acks);
    dock().dropAfterImageBytes(channel, limit);
    QVERIFY(runSteps(Ers + 1));

    BlockClient& dropped = channel == Channel::Data ? *m_data : *m_control;
    BlockClient& kept = channel == Channel::Data ? *m_control : *m_data;
    // Sent without sendData(), which would wait for bytes that the dock never takes once it has
    // dropped the data channel.
    m_data->send(kImage);
    QTRY_VERIFY_WITH_TIMEOUT(dropped.isUnconnected(), kWaitMs);
    QCOMPARE(dropped.socket.error(), QAbstractSocket::RemoteHostClosedError);
    QVERIFY(!m_sim->isConnected(channel));
    QVERIFY(kept.isConnected());
    QTRY_COMPARE_WITH_TIMEOUT(dock().image().size(), taken, kWaitMs);
    QCOMPARE(dock().image(), kImage.left(taken));
    QCOMPARE(sizesOf(dock().ackPackets()), acks);
    const int ackBytes = int(dock().ackPackets().join().size());
    if (channel == Channel::Data) {
        // What was written just before the reset may or may not reach the host.
        QVERIFY(m_data->all().size() <= ackBytes);
        QCOMPARE(dock().bootState(), BootState::ReceivingImage);
        // The control channel is still open, and "RST" is refused because the image is incomplete.
        QCOMPARE(command("RST"), QByteArray("NAK"));

        // The dock keeps what it had; a new connection brings the rest. One-shot.
        m_data = std::make_unique<BlockClient>();
        m_data->socket.connectToHost(m_address, sim::kDataPort);
        QTRY_VERIFY_WITH_TIMEOUT(m_sim->isConnected(Channel::Data), kWaitMs);
        QVERIFY(sendData(kImage.mid(taken)));
        // The new client starts with an empty log, so it sees only what was still to be sent:
        // 1,024 - 32 = 992 bytes for the 5,000-byte row. That includes the 7 owed from before the
        // drop.
        QTRY_COMPARE_WITH_TIMEOUT(m_data->all().size(), qsizetype(SimulatedKv5Dock::kImageAckBytes - ackBytes),
                                  kWaitMs);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(m_data->all().size(), qsizetype(ackBytes), kWaitMs);
    }
    QVERIFY(dock().imageComplete());
    QCOMPARE(dock().imageSha256(), sha256(kImage));
    QCOMPARE(dock().bootState(), BootState::ImageReceived);
}

// --- Configuration memory and status commands --------------------------------------------------

void TestSimulatedDock::stallDataAfterImageBytes_data()
{
    QTest::addColumn<qint64>("at");    // image byte after which the dock takes nothing
    QTest::addColumn<int>("stallMs");  // < 0: until resumeData()

    QTest::newRow("at 36,864, never again") << qint64(36864) << -1;
    // Byte 40,017 lies inside both a 128-byte stretch and a packet of 16 acknowledgements, so
    // neither is complete when the stall begins.
    QTest::newRow("inside a packet, for a while") << qint64(40000 + 17) << 200;
    QTest::newRow("at the first byte, for a while") << qint64(0) << 200;
}

// The dock takes exactly the image bytes before the stall (and acknowledges
// them), leaves the rest to wait on the host's side, and takes all of it, in
// order, once it goes on: nothing is lost.
void TestSimulatedDock::stallDataAfterImageBytes()
{
    QFETCH(qint64, at);
    QFETCH(int, stallMs);
    QSignalSpy stalled(&dock(), &SimulatedKv5Dock::dataStalled);
    QSignalSpy resumed(&dock(), &SimulatedKv5Dock::dataResumed);
    // -1 means the signal has not come yet; 0 would not do, as it is the expected value in the row
    // that stalls at the first byte.
    qsizetype takenAtStall = -1;
    int ackBytesAtStall = -1;
    // The counts are taken inside the signal, at the moment of the stall. Read after the wait
    // below, they could already include bytes taken once a 200 ms stall was over.
    connect(&dock(), &SimulatedKv5Dock::dataStalled, this, [&] {
        takenAtStall = dock().image().size();
        const QList<int> sizes = sizesOf(dock().ackPackets());
        ackBytesAtStall = std::accumulate(sizes.begin(), sizes.end(), 0);
    });
    const qint64 kernelBytes = kKernel.size();
    dock().stallDataAfterImageBytes(at, stallMs);
    QVERIFY(runSteps(Ers + 1));  // the kernel pieces do not count

    m_data->send(kImage);
    QTRY_COMPARE_WITH_TIMEOUT(stalled.size(), 1, kWaitMs);
    QCOMPARE(takenAtStall, at);
    // Acknowledged as far as taken: whole packets of 16 owed bytes.
    QCOMPARE(ackBytesAtStall, int(at / SimulatedKv5Dock::kImageBytesPerAck / 16 * 16));

    if (stallMs < 0) {
        QTest::qWait(300);  // the host's bytes keep waiting
        QVERIFY(dock().isDataStalled());
        QVERIFY(!m_sim->isReading(Channel::Data));
        QCOMPARE(dock().image().size(), at);
        // The log also holds the 4,096 kernel bytes, so it stands at 40,960 here. The rest of the
        // image has not been read from the socket.
        QCOMPARE(m_sim->received(Channel::Data).size(), kernelBytes + at);
        QCOMPARE(resumed.size(), 0);
        dock().resumeData();
    }
    QTRY_VERIFY_WITH_TIMEOUT(dock().imageComplete(), kWaitMs);
    QCOMPARE(dock().imageSha256(), sha256(kImage));
    QCOMPARE(m_sim->received(Channel::Data), kKernel + kImage);
    QCOMPARE(resumed.size(), 1);
    QVERIFY(!dock().isDataStalled());
    QVERIFY(m_sim->isReading(Channel::Data));
    // The stall does not cut a packet short: acknowledgements owed before it are sent together
    // with later ones, still 16 at a time.
    QTRY_COMPARE_WITH_TIMEOUT(sizesOf(dock().ackPackets()), packetSizes(64, 16), kWaitMs);

    // Once only: the next image is taken straight through.
    QCOMPARE(command("ERS"), QByteArray("ACK"));
    QVERIFY(sendData(kImage));
    QVERIFY(dock().imageComplete());
    QCOMPARE(stalled.size(), 1);
}

// A stall from now on holds whatever comes, until the dock goes on; a stall
// armed for an image that a new load abandons waits for the next image.
void TestSimulatedDock::stallDataHoldsUntilResumed()
{
    QVERIFY(runSteps(Ldk + 1));
    dock().stallData(-1);
    QVERIFY(dock().isDataStalled());
    // Not sendData(), since the stalled dock leaves these bytes unread until resumeData().
    m_data->send(kKernel.left(SimulatedKv5Dock::kKernelPiece1Size));
    QTest::qWait(200);
    QVERIFY(m_sim->received(Channel::Data).isEmpty());
    QCOMPARE(dock().bootState(), BootState::LoadingKernelPiece1);

    dock().resumeData();
    QTRY_COMPARE_WITH_TIMEOUT(dock().bootState(), BootState::KernelPiece1Loaded, kWaitMs);
    QCOMPARE(dock().kernelPiece1(), kKernel.left(SimulatedKv5Dock::kKernelPiece1Size));

    // Armed, but the image stops short of it and the load starts over.
    dock().stallDataAfterImageBytes(100000, -1);
    QVERIFY(runSteps(Ers + 1));
    QVERIFY(sendData(kImage.left(5000)));
    QVERIFY(runSteps(Ers + 1));  // kernel pieces and a new image, all taken
    QVERIFY(!dock().isDataStalled());
    m_data->send(kImage);
    QTRY_VERIFY_WITH_TIMEOUT(dock().isDataStalled(), kWaitMs);
    // Counted from the start of the new image; the 5,000 bytes of the abandoned one do not bring
    // the stall forward.
    QCOMPARE(dock().image(), kImage.left(100000));
}

void TestSimulatedDock::configurationMemory()
{
    const QByteArray initial = SimulatedKv5Dock::defaultConfiguration();
    QCOMPARE(initial.size(), 504);
    QCOMPARE(initial.at(49), char(7));
    // The default memory itself contains the letters of replies and events, so a correct answer to
    // "REE" has them in its middle. Only the first three bytes of the block are the
    // acknowledgement.
    QVERIFY(initial.contains("EVT"));
    QVERIFY(initial.contains("ACK"));
    QVERIFY(initial.contains("NAK"));
    QCOMPARE(dock().configuration(), initial);
    // The answer is 3 + 504 = 507 bytes, and command() must receive it in a single read for this
    // to match.
    QCOMPARE(command("REE"), "ACK" + initial);

    QSignalSpy written(&dock(), &SimulatedKv5Dock::configurationWritten);
    const QByteArray update = pattern(504, 77);
    QCOMPARE(command("WEE" + update), QByteArray("ACK"));
    QCOMPARE(dock().writeCount(), 1);
    QCOMPARE(written.size(), 1);
    QCOMPARE(dock().configuration(), update);
    QCOMPARE(command("REE"), "ACK" + update);

    // A refused write leaves the memory as it was.
    m_sim->setReplyOnce("WEE", Reply::nak());
    // The scripted NAK stands in for the model, so neither the memory nor the write count changes.
    QCOMPARE(command("WEE" + initial), QByteArray("NAK"));
    QCOMPARE(dock().configuration(), update);
    QCOMPARE(dock().writeCount(), 1);

    dock().setConfiguration(QByteArray(10, '\x11'));
    // A shorter configuration is filled with zero bytes to the full 504: 10 given and 494 added.
    QCOMPARE(dock().configuration(), QByteArray(10, '\x11') + QByteArray(494, '\0'));
    QCOMPARE(command("REE").size(), 3 + 504);
}

void TestSimulatedDock::statusReplies_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("firmware date") << QByteArray("GFD") << QByteArray("ACKJan 02 2026 08:00:00");
    // The length is given because the text contains zero bytes, at the first of which it would
    // otherwise end. After "ACK" come 0x0102, 0x0300, 0x0000 and 0xfffe, high byte first, so 3 + 8
    // = 11 bytes.
    QTest::newRow("adc counts, big-endian")
        << QByteArray("ADC") << QByteArray("ACK\x01\x02\x03\x00\x00\x00\xff\xfe", 11);
    // A display line is always answered at its full 16 characters, with spaces at the end.
    QTest::newRow("lcd line 0") << QByteArray("RLC0") << QByteArray("ACKVeltrona KV5    ");
    QTest::newRow("lcd line 1") << QByteArray("RLC1") << QByteArray("ACKReady           ");
    QTest::newRow("lcd line 2 cannot be read") << QByteArray("RLC2") << QByteArray("NAK");
    QTest::newRow("no lcd line 4") << QByteArray("LCD4abcdefghijklmnop") << QByteArray("NAK");
    // A code the dock does not know is acknowledged, not refused.
    QTest::newRow("unknown code") << QByteArray("XYZ") << QByteArray("ACK");
}

void TestSimulatedDock::statusReplies()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    // Set in every row, though only the "GFD" and "ADC" rows read these values back.
    dock().setFirmwareDate("Jan 02 2026 08:00:00");
    dock().setAdcCounts({0x0102, 0x0300, 0x0000, 0xfffe});

    QCOMPARE(this->command(command), reply);
}

void TestSimulatedDock::lcdLinesAndClockAreStored()
{
    // The explicit 7 keeps the zero byte and the one after it, which the plain constructor would
    // cut off.
    const QByteArray clock("\x26\x04\x05\x0d\x0c\x00\x1a", 7);
    QCOMPARE(command("STC" + clock), QByteArray("ACK"));
    QCOMPARE(dock().clock(), clock);

    const QByteArray line1("Hello, dock!    ");
    const QByteArray line3("0123456789abcdef");
    QCOMPARE(command("LCD1" + line1), QByteArray("ACK"));
    QCOMPARE(command("LCD3" + line3), QByteArray("ACK"));
    QCOMPARE(dock().lcdLine(1), line1);
    QCOMPARE(dock().lcdLine(3), line3);
    QCOMPARE(command("RLC1"), "ACK" + line1);
    QCOMPARE(dock().lcdLine(0), QByteArray("Veltrona KV5    "));
    // An index past the last line gives an empty array, matching the NAK for "LCD4" in
    // statusReplies().
    QVERIFY(dock().lcdLine(4).isEmpty());
}

void TestSimulatedDock::testEmailIsReportedLater_data()
{
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<QByteArray>("event");
    QTest::newRow("delivered") << true << QByteArray("EVTD1");
    QTest::newRow("not delivered") << false << QByteArray("EVTD0");
}

void TestSimulatedDock::testEmailIsReportedLater()
{
    QFETCH(bool, delivered);
    QFETCH(QByteArray, event);
    dock().setEmailDelivered(delivered);

    QCOMPARE(command("TEM"), QByteArray("ACK"));
    // The list must match exactly, so the acknowledgement and the later event have to arrive as
    // two separate reads, in this order.
    QTRY_COMPARE_WITH_TIMEOUT(m_control->reads, (QList<QByteArray>{"ACK", event}), kWaitMs);
}

// Runs the tests on a QCoreApplication, which has the event loop the sockets need but requires no
// display.
QTEST_GUILESS_MAIN(TestSimulatedDock)
#include "test_simulated_dock.moc"
