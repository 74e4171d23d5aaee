// User data over TCP and over USB: pieces and progress, limits, flash
// acknowledgements and data for the application.

#include "testing/LinkRig.h"
#include "testing/Settle.h"

#include "platform/Pacing.h"
#include "platform/TcpClientSocket.h"
#include "platform/Wait.h"

#include <QElapsedTimer>
#include <QTest>

using sim::Channel;

namespace {

// The factor 7 alone would make 1024-byte pieces identical, since 1024 * 7 is a multiple of 256.
// The i / 251 term shifts the pattern: the first piece starts with 0, the second with 4.
// Neighbouring pieces that are swapped or repeated therefore show in a comparison.
QByteArray Pattern(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return data;
}

}  // namespace

class UserDataTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { platform::SetPacingScale(0.02); }
    void cleanupTestCase() { platform::SetPacingScale(1.0); }

    // TCP only: over USB the data is handed to the pipe whole, and its
    // progress is that of the draining queue (test_dock_over_usb).
    void piecesAndProgress_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("remains");
        // Data that fits into one piece raises no progress event, hence the empty list here and
        // for 1024 bytes.
        QTest::newRow("one byte") << 1 << QList<int>{};
        QTest::newRow("one piece") << 1024 << QList<int>{};
        QTest::newRow("a piece and a byte") << 1025 << QList<int>{1, 0};
        // Bytes left after each piece of at most 1024: 2304 - 1024 = 1280, 1280 - 1024 = 256, and
        // the last 256 leave 0.
        QTest::newRow("kernel piece") << 2304 << QList<int>{1280, 256, 0};
        // The empty list is not compared for this size; the test checks the number of reports and
        // both ends instead.
        QTest::newRow("firmware image") << 131072 << QList<int>{};
    }

    void piecesAndProgress()
    {
        QFETCH(int, size);
        QFETCH(QList<int>, remains);
        LinkRig rig(Transport::Tcp);
        QVERIFY(rig.Enable());
        QList<int> seen;
        bool totalsOk = true;
        bool bufferCountZero = true;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnFlashProgress, [&](QObject* s, int total, int remain) {
            // Gathered in flags because a failing QVERIFY inside a lambda leaves just the lambda,
            // not the test. The total must stay the full size in each report, while remain counts
            // down.
            totalsOk = totalsOk && total == size && s == &rig.Dock;
            bufferCountZero = bufferCountZero && rig.Dock.UserDataBufferCount() == 0;
            seen << remain;
        });
        const QByteArray data = Pattern(size);

        QVERIFY(rig.Dock.SendUserData(data));
        QVERIFY(totalsOk);
        QVERIFY(bufferCountZero);
        if (size == 131072) {
            // 131072 / 1024 = 128 reports, the first with 130048 bytes to go.
            QCOMPARE(seen.size(), 128);
            QCOMPARE(seen.first(), 131072 - 1024);
            QCOMPARE(seen.last(), 0);
        } else {
            QCOMPARE(seen, remains);
        }
        // SendUserData can return before the dock has read the last bytes, so the size is awaited
        // first and the content compared once it is complete.
        QTRY_COMPARE(rig.Sim().received(Channel::Data).size(), size);
        QCOMPARE(rig.Sim().received(Channel::Data), data);
        QCOMPARE(rig.Dock.UserDataBufferCount(), 0);
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    void sizeLimit_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("accepted");
        for (Transport via : {Transport::Tcp, Transport::Usb}) {
            // 1048575 is 2^20 - 1, the largest size taken; one byte more is refused on both
            // transports.
            QTest::addRow("%s: largest", TransportName(via)) << via << 1048575 << true;
            QTest::addRow("%s: one too many", TransportName(via)) << via << 1048576 << false;
        }
    }

    // Oversized data is refused as a whole, with false, one message and not a byte at the dock,
    // rather than being cut to the limit.
    void sizeLimit()
    {
        QFETCH(Transport, transport);
        QFETCH(int, size);
        QFETCH(bool, accepted);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        const QByteArray data = Pattern(size);

        QCOMPARE(rig.Dock.SendUserData(data), accepted);
        if (accepted) {
            QVERIFY(rig.Messages.Messages().isEmpty());
            QTRY_COMPARE(rig.Sim().received(Channel::Data).size(), size);
            QCOMPARE(rig.Sim().received(Channel::Data), data);
        } else {
            QCOMPARE(rig.Messages.Messages(), QStringList({"Error, Message too long!"}));
            QCOMPARE(rig.Messages.Captions(), QStringList({"KV5 Flash Upload Utility"}));
            // Lets bytes that had gone out after all arrive before the dock is checked for having
            // received none.
            platform::ProcessMessages();
            QCOMPARE(rig.Sim().received(Channel::Data).size(), 0);
        }
    }

    void nothingToSend_data() { AddTransportRows(); }
    void nothingToSend()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        QVERIFY(rig.Dock.SendUserData(QByteArray()));
        QVERIFY(rig.Dock.IsEnabled());
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    // A time-out of 0 never ends a command, nor the wait for data to go out.
    void noTimeOutDoesNotDropTheLink_data() { AddTransportRows(); }
    void noTimeOutDoesNotDropTheLink()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        rig.Dock.SetTimerInterval(0);
        // Over TCP this makes three pieces (1024, 1024 and 256), so the send goes through several
        // steps with the time-out off.
        const QByteArray data = Pattern(2304);
        QVERIFY(rig.Dock.SendUserData(data));
        QVERIFY(rig.Dock.IsEnabled());
        QTRY_COMPARE(rig.Sim().received(Channel::Data), data);
    }

    void notEnabled_data() { AddTransportRows(); }
    void notEnabled()
    {
        QFETCH(Transport, transport);
        LinkRig rig(transport);
        QVERIFY(!rig.Dock.SendUserData("abc"));
        QCOMPARE(rig.Messages.Messages(), QStringList({"Send Error, Dock not Enabled!"}));
    }

    // TCP only: over USB the send ends once the data is queued on the pipe; a
    // dock lost while the queue drains is the upload's fault table's.
    void linkDropsDuringASend()
    {
        LinkRig rig(Transport::Tcp);
        QVERIFY(rig.Enable());
        // 5000 bytes end inside the fifth piece: four pieces make 4096, five make 5120.
        rig.DropAfterBytes(Channel::Data, 5000);
        int pieces = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnFlashProgress, [&pieces] { ++pieces; });

        QVERIFY(!rig.Dock.SendUserData(Pattern(131072)));
        QVERIFY(!rig.Dock.IsEnabled());
        // An upper bound is all that can be checked: TCP may buffer pieces the dock has not read,
        // so the number reported before the loss is noticed varies.
        QVERIFY(pieces < 128);
    }

    // A dock that stops taking data must not keep the upload waiting for ever.
    // TCP only: over USB the send does not wait for the pipe to drain (a halted
    // device: test_dock_over_usb, kernelPieceThatNeverDrains).
    void stalledDockEndsTheSend()
    {
        LinkRig rig(Transport::Tcp);
        // Both buffers are made small before the connection opens. Larger ones could absorb much
        // of the data and hide that the dock has stopped reading.
        rig.Tcp().setReceiveBufferSize(Channel::Data, 4096);
        rig.Dock.DataSocket->SetSendBufferSize(4096);
        QVERIFY(rig.Enable());
        rig.Tcp().setReading(Channel::Data, false);
        // This interval also limits the wait for data to go out, so the send gives up instead of
        // hanging; 0 would switch that limit off.
        rig.Dock.SetTimerInterval(500);
        int closed = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnTCPClosed, [&closed] { ++closed; });

        QVERIFY(!rig.Dock.SendUserData(Pattern(1048575)));
        QVERIFY(!rig.Dock.IsEnabled());
        // Giving up takes the link down as well, and the two closing sockets still make one event.
        QCOMPARE(closed, 1);
        QVERIFY(rig.Sim().received(Channel::Data).size() < 1048575);
    }

    void incomingBlocks_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<bool>("flashMode");
        QTest::addColumn<QByteArray>("block");
        // Added to a starting count of 10, so 3 means that FlashAckCount ends at 13.
        QTest::addColumn<int>("countAdded");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("deliveredToApplication");
        const QStringList none;
        // TCP only: blocks of one or two bytes are dropped on TCP alone; over
        // USB they count (test_dock_over_usb, flashAcknowledgementsOverUsb) and
        // reach the application (userDataForTheApplication).
        const Transport tcp = Transport::Tcp;
        QTest::newRow("TCP: flash: one byte is dropped") << tcp << true << QByteArray("K") << 0 << none << false;
        QTest::newRow("TCP: flash: two bytes are dropped") << tcp << true << QByteArray("KK") << 0 << none << false;
        QTest::newRow("TCP: idle: two bytes are dropped") << tcp << false << QByteArray("AB") << 0 << none << false;
        for (Transport via : {Transport::Tcp, Transport::Usb}) {
            const char* on = TransportName(via);
            // In flash mode the length of the block is what counts, whatever its bytes: KKK adds
            // 3, and so do OKB and BF0 below.
            QTest::addRow("%s: flash: three bytes count", on) << via << true << QByteArray("KKK") << 3 << none << false;
            QTest::addRow("%s: flash: erase error", on)
                << via << true << QByteArray("OKB") << 3 << QStringList{"Error erasing Flash!"} << false;
            // B reports an erase error and F a write error; one block can raise both, in this
            // order.
            QTest::addRow("%s: flash: both errors", on)
                << via << true << QByteArray("BF0") << 3 << QStringList{"Error erasing Flash!", "Error writing Flash!"}
                << false;
            // 99 bytes is the longest block still counted; at 100 the whole block is ignored, not
            // cut to 99.
            QTest::addRow("%s: flash: 99 bytes count", on) << via << true << QByteArray(99, 'k') << 99 << none << false;
            QTest::addRow("%s: flash: 100 bytes are dropped", on)
                << via << true << QByteArray(100, 'k') << 0 << none << false;
            QTest::addRow("%s: idle: data for the application", on)
                << via << false << QByteArray("ABC") << 0 << none << true;
            // Outside flash mode B and F carry no meaning, so there is no message and the block is
            // passed on unchanged.
            QTest::addRow("%s: idle: B and F are plain data", on)
                << via << false << QByteArray("BFBF") << 0 << none << true;
        }
    }

    // FlashMode decides where a block goes: to the acknowledgement count and the error checks, or
    // to OnRcvUserData. The test sets the fields directly, so no upload has to run.
    void incomingBlocks()
    {
        QFETCH(Transport, transport);
        QFETCH(bool, flashMode);
        QFETCH(QByteArray, block);
        QFETCH(int, countAdded);
        QFETCH(QStringList, messages);
        QFETCH(bool, deliveredToApplication);
        LinkRig rig(transport);
        QVERIFY(rig.Enable());
        rig.Dock.FlashMode = flashMode;
        // Starting at 10 rather than 0 shows that a block adds to the count instead of replacing
        // it.
        rig.Dock.FlashAckCount = 10;
        QList<QByteArray> debug;
        QList<QByteArray> delivered;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugRcvUserData,
                         [&debug](QObject*, const QByteArray& d) { debug << d; });
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnRcvUserData,
                         [&delivered](QObject*, const QByteArray& d) { delivered << d; });

        rig.Sim().sendData(block);
        // Over TCP the debug event comes for dropped blocks too, which gives the rows that expect
        // no effect something to wait for.
        if (transport == Transport::Tcp) {
            QTRY_COMPARE(debug, QList<QByteArray>{block});
        } else {
            // Over USB user data raises no debug event: the block is in once
            // the host has taken it from its pipe.
            QTRY_COMPARE(rig.Bus().Pending(LinkRig::UsbPath, 1), 0);
            // An empty pipe means that the block was taken, not yet that it was handled, hence the
            // extra pause.
            SettleFor(100);
            QVERIFY(debug.isEmpty());
        }
        QCOMPARE(rig.Dock.FlashAckCount, 10 + countAdded);
        QCOMPARE(rig.Messages.Messages(), messages);
        QCOMPARE(delivered, deliveredToApplication ? QList<QByteArray>{block} : QList<QByteArray>{});
    }
};

QTEST_GUILESS_MAIN(UserDataTest)
#include "test_user_data.moc"
