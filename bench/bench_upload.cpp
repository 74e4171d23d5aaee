// A whole firmware upload (kernel load + flash programming) over loopback TCP
// against the simulated dock, with the dock's real pacing. Prints the wall
// time next to the protocol floor (the fixed waits one upload must spend) and
// the process's peak resident memory.
//
// The simulated dock runs on a thread of its own, as a real dock would run
// beside the host, so the host's blocking pauses do not hold it up.

#include "dock/TVeltronaKV5Dock.h"
#include "platform/StderrMessageSink.h"
#include "sim/DockSimulator.h"
#include "testing/LoopbackAddresses.h"
#include "tools/FirmwareImage.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

namespace {

// Peak resident set size of this process, in KiB.
long PeakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// The fixed waits of one upload over TCP, in milliseconds.
int ProtocolFloorMs()
{
    constexpr int piecePause = 50;   // after each 1,024-byte piece
    constexpr int sendSettle = 100;  // after each user-data send
    auto pieces = [](int bytes) { return (bytes + 1023) / 1024; };
    const int kernelPiece1 = pieces(TVeltronaKV5Dock::KernelPiece1Size) * piecePause + sendSettle;
    const int kernelPiece2 =
        pieces(TVeltronaKV5Dock::KernelSize - TVeltronaKV5Dock::KernelPiece1Size) * piecePause + sendSettle;
    const int kernelSettles = 101 * 10 + 31 * 100;
    const int beforeErase = 1000;
    const int image = pieces(TVeltronaKV5Dock::FlashFileSize) * piecePause + sendSettle;
    return kernelPiece1 + kernelSettles + kernelPiece2 + beforeErase + image;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QHostAddress address = testing::NextLoopbackAddress();

    QThread dockThread;
    dockThread.start();
    auto* simulated = new sim::DockSimulator;
    simulated->moveToThread(&dockThread);
    bool started = false;
    QString error;
    QMetaObject::invokeMethod(
        simulated,
        [&] {
            started = simulated->start(address);
            error = simulated->errorString();
        },
        Qt::BlockingQueuedConnection);
    if (!started) {
        std::fprintf(stderr, "simulated dock did not start: %s\n", qPrintable(testing::ListenError(address, error)));
        return 1;
    }

    QTemporaryDir dir;
    FirmwareImage firmware;
    firmware.Seed = 99;
    const QByteArray image = firmware.Build();
    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
            return 1;
    }

    TVeltronaKV5Dock dock;
    dock.EthernetAddress = address.toString();
    dock.FlashFileName = path;
    dock.EnableDock(true);
    if (!dock.IsEnabled()) {
        std::fprintf(stderr, "link to the simulated dock did not open\n");
        return 1;
    }

    const long rssBefore = PeakRssKiB();
    QElapsedTimer clock;
    clock.start();
    const bool loaded = dock.LoadKernel();
    const qint64 kernelMs = clock.elapsed();
    const bool programmed = loaded && dock.ProgramFlash();
    const qint64 wallMs = clock.elapsed();
    const long rssPeak = PeakRssKiB();

    QByteArray received;
    QMetaObject::invokeMethod(
        simulated, [&] { received = simulated->dock().imageSha256(); }, Qt::BlockingQueuedConnection);
    const bool identical = received == QCryptographicHash::hash(image, QCryptographicHash::Sha256);

    const int floorMs = ProtocolFloorMs();
    std::printf("Firmware upload over loopback TCP (131,072-byte image, real pacing)\n");
    std::printf("  result: kernel %s, flash %s, image at the dock %s\n", loaded ? "loaded" : "FAILED",
                programmed ? "programmed" : "FAILED", identical ? "identical (SHA-256)" : "DIFFERENT");
    std::printf("  wall time %lld ms (kernel load %lld ms), protocol floor %d ms, ratio %.3f (target <= 1.05)\n",
                static_cast<long long>(wallMs), static_cast<long long>(kernelMs), floorMs,
                static_cast<double>(wallMs) / floorMs);
    std::printf("  peak resident memory: %ld KiB before the upload, %ld KiB after it\n", rssBefore, rssPeak);

    QMetaObject::invokeMethod(
        simulated, [&] { delete simulated; }, Qt::BlockingQueuedConnection);
    dockThread.quit();
    dockThread.wait();
    return loaded && programmed && identical ? 0 : 1;
}
