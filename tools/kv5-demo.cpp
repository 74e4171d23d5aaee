// A dock session against the simulated dock on loopback: open the link, ask
// for the firmware date, watch an event, push a block of user data with
// progress, close the link.

#include "dock/TVeltronaKV5Dock.h"
#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "sim/DockSimulator.h"

#include <QCoreApplication>
#include <QHostAddress>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString address = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("127.0.0.2");
    const QHostAddress host(address);
    if (host.isNull() || !host.isLoopback()) {
        std::fprintf(stderr, "kv5-demo runs the simulated dock on a loopback address only (got %s)\n",
                     qPrintable(address));
        return 2;
    }

    sim::DockSimulator simulated;
    simulated.setReply("GFD", sim::Reply::ack("Mar 14 2025 10:21:07"));
    if (!simulated.start(host)) {
        std::fprintf(stderr, "simulated dock: %s\n", qPrintable(simulated.errorString()));
        return 1;
    }

    TVeltronaKV5Dock dock;
    dock.EthernetAddress = address;
    using platform::AssignHandler;
    AssignHandler(&dock, &TVeltronaKV5Dock::OnTCPConnected, &dock,
                  [](QObject*) { std::printf("link open\n"); });
    AssignHandler(&dock, &TVeltronaKV5Dock::OnTCPClosed, &dock, [](QObject*) { std::printf("link closed\n"); });
    AssignHandler(&dock, &TVeltronaKV5Dock::OnDebugSndControlData, &dock,
                  [](QObject*, const QByteArray& d) { std::printf("Send #%s\n", d.constData()); });
    AssignHandler(&dock, &TVeltronaKV5Dock::OnDebugRcvControlData, &dock, [](QObject*, const QByteArray& d) {
        std::printf("Rcv %lld#%s\n", static_cast<long long>(d.size()), d.toPercentEncoding(" :").constData());
    });
    AssignHandler(&dock, &TVeltronaKV5Dock::OnStateChange, &dock,
                  [](QObject*, TDockState state) { std::printf("dock state %d\n", int(state)); });
    AssignHandler(&dock, &TVeltronaKV5Dock::OnFlashProgress, &dock, [](QObject*, int total, int remain) {
        std::printf("progress %d of %d bytes sent\n", total - remain, total);
    });

    dock.EnableDock(true);
    if (!dock.IsEnabled()) {
        platform::ShowMessage(QStringLiteral("Connection with dock failed!"));
        return 1;
    }
    dock.ExpectedAck = ackFlashDateTime;
    const bool gotDate = dock.ExecuteCommand("GFD");
    std::printf("firmware date: %s\n", gotDate ? dock.FlashDateText.constData() : "(no answer)");

    simulated.sendEvent('7', QByteArray(1, char(Cmd_Spanning)));
    dock.ExpectedAck = ackNone;
    const bool emailed = dock.ExecuteCommand("TEM");
    std::printf("test e-mail requested: %s\n", emailed ? "acknowledged" : "failed");

    const QByteArray block(2304, '\x5A');
    const bool sent = dock.SendUserData(block);
    std::printf("user data: %s\n", sent ? "sent" : "failed");

    dock.EnableDock(false);
    return gotDate && emailed && sent ? 0 : 1;
}
