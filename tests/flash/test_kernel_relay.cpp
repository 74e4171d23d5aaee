// A stand-in boot kernel goes only to a dock that shows it is the simulated
// dock in a way a real dock behind a relay cannot: the connections must end
// in this process or in the kv5-dock-sim program. A relay on a loopback
// address (what ssh -L, socat or a port forward make) in front of a dock is
// refused, even when what stands behind it answers like the simulator.

#include "dock/FlashImage.h"
#include "dock/KernelImages.h"
#include "dock/TVeltronaKV5Dock.h"
#include "ops/DockSession.h"
#include "platform/Pacing.h"
#include "resources/KernelBuild.h"
#include "sim/DockSimulator.h"
#include "testing/LoopbackAddresses.h"
#include "testing/RecordingMessageSink.h"
#include "tools/FirmwareImage.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Relays TCP 5004 and 5005 from one loopback address to another, in a
// process of its own; ends when its standard input closes.
const char* const RelayScript = R"(
import socket, sys, threading
listen, target = sys.argv[1], sys.argv[2]
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(server, port):
    while True:
        c, _ = server.accept()
        t = socket.create_connection((target, port))
        threading.Thread(target=pipe, args=(c, t), daemon=True).start()
        threading.Thread(target=pipe, args=(t, c), daemon=True).start()
for port in (5004, 5005):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((listen, port))
    s.listen(8)
    threading.Thread(target=serve, args=(s, port), daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
)";

// Starts the relay from front to target; false when it did not come up.
bool StartRelay(QProcess& relay, const QString& python, const QHostAddress& front, const QHostAddress& target)
{
    relay.start(python, {QStringLiteral("-c"), QString::fromLatin1(RelayScript), front.toString(), target.toString()});
    return relay.waitForStarted() && relay.waitForReadyRead(10000) && relay.readLine().trimmed() == "ready";
}

void StopRelay(QProcess& relay)
{
    relay.closeWriteChannel();
    if (!relay.waitForFinished(3000))
        relay.kill();
}

}  // namespace

class KernelRelayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        platform::SetPacingScale(0.02);
        if (!kv5::BuiltInKernelsAreStandIns())
            QSKIP("this build carries the dock maker's kernels: no stand-in to keep away");
        qputenv("KV5_KERNEL_DIR", QByteArray());
        KernelImages::SetFolderSetting({});
    }

    void relayInFrontOfADockIsRefused()
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            QSKIP("python3 is needed for the relay process");

        // Behind the relay: a dock that answers just like the simulator (it is
        // one), but the host cannot see that through the relay.
        sim::DockSimulator behind;
        const QHostAddress target = testing::NextLoopbackAddress();
        QVERIFY2(behind.start(target), qPrintable(testing::ListenError(target, behind.errorString())));
        const QHostAddress front = testing::NextLoopbackAddress();
        QProcess relay;
        QVERIFY(StartRelay(relay, python, front, target));

        platform::RecordingMessageSink messages;
        TVeltronaKV5Dock dock;
        dock.SetTimerInterval(1500);
        // The same dock reached the simulator directly before: what its link
        // saw then holds for those connections alone.
        dock.EthernetAddress = target.toString();
        dock.EnableDock(true);
        QVERIFY(dock.IsEnabled());
        QVERIFY(dock.LinkReachesSimulatedDock());
        QVERIFY(dock.LinkReachesSimulatedDock());  // asked again, answered from what was seen
        dock.EnableDock(false);

        dock.EthernetAddress = front.toString();
        ops::DockSession session(dock);
        QCOMPARE(session.Connect().Result, ops::Outcome::Done);
        QVERIFY(!dock.LinkReachesSimulatedDock());
        QVERIFY(!KernelImages::TargetOf(dock).Simulated);

        FirmwareImage firmware;
        ops::DockSession::UploadOptions options;
        options.Confirm = false;
        const ops::OperationResult result =
            session.Upload(*FlashImage::FromBytes(firmware.Build(), QStringLiteral("fw.bin")), options);
        QCOMPARE(result.Result, ops::Outcome::Failed);
        QCOMPARE(result.Text, QStringLiteral("Upload refused."));
        QVERIFY(!result.DockChanged);
        QCOMPARE(messages.Messages(), QStringList{KernelImages::NoKernelMessage()});
        // Nothing but the firmware query reached the dock behind the relay.
        QTRY_COMPARE(behind.commands(), (QList<QByteArray>{"REE", "GFD"}));
        QCOMPARE(behind.received(sim::Channel::Data).size(), 0);
        session.Close();
        StopRelay(relay);
    }

    // The same simulator reached directly shows itself: its connections end
    // in this very process.
    void simulatorInThisProcessIsRecognised()
    {
        sim::DockSimulator direct;
        const QHostAddress address = testing::NextLoopbackAddress();
        QVERIFY2(direct.start(address), qPrintable(testing::ListenError(address, direct.errorString())));
        TVeltronaKV5Dock dock;
        dock.EthernetAddress = address.toString();
        QVERIFY(!dock.LinkReachesSimulatedDock());  // nothing shown before the link is open
        dock.EnableDock(true);
        QVERIFY(dock.IsEnabled());
        QVERIFY(dock.LinkReachesSimulatedDock());
        QVERIFY(KernelImages().ForDock(dock).IsUsable());
        dock.EnableDock(false);
    }

    // The simulator program, reached again and again: its new connections
    // take the descriptor numbers the ones before left, so what an earlier
    // look read of them is stale; every connection is still recognised.
    void simulatorProgramRecognisedOnEveryConnection()
    {
        const QHostAddress address = testing::NextLoopbackAddress();
        QProcess sim;
        sim.start(QStringLiteral(KV5_DOCK_SIM_PATH), {"--no-discovery", "--dock", address.toString()});
        QVERIFY(sim.waitForStarted());
        QByteArray out;
        while (!out.contains("ready") && sim.waitForReadyRead(10000))
            out += sim.readAllStandardOutput();
        QVERIFY2(out.contains("ready"), out.constData());

        for (int round = 0; round < 3; ++round) {
            TVeltronaKV5Dock dock;
            dock.EthernetAddress = address.toString();
            dock.EnableDock(true);
            QVERIFY(dock.IsEnabled());
            // Until the simulator has taken the connection from its queue, no
            // process holds the other end.
            QTRY_VERIFY2(dock.LinkReachesSimulatedDock(), qPrintable(QString::number(round)));
            dock.EnableDock(false);
            // The simulator closes its ends before the next round connects.
            QTest::qWait(100);
        }
        sim.terminate();
        QVERIFY(sim.waitForFinished(10000));
    }
};

QTEST_GUILESS_MAIN(KernelRelayTest)
#include "test_kernel_relay.moc"
