// User data over TCP: pieces and progress, limits, flash acknowledgements and
// data for the application.

#include "LinkRig.h"

#include "platform/Pacing.h"
#include "platform/TcpClientSocket.h"
#include "platform/Wait.h"

#include <QElapsedTimer>
#include <QTest>

using sim::Channel;

namespace {

constexpr int kAddressBlock = 4;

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

    void piecesAndProgress_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("remains");
        QTest::newRow("one byte") << 1 << QList<int>{};
        QTest::newRow("one piece") << 1024 << QList<int>{};
        QTest::newRow("a piece and a byte") << 1025 << QList<int>{1, 0};
        QTest::newRow("kernel piece") << 2304 << QList<int>{1280, 256, 0};
        QTest::newRow("firmware image") << 131072 << QList<int>{};
    }

    void piecesAndProgress()
    {
        QFETCH(int, size);
        QFETCH(QList<int>, remains);
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        QList<int> seen;
        bool totalsOk = true;
        bool bufferCountZero = true;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnFlashProgress, [&](QObject* s, int total, int remain) {
            totalsOk = totalsOk && total == size && s == &rig.Dock;
            bufferCountZero = bufferCountZero && rig.Dock.UserDataBufferCount() == 0;
            seen << remain;
        });
        const QByteArray data = Pattern(size);

        QVERIFY(rig.Dock.SendUserData(data));
        QVERIFY(totalsOk);
        QVERIFY(bufferCountZero);
        if (size == 131072) {
            QCOMPARE(seen.size(), 128);
            QCOMPARE(seen.first(), 131072 - 1024);
            QCOMPARE(seen.last(), 0);
        } else {
            QCOMPARE(seen, remains);
        }
        QTRY_COMPARE(rig.Sim.received(Channel::Data).size(), size);
        QCOMPARE(rig.Sim.received(Channel::Data), data);
        QCOMPARE(rig.Dock.UserDataBufferCount(), 0);
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    void sizeLimit_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("largest") << 1048575 << true;
        QTest::newRow("one too many") << 1048576 << false;
    }

    void sizeLimit()
    {
        QFETCH(int, size);
        QFETCH(bool, accepted);
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        const QByteArray data = Pattern(size);

        QCOMPARE(rig.Dock.SendUserData(data), accepted);
        if (accepted) {
            QVERIFY(rig.Messages.Messages().isEmpty());
            QTRY_COMPARE(rig.Sim.received(Channel::Data).size(), size);
            QCOMPARE(rig.Sim.received(Channel::Data), data);
        } else {
            QCOMPARE(rig.Messages.Messages(), QStringList({"Error, Message too long!"}));
            QCOMPARE(rig.Messages.Captions(), QStringList({"KV5 Flash Upload Utility"}));
            platform::ProcessMessages();
            QCOMPARE(rig.Sim.received(Channel::Data).size(), 0);
        }
    }

    void nothingToSend()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        QVERIFY(rig.Dock.SendUserData(QByteArray()));
        QVERIFY(rig.Dock.IsEnabled());
        QVERIFY(rig.Messages.Messages().isEmpty());
    }

    // A time-out of 0 never ends a command, nor the wait for data to go out.
    void noTimeOutDoesNotDropTheLink()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        rig.Dock.SetTimerInterval(0);
        const QByteArray data = Pattern(2304);
        QVERIFY(rig.Dock.SendUserData(data));
        QVERIFY(rig.Dock.IsEnabled());
        QTRY_COMPARE(rig.Sim.received(Channel::Data), data);
    }

    void notEnabled()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(!rig.Dock.SendUserData("abc"));
        QCOMPARE(rig.Messages.Messages(), QStringList({"Send Error, Dock not Enabled!"}));
    }

    void linkDropsDuringASend()
    {
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        rig.Sim.dropAfterBytes(Channel::Data, 5000);
        int pieces = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnFlashProgress, [&pieces] { ++pieces; });

        QVERIFY(!rig.Dock.SendUserData(Pattern(131072)));
        QVERIFY(!rig.Dock.IsEnabled());
        QVERIFY(pieces < 128);
    }

    // A dock that stops taking data must not keep the upload waiting for ever.
    void stalledDockEndsTheSend()
    {
        LinkRig rig(kAddressBlock);
        rig.Sim.setReceiveBufferSize(Channel::Data, 4096);
        rig.Dock.DataSocket->SetSendBufferSize(4096);
        QVERIFY(rig.Enable());
        rig.Sim.setReading(Channel::Data, false);
        rig.Dock.SetTimerInterval(500);
        int closed = 0;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnTCPClosed, [&closed] { ++closed; });

        QVERIFY(!rig.Dock.SendUserData(Pattern(1048575)));
        QVERIFY(!rig.Dock.IsEnabled());
        QCOMPARE(closed, 1);
        QVERIFY(rig.Sim.received(Channel::Data).size() < 1048575);
    }

    void incomingBlocks_data()
    {
        QTest::addColumn<bool>("flashMode");
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<int>("countAdded");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("deliveredToApplication");
        const QStringList none;
        QTest::newRow("flash: one byte is dropped") << true << QByteArray("K") << 0 << none << false;
        QTest::newRow("flash: two bytes are dropped") << true << QByteArray("KK") << 0 << none << false;
        QTest::newRow("flash: three bytes count") << true << QByteArray("KKK") << 3 << none << false;
        QTest::newRow("flash: erase error")
            << true << QByteArray("OKB") << 3 << QStringList{"Error erasing Flash!"} << false;
        QTest::newRow("flash: both errors")
            << true << QByteArray("BF0") << 3 << QStringList{"Error erasing Flash!", "Error writing Flash!"} << false;
        QTest::newRow("flash: 99 bytes count") << true << QByteArray(99, 'k') << 99 << none << false;
        QTest::newRow("flash: 100 bytes are dropped") << true << QByteArray(100, 'k') << 0 << none << false;
        QTest::newRow("idle: two bytes are dropped") << false << QByteArray("AB") << 0 << none << false;
        QTest::newRow("idle: data for the application") << false << QByteArray("ABC") << 0 << none << true;
        QTest::newRow("idle: B and F are plain data") << false << QByteArray("BFBF") << 0 << none << true;
    }

    void incomingBlocks()
    {
        QFETCH(bool, flashMode);
        QFETCH(QByteArray, block);
        QFETCH(int, countAdded);
        QFETCH(QStringList, messages);
        QFETCH(bool, deliveredToApplication);
        LinkRig rig(kAddressBlock);
        QVERIFY(rig.Enable());
        rig.Dock.FlashMode = flashMode;
        rig.Dock.FlashAckCount = 10;
        QList<QByteArray> debug;
        QList<QByteArray> delivered;
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnDebugRcvUserData,
                         [&debug](QObject*, const QByteArray& d) { debug << d; });
        QObject::connect(&rig.Dock, &TVeltronaKV5Dock::OnRcvUserData,
                         [&delivered](QObject*, const QByteArray& d) { delivered << d; });

        rig.Sim.sendData(block);
        QTRY_COMPARE(debug, QList<QByteArray>{block});
        QCOMPARE(rig.Dock.FlashAckCount, 10 + countAdded);
        QCOMPARE(rig.Messages.Messages(), messages);
        QCOMPARE(delivered, deliveredToApplication ? QList<QByteArray>{block} : QList<QByteArray>{});
    }
};

QTEST_GUILESS_MAIN(UserDataTest)
#include "test_user_data.moc"
